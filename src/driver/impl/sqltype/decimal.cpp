#include "impl/sqltype/decimal.hpp"

#include <algorithm>

#include "impl/utils.hpp"

namespace nivradb {

nb::bytes to_bytes(const std::vector<std::uint8_t>& image) {
    return nb::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

nb::bytes fit_image(ByteView image, std::size_t size, const char* type_name) {
    if (image.size() > size) {
        const bool only_zeros =
            std::all_of(image.begin() + static_cast<std::ptrdiff_t>(size), image.end(),
                        [](std::byte b) { return b == std::byte{0}; });
        if (!only_zeros)
            raise_error("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {{"type_name", nb::str(type_name)}});
        return make_bytes(image.first(size));
    }
    std::vector<std::byte> out(size, std::byte{0});
    std::copy(image.begin(), image.end(), out.begin());
    return make_bytes(out);
}

void SQLDECIMAL::convert_py_to_packet() {
    if (data.is_none()) {
        packet = nb::bytes("\0", 1);
        return;
    }
    nb::object number;
    const DecimalParts parts = decimal_parts(data, &number);
    data = number;
    const PackedDecimal packed = pack_decimal(parts.negative, parts.digits, parts.exponent);
    packet = to_bytes(packed.image);
    precision = packed.precision_word;
}

namespace {

// The bind frame of the packed decimal family: type code, indicator, precision word, then
// the image with a 16-bit length.
void write_frame(SendBuffer& buf, std::uint16_t code, std::uint16_t indicator,
                 std::uint16_t precision_word, ByteView image) {
    buf.write_uint16(code);
    buf.write_uint16(indicator);
    buf.write_uint16(precision_word);
    buf.write_bytes_with_length16(image, true);
}

void write_frame(SendBuffer& buf, std::uint16_t precision_word, ByteView image) {
    write_frame(buf, SQL_TYPE_DECIMAL, 0, precision_word, image);
}

}  // namespace

void SQLDECIMAL::pack_not_none() {
    convert_py_to_packet();
    write_frame(out(), data_type, indicator, precision, packet_view(packet));
}

void write_decimal_frame(SendBuffer& buf, nb::handle value) {
    // The plain numbers of a batch are packed on the stack.
    InlinePackedDecimal inline_image;
    if (pack_plain_number(value.ptr(), inline_image)) {
        write_frame(buf, inline_image.precision_word, inline_image.view());
        return;
    }
    const DecimalParts parts = decimal_parts(value);
    const PackedDecimal packed = pack_decimal(parts.negative, parts.digits, parts.exponent);
    write_frame(buf, packed.precision_word,
                {reinterpret_cast<const std::byte*>(packed.image.data()), packed.image.size()});
}

void append_put_decimal(nb::handle value, const ParamField& field, std::string& out) {
    const std::size_t size = packed_byte_count(field.length);
    if (value.is_none()) {
        out.append(size, '\0');  // the one-byte image 00, padded
        return;
    }
    InlinePackedDecimal inline_image;
    if (!pack_plain_number(value.ptr(), inline_image)) {
        SQLDECIMAL codec(nb::borrow(value));
        const nb::bytes image = codec.get_put_bytes(field);
        out.append(image.c_str(), image.size());
        return;
    }
    const ByteView image = inline_image.view();
    if (image.size() > size) {
        // As fit_image: only zero bytes may be cut.
        if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(size), image.end(),
                        [](std::byte b) { return b != std::byte{0}; }))
            raise_error("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {{"type_name", nb::str("DECIMAL")}});
        out.append(reinterpret_cast<const char*>(image.data()), size);
        return;
    }
    out.append(reinterpret_cast<const char*>(image.data()), image.size());
    out.append(size - image.size(), '\0');
}

nb::bytes SQLDECIMAL::get_put_bytes(const ParamField& field) {
    convert_py_to_packet();
    return fit_image(packet_view(packet), packed_byte_count(field.length), "DECIMAL");
}

}  // namespace nivradb
