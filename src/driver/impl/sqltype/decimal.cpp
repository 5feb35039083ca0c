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

void write_packed_frame(SendBuffer& out, const BindFrame& frame, ByteView image) {
    write_frame_head(out, frame);
    out.write_bytes_with_length16(image, true);
}

void bind_decimal(nb::handle value, BindFrame& frame, SendBuffer& out) {
    // Plain numbers that no codec object keeps are packed on the stack, without a Decimal.
    if (!frame.image) {
        InlinePackedDecimal inline_image;
        if (pack_plain_number(value.ptr(), inline_image)) {
            frame.precision = inline_image.precision_word;
            write_packed_frame(out, frame, inline_image.view());
            return;
        }
    }
    nb::object number;
    const DecimalParts parts = decimal_parts(value, frame.bound ? &number : nullptr);
    if (frame.bound) *frame.bound = number;
    const PackedDecimal packed = pack_decimal(parts.negative, parts.digits, parts.exponent);
    frame.precision = packed.precision_word;
    if (frame.image) *frame.image = to_bytes(packed.image);
    write_packed_frame(
        out, frame, {reinterpret_cast<const std::byte*>(packed.image.data()), packed.image.size()});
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
