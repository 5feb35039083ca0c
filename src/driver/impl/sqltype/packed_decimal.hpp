// The server's packed decimal form: one sign-and-exponent byte followed by base-100 digit
// bytes. DECIMAL values travel in it, and so do the digits of DATETIME, TIMESTAMP WITH TIME
// ZONE and INTERVAL values. Everything here works on decimal digit strings and integers, so
// no value ever passes through floating point.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

// Largest number of base-100 digit pairs before the point that the 7-bit exponent can carry.
inline constexpr int kMaxIntegerPairs = 63;
// Most zero pairs after the point that the exponent byte can take in (its bias).
inline constexpr std::size_t kMaxShedPairs = 64;
// A positive decimal exponent from this value on cannot be sent.
inline constexpr std::int64_t kMaxPositiveExponent = 126;

struct PackedDecimal {
    std::vector<std::uint8_t> image;   // exponent byte and digit bytes
    std::uint16_t precision_word = 0;  // (digit count << 8) | scale
};

// How a number below 1 is laid out: with base-100 exponent 0 and zero pairs after the
// point (the bind form), or with those zero pairs shed into a negative exponent, which
// keeps the image within the bytes of a column that holds that many significant digits.
enum class FractionLayout : std::uint8_t { zero_pairs, shed_zero_pairs };

// Packs the number (-1)^negative * digits * 10^exponent; `digits` holds '0'..'9' only.
// Raises ERR_NUMBER_WITH_INVALID_EXPONENT when the exponent does not fit the wire form and
// OverflowError when the precision word cannot hold the digit count.
PackedDecimal pack_decimal(bool negative, std::string_view digits, std::int64_t exponent,
                           FractionLayout layout = FractionLayout::zero_pairs);

// A packed image made without the heap: what the bind paths make of the plain numbers of a
// batch. Its sizes cover every image with at most 255 digits and a scale up to 255.
struct InlinePackedDecimal {
    static constexpr std::size_t kMaxBytes = 1 + 64 + 128;
    std::array<std::uint8_t, kMaxBytes> bytes;
    std::size_t size = 0;
    std::uint16_t precision_word = 0;

    ByteView view() const { return {reinterpret_cast<const std::byte*>(bytes.data()), size}; }
};

// Packs an exact int, float or Decimal (a subclass is none of them) into `out` exactly as
// pack_decimal packs its decimal_parts. False, with nothing raised, for a value of another
// type and for one that the inline form does not hold or that the wire form refuses (NaN,
// exponents out of range, too many digits): the general path then handles it, errors
// included.
bool pack_plain_number(PyObject* value, InlinePackedDecimal& out);

// Base-100 complement of a digit string; its own inverse. A byte larger than the digit it
// is taken from raises ValueError.
std::vector<std::uint8_t> dec_complement(std::vector<std::uint8_t> digits);

// Number of bytes of a packed value of a column whose encoded length is `length`:
// precision in the high byte, scale (or qualifier units) in the low byte.
inline std::uint32_t packed_byte_count(std::uint32_t length) {
    const std::uint32_t precision = (length >> 8) & 0xFF;
    const std::uint32_t scale = length & 0xFF;
    std::uint32_t n = ((precision + 1) >> 1) + 1;
    if ((scale & 1) && !(precision & 1)) ++n;
    return n;
}

// A decoded packed value: the decimal digits before and after the point.
struct UnpackedDecimal {
    bool is_null = false;
    bool negative = false;
    std::string integer_digits;   // may carry leading zeros
    std::string fraction_digits;  // exactly as many as the column's scale allows
};

// Reads a packed image. `scale` and `precision` come from the column's encoded length
// (scale 255 marks a floating decimal); `exponent_adjust` is added to the base-100 exponent.
// A malformed image raises ERR_INVALID_REPLY.
UnpackedDecimal unpack_decimal(ByteView packet, int scale, int precision, int exponent_adjust);

// The scale (or qualifier units) of a column's encoded length: its low byte.
constexpr int scale_of_length(std::uint32_t length) {
    return static_cast<int>(length & 0xFF);
}

// unpack_decimal for a column of encoded length `length`: its precision in the high byte
// (16 bits taken), its scale in the low byte.
UnpackedDecimal unpack_decimal_of_length(ByteView packet, std::uint32_t length,
                                         int exponent_adjust);

// The Python Decimal of a decoded value (None for NULL).
nb::object decimal_to_py(const UnpackedDecimal& value);

// A value of a column of fixed scale whose coefficient (its digits before and after the
// point read as one number) is below 10^19: what most DECIMAL values of a fetch are. It is
// read from the image without digit strings; its value is the one unpack_decimal gives.
struct WordDecimal {
    bool is_null = false;
    bool negative = false;
    std::uint64_t coefficient = 0;
    int fraction_digits = 0;  // as many as unpack_decimal's fraction_digits holds
};

// Reads a packed image as unpack_decimal does (exponent adjust 0) into `out`. False, with
// nothing raised, for a floating decimal (scale 255), a coefficient of 10^19 or more and a
// malformed image: unpack_decimal then reads it, errors included.
bool unpack_word_decimal(ByteView packet, int scale, WordDecimal& out) noexcept;

// The Python Decimal of the packed image of a DECIMAL column of encoded length `length`
// (None for NULL).
nb::object decimal_image_to_py(ByteView packet, std::uint32_t length);

// Digits, exponent and sign of a Python number: a Decimal as it stands, anything else by
// its text form. Raises ERR_NUMBER_NOT_FINITE for NaN and the infinities. With
// `as_decimal`, the Decimal that the value is read as is stored there.
struct DecimalParts {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
};
DecimalParts decimal_parts(nb::handle value, nb::object* as_decimal = nullptr);

}  // namespace nivradb
