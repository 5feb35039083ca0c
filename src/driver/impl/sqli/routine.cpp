#include "impl/sqli/routine.hpp"

#include <string>

#include "impl/module/pickling.hpp"
#include "impl/sqli/instance.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Each result opens with its type code, indicator and precision.
constexpr std::uint64_t kMinReturnValueSize = 6;

// The codec class for a server type code from sqli_datatye_mapping, looked up at each use.
// A missing code is a data type this driver cannot decode.
nb::object codec_class_for(std::uint16_t data_type) {
    nb::object mapping = module_attr("sqli_datatye_mapping");
    nb::int_ key(data_type);
    PyObject* cls = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", nb::int_(data_type)}});
    }
    return nb::steal(cls);
}

}  // namespace

// ---- ReturnValue ----

void ReturnValue::unpack(RecvBuffer& in) {
    data_type = in.read_uint16();
    indicator = in.read_uint16();
    precision = in.read_uint16();
    // The value is decoded whatever the indicator says: its codec knows its NULL image.
    nb::object cls = codec_class_for(data_type);
    try {
        data = decode_routine_value(cls, in);
    } catch (nb::python_error& e) {
        // A type whose codec reads no value (the NULL type among them) cannot be a result.
        if (!e.matches(PyExc_NotImplementedError)) throw;
        const std::string name = nb::cast<std::string>(nb::str(cls.attr("__name__")));
        invalid_reply("a routine result of type " + std::to_string(data_type) + " (" + name +
                      "), which carries no value the driver can read");
    }
}

nb::str ReturnValue::text() const {
    std::string s = "\n            data type: " + std::to_string(data_type) +
                    "\n            indicator: " + std::to_string(indicator) +
                    "\n            precision: " + std::to_string(precision) +
                    "\n            data: " + repr_text(data);
    return nb::str(s.c_str(), s.size());
}

// ---- SQ_GETROUTINE ----

void SQ_GETROUTINE::pack() {
    const ByteView sig = field_bytes(signature);
    // The driver's own routine signatures, far inside 32 bits (and the write checks it).
    signature_length = static_cast<std::uint32_t>(sig.size());
    SendBuffer& buf = out();
    buf.write_uint16(msg_type);
    buf.write_uint8(0);
    buf.write_bytes_with_length32(sig);
    buf.write_uint16(send_fparam);
}

void SQ_GETROUTINE::unpack() {
    RecvBuffer& buf = in();
    dbname = buf.read_bytes_with_length16();
    handle = buf.read_uint32();
}

nb::str SQ_GETROUTINE::text(nb::handle) const {
    TextForm form("SQ_GETROUTINE", msg_type);
    // A token read from the server never has a signature: it shows the lookup's answer.
    const bool is_request = !signature.is_none() && nb::len(signature) != 0;
    if (is_request) {
        form.line("signature length", signature_length)
            .line_repr("signature", signature)
            .line("send fparam", send_fparam);
    } else {
        form.line_repr("dbname", dbname).line("handle", handle);
    }
    return form.str();
}

// ---- SQ_EXFPROUTINE ----

void SQ_EXFPROUTINE::pack() {
    SendBuffer& buf = out();
    buf.write_uint16(msg_type);
    buf.write_bytes_with_length16(field_bytes(dbname));
    buf.write_uint32(handle);
    buf.write_uint16(params_count);
    buf.write_uint16(fparams);
}

nb::str SQ_EXFPROUTINE::text(nb::handle) const {
    return TextForm("SQ_EXFPROUTINE", msg_type)
        .line_repr("dbname", dbname)
        .line("handle", handle)
        .line("params_count", params_count)
        .line("fparams", fparams)
        .str();
}

// ---- SQ_FPROUTINE ----

void SQ_FPROUTINE::unpack() {
    RecvBuffer& buf = in();
    return_count = buf.read_uint16();
    check_reply_count(return_count, kMinReturnValueSize, "result count");
    for (std::uint16_t i = 0; i < return_count; ++i) {
        // Each result is charged before it is made: the object and its value's object, and
        // the value's bytes as the codec reads them.
        buf.charge(0, kHeldItemSize + kHeldValueSize);
        auto [obj, value] = new_instance<ReturnValue>();
        value->read_buf = read_buf;
        // Listed before it is read, so a failing result still shows in the token.
        return_values.append(obj);
        value->unpack(buf);
    }
}

nb::str SQ_FPROUTINE::text(nb::handle) const {
    TextForm form("SQ_FPROUTINE", msg_type);
    form.line("return_count", return_count);
    for (nb::handle item : snapshot(return_values)) form.raw(nb::cast<std::string>(nb::str(item)));
    return form.str();
}

// ---- Result decoding ----

namespace {

// A fresh codec without a value. The NULL codec's constructor wants a parameter
// descriptor, which a routine result does not have: it is made with an empty one, so a
// NULL-typed result fails where every codec without a value reader fails, in unpack
// (NotImplementedError, which ReturnValue::unpack reports as a malformed reply), instead
// of in its constructor.
nb::object new_result_codec(nb::handle codec_class) {
    if (codec_class.is(nb::type<SQLNULL>())) return new_instance<SQLNULL>(ParamField{}).first;
    return call_foreign(codec_class, ExitWait::none);
}

}  // namespace

nb::object decode_routine_value(nb::handle codec_class, RecvBuffer& in) {
    nb::object codec = new_result_codec(codec_class);
    SQLType* value = nullptr;
    if (!nb::try_cast<SQLType*>(codec, value) || !value)
        raise_cannot_convert(codec, "nivradb.driver.SQLType");
    value->read_buf = &in;
    value->unpack(0);
    return value->data;
}

// ---- Registration ----

void register_return_value(ClassRegistry& reg) {
    reg.add("ReturnValue", [](nb::module_& m) {
        auto cls = nb::class_<ReturnValue>(m, "ReturnValue")
                       .def(nb::init<>())
                       .def("__str__", &ReturnValue::text);
        register_state_pickling<ReturnValue>(
            cls, {
                     pickle_member("data", &ReturnValue::data),
                     pickle_member("data_type", &ReturnValue::data_type),
                     pickle_member("indicator", &ReturnValue::indicator),
                     pickle_member("precision", &ReturnValue::precision),
                 });
    });
}

void register_routine_tokens(ClassRegistry& reg) {
    register_token<SQ_GETROUTINE>(reg, "SQ_GETROUTINE");
    register_token<SQ_EXFPROUTINE>(reg, "SQ_EXFPROUTINE");
    register_token<SQ_FPROUTINE>(reg, "SQ_FPROUTINE");
}

}  // namespace nivradb
