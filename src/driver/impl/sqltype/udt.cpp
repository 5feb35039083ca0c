#include "impl/sqltype/udt.hpp"

#include <array>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// PUT images of a boolean: NULL flag byte, 32-bit length 1, value byte.
constexpr std::array<char, 6> kBoolNullImage{1, 0, 0, 0, 0, 0};
constexpr std::array<char, 6> kBoolTrueImage{0, 0, 0, 0, 1, 1};
constexpr std::array<char, 6> kBoolFalseImage{0, 0, 0, 0, 1, 0};

}  // namespace

void SQLUDTVAR::unpack(std::int32_t) {
    RecvBuffer& buf = in();
    indicator = buf.read_uint16();
    precision = buf.read_uint16();
    packet = buf.read_bytes_with_length32(true, true);  // prefix kept, pad skipped
    data = packet;
}

void SQLSENDRECV::fill_frame(BindFrame& frame) const {
    SQLType::fill_frame(frame);
    frame.udt_name = udt_name;
    frame.udt_word = udt_word;
}

void SQLSENDRECV::adopt_frame(const BindFrame& frame) {
    udt_name = frame.udt_name;
}

// Type code, UDT word and name, indicator, precision, then the opaque bytes as they are.
void bind_sendrecv(nb::handle value, BindFrame& frame, SendBuffer& out) {
    if (!PyBytes_CheckExact(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    if (frame.image) *frame.image = nb::borrow(value);
    write_udt_head(frame, out);
    out.write_bytes(packet_view(nb::borrow(value)));
}

nb::bytes SQLBOOL::get_put_bytes(const ParamField&) {
    const std::array<char, 6>* image = &kBoolNullImage;
    if (!data.is_none()) {
        const int truth = PyObject_IsTrue(data.ptr());
        if (truth < 0) throw nb::python_error();
        image = truth ? &kBoolTrueImage : &kBoolFalseImage;
    }
    nb::bytes result(image->data(), image->size());
    packet = result;
    return result;
}

}  // namespace nivradb
