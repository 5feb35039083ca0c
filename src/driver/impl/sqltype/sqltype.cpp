/*
 * Carries one value between Python and the wire for a codec object, leaving the type-specific part
 * to the codec record of its class. A bind runs from pack() to the NULL frame or, through a
 * BindFrame filled from the object's fields, to the record's bind writer; a fetch runs from
 * unpack() to the record's decoder. Both find the record by the virtual type_name() and need the
 * matching buffer pointer set beforehand. NULLs of described parameters take a separate path that
 * picks the wire code from the description and consults no record.
 */
#include "impl/sqltype/sqltype.hpp"

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/type_codec.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// The NULL bind frame after the type code: indicator 0xFFFF, precision 0.
constexpr std::int32_t kNullIndicatorAndPrecision = -65536;

// Longer texts and byte strings are cut to this many characters in the trace.
constexpr Py_ssize_t kTraceDataLimit = 100;

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

// Cuts the value before str() takes its repr, so the marker lands inside the quotes: a text of 150
// characters shows its first 100 and then "...". One of exactly 100 passes uncut, and a value that
// is neither text nor bytes passes whatever its length.
nb::object trace_value(const nb::object& value) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v) && PyUnicode_GetLength(v) > kTraceDataLimit) {
        nb::object head = nb::steal(PyUnicode_Substring(v, 0, kTraceDataLimit));
        if (!head.is_valid()) throw nb::python_error();
        nb::object cut = nb::steal(PyUnicode_Concat(head.ptr(), nb::str("...").ptr()));
        if (!cut.is_valid()) throw nb::python_error();
        return cut;
    }
    if (PyBytes_Check(v) && PyBytes_GET_SIZE(v) > kTraceDataLimit) {
        std::string cut(PyBytes_AS_STRING(v), static_cast<std::size_t>(kTraceDataLimit));
        cut += "...";
        return nb::bytes(cut.data(), cut.size());
    }
    return value;
}

nb::str trace_lines(nb::handle type_label, nb::handle value_text) {
    return format_text("            type: {}\n            data: {}", type_label, value_text);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Helpers

nb::bytes encode_text(nb::handle text, std::string_view encoding) {
    // UTF-8, the default, is encoded directly; any other codec runs through the codec
    // registry, whose result is checked here (a text-to-text codec gives no bytes).
    PyObject* encoded =
        encoding == "utf-8"
            ? PyUnicode_AsUTF8String(text.ptr())
            : codec_encoded_or_null(text.ptr(), std::string(encoding).c_str(), "strict");
    if (!encoded) raise_unencodable_text(encoding);
    // Owned before the type check, so the object is released if the check throws.
    nb::object result = nb::steal(encoded);
    if (!PyBytes_Check(encoded)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(encoded)->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::bytes>(result);
}

nb::object decode_text(ByteView bytes, const std::string& encoding) {
    PyObject* text =
        decoded_or_null(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<Py_ssize_t>(bytes.size()), encoding.c_str(), "strict");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// The view borrows the bytes object's own storage, so it must not be used after that object is
// gone or packet is replaced.
ByteView packet_view(const nb::object& packet) {
    if (!PyBytes_Check(packet.ptr())) return {};
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(packet.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(packet.ptr()))};
}

// ---------------------------------------------------------------------------------------
// SQLType

SendBuffer& SQLType::out() const {
    if (!write_buf) throw nb::type_error("the codec has no send buffer");
    return *write_buf;
}

RecvBuffer& SQLType::in() const {
    if (!read_buf) throw nb::type_error("the codec has no receive buffer");
    return *read_buf;
}

const TypeCodec& SQLType::record() const {
    // Looked up on first use and then kept, since the search compares class names one by one. It
    // cannot move into the constructor: there the virtual type_name() would still give "SQLType".
    if (!record_) record_ = type_codec_of_class(type_name());
    if (!record_) not_implemented();
    return *record_;
}

void write_frame_head(SendBuffer& out, const BindFrame& frame) {
    out.write_uint16(frame.code);
    out.write_uint16(frame.indicator);
    out.write_uint16(frame.precision);
}

void SQLType::fill_frame(BindFrame& frame) const {
    frame.code = data_type;
    frame.indicator = indicator;
    frame.precision = precision;
    // The frame only views this string, so the codec object must outlive the frame and keep its
    // encoding unchanged meanwhile.
    frame.encoding = encoding;
}

void SQLType::convert_py_to_packet() {
    not_implemented();
}
void SQLType::pack_not_none() {
    // The record, its writer and the send buffer are checked before the writer runs, so a missing
    // one raises with nothing written.
    const TypeCodec& codec = record();
    if (!codec.bind) not_implemented();
    SendBuffer& buf = out();
    BindFrame frame;
    fill_frame(frame);
    frame.image = &packet;
    frame.bound = &data;
    // The writer may replace data (with the value as bound): it reads its own reference.
    const nb::object value = data;
    codec.bind(value, frame, buf);
    // The writer may have set the precision word from the value; taking it back keeps the object
    // in step with the frame that was sent.
    precision = frame.precision;
}
void SQLType::unpack(std::int32_t length) {
    const TypeCodec& codec = record();
    // decode_from_buffer makes the same test, but only after in() has run; testing here gives
    // NotImplementedError even when no receive buffer is set.
    if (!codec.decode_buffer) not_implemented();
    data = decode_from_buffer(codec, in(), length, encoding);
}
nb::bytes SQLType::get_put_bytes(const ParamField&) {
    not_implemented();
}

void SQLType::pack() {
    if (data.is_none())
        pack_none();
    else
        pack_not_none();
}

void SQLType::pack_none() {
    SendBuffer& buf = out();
    buf.write_uint16(data_type);
    // As a 32-bit word -65536 is 0xFFFF0000, so one write covers both head words; the object's own
    // indicator and precision fields play no part.
    buf.write_int32(kNullIndicatorAndPrecision);
}

nb::str SQLType::str() const {
    return trace_lines(nb::str(type_name()), nb::repr(trace_value(data)));
}

// ---------------------------------------------------------------------------------------
// SQLNULL

SQLNULL::SQLNULL(ParamField field) : field_(std::move(field)) {}

// Some types send their NULL under another type's code: INTERVAL goes as SQL_TYPE_NULL, ROW as
// CHAR, and a fixed UDT is told apart by its extended id, so XID_BLOB gives SENDRECV. A type not
// listed keeps its own code, narrowed to 16 bits.
std::uint16_t SQLNULL::null_type_code(std::int32_t data_type, std::int32_t extended_id) {
    switch (data_type) {
        case SQL_TYPE_INTERVAL:
            return SQL_TYPE_NULL;
        case SQL_TYPE_UDTVAR:
            return SQL_TYPE_VARCHAR;
        case SQL_TYPE_ROW:
            return SQL_TYPE_CHAR;
        case SQL_TYPE_UDTFIXED:
            switch (extended_id) {
                case XID_BLOB:
                case XID_CLOB:
                case XID_NCLOB:
                case XID_LONG:
                    return SQL_TYPE_SENDRECV;
                case XID_BOOLEAN:
                    return SQL_TYPE_BOOLEAN;
                default:
                    raise_error("ERR_EXTEND_TYPE_NOT_SUPPORTED",
                                {{"extend_id", nb::int_(extended_id)},
                                 {"data_type", nb::str("SQLUDTFIXED")}});
            }
        default:
            return static_cast<std::uint16_t>(data_type);
    }
}

std::uint16_t SQLNULL::get_data_type() const {
    return null_type_code(field_.data_type, field_.extended_id);
}

std::uint16_t write_null_frame(const ParamField& field, SendBuffer& out) {
    // Resolved before the first write, since an unsupported extended id raises here and must leave
    // the buffer untouched.
    const std::uint16_t code = SQLNULL::null_type_code(field.data_type, field.extended_id);
    out.write_uint16(code);
    // Only these two codes carry the owner and type names. The test is on the code sent, so a
    // parameter described directly as BOOLEAN gets them as well as a fixed UDT with XID_BOOLEAN.
    if (code == SQL_TYPE_SENDRECV || code == SQL_TYPE_BOOLEAN) {
        out.write_bytes_with_length16(
            {reinterpret_cast<const std::byte*>(field.owner_name.data()), field.owner_name.size()});
        out.write_bytes_with_length16(
            {reinterpret_cast<const std::byte*>(field.extended_name.data()),
             field.extended_name.size()});
    }
    out.write_int32(kNullIndicatorAndPrecision);
    return code;
}

void SQLNULL::pack() {
    // Kept so that str() can label the trace with the code that was sent; if the lookup raises,
    // the previous code stays.
    data_type = get_data_type();
    write_null_frame(field_, out());
}

nb::str SQLNULL::str() const {
    nb::object label = nb::int_(data_type);
    nb::object mapping = module_attr("sqli_datatye_mapping");
    // The result is a borrowed reference, and null means either a missing key or an error, hence
    // the PyErr_Occurred() test. A code without a class is shown as its number.
    PyObject* cls = PyDict_GetItemWithError(mapping.ptr(), label.ptr());
    if (cls)
        label = nb::borrow(cls).attr("__name__");
    else if (PyErr_Occurred())
        throw nb::python_error();
    return trace_lines(label, nb::str("<NULL>"));
}

// ---------------------------------------------------------------------------------------
// Python side of the base classes

void bind_codec_base(nb::module_& m) {
    nb::class_<SQLType>(m, "SQLType")
        .def(nb::init<nb::object>(), nb::arg("data").none() = nb::none())
        .def("__str__", &SQLType::str);
}

void bind_null_codec(nb::module_& m, InputFieldReader read_input_field) {
    nb::class_<SQLNULL, SQLType>(m, "SQLNULL")
        .def(
            "__init__",
            [read_input_field](SQLNULL* self, nb::handle field) {
                std::optional<ParamField> desc = read_input_field(field);
                if (!desc) {
                    PyErr_Format(PyExc_TypeError,
                                 "Argument 'field' has incorrect type (expected InputField, "
                                 "got %.200s)",
                                 Py_TYPE(field.ptr())->tp_name);
                    throw nb::python_error();
                }
                // nanobind hands __init__ raw storage, so the codec is constructed in place; the
                // throw above leaves before any object exists there.
                new (self) SQLNULL(std::move(*desc));
            },
            nb::arg("field").none());
}

}  // namespace nivradb
