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

void SQLSENDRECV::pack_not_none() {
    if (!PyBytes_CheckExact(data.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
    }
    packet = data;
    SendBuffer& buf = out();
    buf.write_uint16(data_type);
    buf.write_uint16(udt_word);
    buf.write_bytes_with_length16(
        {reinterpret_cast<const std::byte*>(udt_name.data()), udt_name.size()});
    buf.write_uint16(indicator);
    buf.write_uint16(precision);
    buf.write_bytes(packet_view(packet));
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
