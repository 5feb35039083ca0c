#include "impl/sqltype/character.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "impl/sqltype/byte_sink.hpp"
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

// Text in `encoding` (inlined into each writer: binding text is a batch's hot path). UTF-8
// is written straight from the string's storage (ASCII text is its own UTF-8 form); any
// other codec, and text the UTF-8 writer leaves to the codec (a lone surrogate, which the
// codec refuses), goes through the codec registry.
template <typename Sink>
[[gnu::always_inline]] inline void write_text(nb::handle text, std::string_view encoding,
                                              Sink& out) {
    PyObject* t = text.ptr();
    if (encoding == "utf-8") {
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(t));
        const void* data = PyUnicode_DATA(t);
        if (PyUnicode_IS_ASCII(t)) {
            out.append_lasting({static_cast<const std::byte*>(data), length});
            return;
        }
        // Each code unit of a kind takes at most as many UTF-8 bytes as the kind's width
        // + 1 (latin-1: 2, two-byte units: 3, four-byte units: 4).
        const int kind = PyUnicode_KIND(t);
        const std::size_t start = out.size();
        auto* dst = reinterpret_cast<std::uint8_t*>(
            out.extend(length * (kind == 4 ? 4 : static_cast<std::size_t>(kind) + 1)));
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
        out.truncate(start + size.value_or(0));
        if (size) return;
    }
    const nb::bytes encoded = encode_text(text, encoding);
    out.append(encoded.c_str(), encoded.size());
}

// Refuses a value whose bytes are those of NULL in a CHAR-family column: a NUL, then blanks
// at most (the server pads and compares with blanks). Stored, it would read back as None.
void refuse_null_image(ByteView image) {
    if (image.empty() || image.front() != std::byte{0}) return;
    if (std::all_of(image.begin() + 1, image.end(),
                    [](std::byte b) { return b == std::byte{' '}; }))
        raise_error("ERR_TEXT_IS_NULL_IMAGE");
}

// The one writer of a CHAR-family value's bytes, for its bind frame, its PUT image and a
// codec object's packet alike: text encoded, a byte string as it is, the one byte 00 for
// None. A text or byte string with the bytes of None is refused (refuse_null_image).
template <typename Sink>
[[gnu::always_inline]] inline void write_char_bytes(nb::handle value, std::string_view encoding,
                                                    Sink& out) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        // UTF-8 text has a NUL byte first only when its first character is NUL; the text of
        // another codec is judged by its bytes.
        const bool maybe_null_image =
            encoding != "utf-8" || (PyUnicode_GET_LENGTH(v) > 0 && PyUnicode_READ_CHAR(v, 0) == 0);
        if (!maybe_null_image) {
            write_text(value, encoding, out);
            return;
        }
        const nb::bytes encoded = encode_text(value, encoding);
        refuse_null_image({reinterpret_cast<const std::byte*>(encoded.c_str()), encoded.size()});
        out.append(encoded.c_str(), encoded.size());
    } else if (PyBytes_Check(v)) {
        const ByteView bytes{reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(v)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(v))};
        refuse_null_image(bytes);
        out.append_lasting(bytes);
    } else if (value.is_none()) {
        out.push(0);
    } else {
        unsupported_type(value, "SQLCHAR");
    }
}

}  // namespace

void SQLCHAR::convert_py_to_packet() {
    FrameSink bytes;
    write_char_bytes(data, encoding, bytes);
    packet = make_bytes(bytes.view());
}

void append_put_varchar(nb::handle value, std::string& out, const std::string& encoding) {
    const std::size_t start = out.size();
    out.append(2, '\0');  // the length, filled in below
    StringSink sink(out);
    write_char_bytes(value, encoding, sink);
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
    // Every row's image is padded to the described length: one beyond what any CHAR value
    // carries (a bind frame's 16-bit length) is a malformed description, refused before a
    // row is padded to gigabytes.
    if (field.length > kMaxLength16) {
        const nb::object detail = checked(PyUnicode_FromFormat(
            "a CHAR parameter described with a length of %lu bytes, more than %zu",
            static_cast<unsigned long>(field.length), kMaxLength16));
        raise_error("ERR_INVALID_REPLY", {{"detail", detail}});
    }
    const std::size_t start = out.size();
    StringSink sink(out);
    write_char_bytes(value, encoding, sink);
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
    FrameSink bytes;
    write_char_bytes(value, frame.encoding, bytes);
    if (frame.image) *frame.image = make_bytes(bytes.view());
    if (bytes.size() > kMaxLength16) too_long_for_char();
    write_char_frame(out, frame.code, frame.indicator, frame.precision, bytes.view());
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
