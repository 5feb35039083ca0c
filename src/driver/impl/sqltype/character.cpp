#include "impl/sqltype/character.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr std::size_t kMaxLength16 = 65535;  // largest value a 16-bit length can announce

[[noreturn]] void unsupported_type(nb::handle value, const char* db_type_name) {
    raise_error("ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                {{"py_type_name", nb::borrow(nb::handle(Py_TYPE(value.ptr()))).attr("__name__")},
                 {"db_type_name", nb::str(db_type_name)}});
}

[[noreturn]] void too_long_for_char() {
    raise_error("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {{"type_name", nb::str("SQLCHAR")}});
}

// bytes.rstrip() with no argument: the ASCII whitespace characters.
// True when the bytes are one 00 byte followed only by whitespace: the CHAR NULL image.
}  // namespace

// ---------------------------------------------------------------------------------------
// CHAR family

namespace {

// The bind frame of the CHAR family: type code, indicator, precision, then the bytes with a
// 16-bit length.
void write_char_frame(SendBuffer& buf, std::uint16_t code, std::uint16_t indicator,
                      std::uint16_t precision, ByteView bytes) {
    buf.write_uint16(code);
    buf.write_uint16(indicator);
    buf.write_uint16(precision);
    buf.write_bytes_with_length16(bytes);
}

// Text encoded on the stack: values up to a few hundred characters, a batch's usual text.
constexpr std::size_t kInlineTextBytes = 1024;

// The UTF-8 form of code units of one width; the size, or nothing for a lone surrogate.
template <typename Unit>
std::optional<std::size_t> encode_utf8(const Unit* text, std::size_t length, std::uint8_t* out) {
    std::uint8_t* p = out;
    for (std::size_t i = 0; i < length; ++i) {
        const Py_UCS4 c = text[i];
        if (c < 0x80) {
            *p++ = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            *p++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
            *p++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            *p++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            *p++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace

namespace {

// Writes the CHAR-family frame of text in UTF-8 straight from the string's storage: the
// bytes its UTF-8 encoding gives. False, with nothing written, for anything but text and
// for text left to the codec: lone surrogates (which the codec refuses) and text longer
// than the room kept on the stack.
bool write_utf8_char_frame(SendBuffer& buf, const BindFrame& frame, nb::handle text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t)) return false;
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(t));
    const void* data = PyUnicode_DATA(t);
    if (PyUnicode_IS_ASCII(t)) {
        // ASCII text is its own UTF-8 form.
        if (length > kMaxLength16) return false;
        write_char_frame(buf, frame.code, frame.indicator, frame.precision,
                         {static_cast<const std::byte*>(data), length});
        return true;
    }
    const int kind = PyUnicode_KIND(t);
    // Each code unit of a kind takes at most as many UTF-8 bytes as the kind's width + 1
    // (latin-1: 2, two-byte units: 3, four-byte units: 4).
    if (length > kInlineTextBytes / static_cast<std::size_t>(kind == 4 ? 4 : kind + 1))
        return false;
    std::array<std::uint8_t, kInlineTextBytes> out;
    std::optional<std::size_t> size;
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            size = encode_utf8(static_cast<const Py_UCS1*>(data), length, out.data());
            break;
        case PyUnicode_2BYTE_KIND:
            size = encode_utf8(static_cast<const Py_UCS2*>(data), length, out.data());
            break;
        default:
            size = encode_utf8(static_cast<const Py_UCS4*>(data), length, out.data());
            break;
    }
    // A lone surrogate: the codec raises its error.
    if (!size) return false;
    write_char_frame(buf, frame.code, frame.indicator, frame.precision,
                     {reinterpret_cast<const std::byte*>(out.data()), *size});
    return true;
}

// The unframed bytes of a CHAR-family value: text encoded, a byte string as it is (a
// subclass's bytes copied), the one byte 00 for None.
nb::object char_packet(nb::handle value, std::string_view encoding) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) return encode_text(value, encoding);
    if (PyBytes_Check(v))
        return PyBytes_CheckExact(v)
                   ? nb::borrow(value)
                   : nb::bytes(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    if (value.is_none()) return nb::bytes("\0", 1);
    unsupported_type(value, "SQLCHAR");
}

}  // namespace

void SQLCHAR::convert_py_to_packet() {
    packet = char_packet(data, encoding);
}

namespace {

// What SQLCHAR's convert_py_to_packet makes of a value, appended to `out`: text encoded
// (UTF-8 from the string's storage where it can be), a byte string as it is, the one byte
// 00 for None.
void append_char_packet(nb::handle value, std::string& out, const std::string& encoding) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v) && encoding != "utf-8") {
        const nb::bytes encoded = encode_text(value, encoding);
        out.append(encoded.c_str(), encoded.size());
    } else if (PyUnicode_Check(v)) {
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(v));
        const void* data = PyUnicode_DATA(v);
        if (PyUnicode_IS_ASCII(v)) {
            out.append(static_cast<const char*>(data), length);
            return;
        }
        const int kind = PyUnicode_KIND(v);
        const std::size_t start = out.size();
        out.resize(start + length * (kind == 4 ? 4 : static_cast<std::size_t>(kind) + 1));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
        std::optional<std::size_t> size;
        switch (kind) {
            case PyUnicode_1BYTE_KIND:
                size = encode_utf8(static_cast<const Py_UCS1*>(data), length, dst);
                break;
            case PyUnicode_2BYTE_KIND:
                size = encode_utf8(static_cast<const Py_UCS2*>(data), length, dst);
                break;
            default:
                size = encode_utf8(static_cast<const Py_UCS4*>(data), length, dst);
                break;
        }
        if (size) {
            out.resize(start + *size);
            return;
        }
        out.resize(start);
        // A lone surrogate: the codec raises its error.
        const nb::bytes encoded = encode_text(value, "utf-8");
        out.append(encoded.c_str(), encoded.size());
    } else if (PyBytes_Check(v)) {
        out.append(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    } else if (value.is_none()) {
        out.push_back('\0');
    } else {
        unsupported_type(value, "SQLCHAR");
    }
}

}  // namespace

void append_put_varchar(nb::handle value, std::string& out, const std::string& encoding) {
    const std::size_t start = out.size();
    out.append(2, '\0');  // the length, filled in below
    append_char_packet(value, out, encoding);
    const std::size_t n = out.size() - start - 2;
    if (n > kMaxLength16) {
        out.resize(start);
        too_long_for_char();
    }
    out[start] = static_cast<char>(n >> 8);
    out[start + 1] = static_cast<char>(n & 0xFF);
}

void append_put_char(nb::handle value, const ParamField& field, std::string& out,
                     const std::string& encoding) {
    const std::size_t start = out.size();
    append_char_packet(value, out, encoding);
    const std::size_t n = out.size() - start;
    if (n >= field.length) {
        // As get_put_bytes: blanks beyond the column's length may go, nothing else.
        const auto rest = std::string_view(out).substr(start + field.length);
        if (rest.find_first_not_of(' ') != std::string_view::npos) {
            out.resize(start);
            too_long_for_char();
        }
        out.resize(start + field.length);
        return;
    }
    out.append(field.length - n, ' ');
}

void bind_char(nb::handle value, BindFrame& frame, SendBuffer& out) {
    // UTF-8 text that no codec object keeps the bytes of goes from the string's storage.
    if (!frame.image && frame.encoding == "utf-8" && write_utf8_char_frame(out, frame, value))
        return;
    nb::object packet = char_packet(value, frame.encoding);
    if (frame.image) *frame.image = packet;
    const ByteView bytes = packet_view(packet);
    if (bytes.size() > kMaxLength16) too_long_for_char();
    write_char_frame(out, frame.code, frame.indicator, frame.precision, bytes);
}

nb::bytes SQLCHAR::get_put_bytes(const ParamField& field) {
    // The image has exactly the column's length. Blanks beyond it carry nothing (a CHAR
    // value is blank-padded anyway); anything else would be lost, so it is refused.
    std::string image;
    append_put_char(data, field, image, encoding);
    return nb::bytes(image.data(), image.size());
}

nb::bytes SQLVARCHAR::get_put_bytes(const ParamField&) {
    // The image's 16-bit length cannot announce more; cutting would lose data.
    std::string image;
    append_put_varchar(data, image, encoding);
    return nb::bytes(image.data(), image.size());
}

// ---------------------------------------------------------------------------------------
// LVARCHAR family

namespace {

// The unframed bytes of an LVARCHAR-family value that is not None: text encoded, a byte
// string as it is.
nb::object lvarchar_packet(nb::handle value, std::string_view encoding) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) return encode_text(value, encoding);
    if (PyBytes_CheckExact(v)) return nb::borrow(value);
    if (PyBytes_Check(v)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(v)->tp_name);
        throw nb::python_error();
    }
    unsupported_type(value, "LVARCHAR");
}

}  // namespace

void SQLLVARCHAR::convert_py_to_packet() {
    if (data.is_none()) {
        null_flag = 1;
        packet = nb::bytes("", 0);
        return;
    }
    packet = lvarchar_packet(data, encoding);
}

void SQLLVARCHAR::fill_frame(BindFrame& frame) const {
    SQLType::fill_frame(frame);
    frame.udt_name = udt_name;
    frame.udt_word = udt_word;
}

// Type code, UDT word and name, indicator, precision, then the bytes with a 32-bit length.
void bind_lvarchar(nb::handle value, BindFrame& frame, SendBuffer& out) {
    nb::object packet = lvarchar_packet(value, frame.encoding);
    if (frame.image) *frame.image = packet;
    write_udt_head(frame, out);
    out.write_bytes_with_length32(packet_view(packet));
}

nb::bytes SQLLVARCHAR::get_put_bytes(const ParamField&) {
    convert_py_to_packet();
    const ByteView bytes = packet_view(packet);
    if (bytes.size() > UINT32_MAX)
        raise_error("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {{"type_name", nb::str("LVARCHAR")}});
    std::vector<std::byte> image(5 + bytes.size());
    image[0] = static_cast<std::byte>(null_flag & 0xFF);
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) image[1 + i] = static_cast<std::byte>(n >> (24 - 8 * i));
    std::copy(bytes.begin(), bytes.end(), image.begin() + 5);
    return make_bytes(image);
}

}  // namespace nivradb
