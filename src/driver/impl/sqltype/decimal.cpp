#include "impl/sqltype/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "impl/utils.hpp"

namespace nivradb {

nb::bytes to_bytes(const std::vector<std::uint8_t>& image) {
    return nb::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

void append_fitted_image(ByteView image, std::size_t size, const char* type_name,
                         std::string& out) {
    if (image.size() > size) {
        const bool only_zeros =
            std::all_of(image.begin() + static_cast<std::ptrdiff_t>(size), image.end(),
                        [](std::byte b) { return b == std::byte{0}; });
        if (!only_zeros)
            raise_error("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {{"type_name", nb::str(type_name)}});
        image = image.first(size);
    }
    out.append(reinterpret_cast<const char*>(image.data()), image.size());
    out.append(size - image.size(), '\0');
}

nb::bytes fit_image(ByteView image, std::size_t size, const char* type_name) {
    std::string out;
    append_fitted_image(image, size, type_name, out);
    return nb::bytes(out.data(), out.size());
}

bool decimal_holds_float(double value) {
    // The shortest digits of a float below the double 1e126 never spell 10^126 or more,
    // and those of a float from 1e-130 on never start below 10^-130. A negative number
    // from 9.9e125 on would mostly pack into the NULL image (exponent byte 00, first
    // complemented pair 00), so those go as floats too.
    constexpr double kTooLarge = 1e126;
    constexpr double kTooLargeNegative = 9.9e125;
    constexpr double kSmallest = 1e-130;
    if (!std::isfinite(value) || value == 0.0) return true;
    const double magnitude = std::fabs(value);
    return magnitude < (value < 0 ? kTooLargeNegative : kTooLarge) && magnitude >= kSmallest;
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

namespace {

constexpr int kFloatingScale = 0xFF;

[[noreturn]] void too_long_for_decimal() {
    raise_error("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {{"type_name", nb::str("DECIMAL")}});
}

// Drops the last `drop` digits of the number `digits` * 10^exponent, rounding half away
// from zero as the server rounds a value into a column on the bind paths.
void round_off(std::string& digits, std::int64_t& exponent, std::size_t drop) {
    if (drop == 0) return;
    exponent += static_cast<std::int64_t>(drop);
    if (drop > digits.size()) {
        digits.assign(1, '0');  // below half a unit of the last digit kept
        return;
    }
    const bool up = digits[digits.size() - drop] >= '5';
    digits.resize(digits.size() - drop);
    if (digits.empty()) digits.assign(1, '0');
    if (!up) return;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

void strip_leading_zeros(std::string& digits) {
    const std::size_t first = digits.find_first_not_of('0');
    digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);
    if (digits.empty()) digits.assign(1, '0');
}

// The number as a column of `precision` digits and `scale` holds it: rounded to the scale,
// or for a floating decimal to `precision` significant digits. A number whose integer
// digits exceed what the column holds is refused: no digit of its integer part is cut.
void fit_to_column(DecimalParts& parts, int precision, int scale) {
    std::string& digits = parts.digits;
    if (digits.empty()) digits.assign(1, '0');
    if (scale == kFloatingScale) {
        strip_leading_zeros(digits);
        if (precision > 0 && digits.size() > static_cast<std::size_t>(precision)) {
            round_off(digits, parts.exponent, digits.size() - static_cast<std::size_t>(precision));
            // A carry that adds a digit leaves a zero at the end.
            if (digits.size() > static_cast<std::size_t>(precision))
                round_off(digits, parts.exponent, 1);
        }
    } else {
        if (parts.exponent < -scale)
            round_off(digits, parts.exponent, static_cast<std::size_t>(-scale - parts.exponent));
        strip_leading_zeros(digits);
        const bool zero = digits == "0";
        const std::int64_t integer_digits =
            zero ? 0
                 : std::max<std::int64_t>(
                       0, static_cast<std::int64_t>(digits.size()) + parts.exponent);
        if (integer_digits > precision - scale) too_long_for_decimal();
    }
    if (digits == "0") parts.negative = false;  // a rounded-off value is plain zero
}

// Whether a packed value of this precision word (digits << 8 | scale) goes into the column
// without rounding and within its integer digits.
bool fits_column_as_is(std::uint16_t precision_word, int precision, int scale) {
    const int digits = precision_word >> 8;
    const int value_scale = precision_word & 0xFF;
    if (scale == kFloatingScale) return digits <= precision;
    return value_scale <= scale && std::max(0, digits - value_scale) <= precision - scale;
}

// Whether the last non-zero digit of a floating decimal's number lies past every pair its
// image can carry: the zero pairs the exponent byte takes in, then the column's bytes.
bool beyond_floating_image(const DecimalParts& parts, std::size_t size) {
    const std::size_t last = parts.digits.find_last_not_of('0');
    if (last == std::string::npos) return false;  // zero
    const std::int64_t position =
        parts.exponent + static_cast<std::int64_t>(parts.digits.size() - 1 - last);
    return position < -2 * static_cast<std::int64_t>(kMaxShedPairs + size - 1);
}

}  // namespace

void append_put_decimal(nb::handle value, const ParamField& field, std::string& out) {
    const std::size_t size = packed_byte_count(field.length);
    if (value.is_none()) {
        out.append(size, '\0');  // the one-byte image 00, padded
        return;
    }
    const int precision = static_cast<int>((field.length >> 8) & 0xFF);
    const int scale = scale_of_length(field.length);
    ByteView image;
    // A plain number that the column holds as it is: packed on the stack.
    InlinePackedDecimal inline_image;
    PackedDecimal packed;
    if (pack_plain_number(value.ptr(), inline_image) &&
        fits_column_as_is(inline_image.precision_word, precision, scale) &&
        inline_image.size <= size) {
        image = inline_image.view();
    } else {
        DecimalParts parts = decimal_parts(value);
        fit_to_column(parts, precision, scale);
        // Refused before its zeros are laid out, however small its exponent.
        if (scale == kFloatingScale && beyond_floating_image(parts, size)) too_long_for_decimal();
        packed = pack_decimal(parts.negative, parts.digits, parts.exponent);
        // A small number in a floating decimal: its zero pairs go into the exponent.
        if (packed.image.size() > size)
            packed = pack_decimal(parts.negative, parts.digits, parts.exponent,
                                  FractionLayout::shed_zero_pairs);
        image = {reinterpret_cast<const std::byte*>(packed.image.data()), packed.image.size()};
    }
    // A large number in a floating decimal ends in zero pairs that the exponent byte
    // already places: those may go, as the fetch reads missing pairs as zeros.
    append_fitted_image(image, size, "DECIMAL", out);
}

nb::bytes SQLDECIMAL::get_put_bytes(const ParamField& field) {
    convert_py_to_packet();
    std::string image;
    append_put_decimal(data, field, image);
    return nb::bytes(image.data(), image.size());
}

}  // namespace nivradb
