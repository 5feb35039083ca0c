#include "impl/sqltype/packed_decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>

#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/decimal_object.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr std::uint8_t kPositiveBit = 0x80;
constexpr std::uint8_t kExponentMask = 0x7F;
constexpr int kExponentBias = 64;

[[noreturn]] void invalid_image(const char* detail) {
    raise_error("ERR_INVALID_REPLY", {{"detail", nb::str(detail)}});
}

// Appends the digit pairs of an even-length digit string as base-100 bytes.
void append_pairs(std::vector<std::uint8_t>& out, std::string_view digits) {
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>((digits[i] - '0') * 10 + (digits[i + 1] - '0')));
}

void append_byte_digits(std::string& out, std::uint8_t b) {
    out.push_back(static_cast<char>('0' + b / 10));
    out.push_back(static_cast<char>('0' + b % 10));
}

}  // namespace

namespace {

constexpr std::size_t kInlineDigitBytes = 160;

void complement_in_place(std::span<std::uint8_t> digits) {
    int base = 100;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (base == 100 && *it == 0) continue;
        if (*it > base) {
            PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
            throw nb::python_error();
        }
        *it = static_cast<std::uint8_t>(base - *it);
        base = 99;
    }
}

}  // namespace

std::vector<std::uint8_t> dec_complement(std::vector<std::uint8_t> digits) {
    complement_in_place(digits);
    return digits;
}

PackedDecimal pack_decimal(bool negative, std::string_view digits_in, std::int64_t exponent,
                           FractionLayout layout) {
    // Leading zeros carry no value; keep one digit so that zero stays zero.
    std::size_t first = digits_in.find_first_not_of('0');
    if (first == std::string_view::npos) first = digits_in.empty() ? 0 : digits_in.size() - 1;
    std::string digits(digits_in.substr(first));
    if (digits.empty()) digits.assign(1, '0');

    if (exponent > 0) {
        if (exponent >= kMaxPositiveExponent) raise_error("ERR_NUMBER_WITH_INVALID_EXPONENT");
        digits.append(static_cast<std::size_t>(exponent), '0');
        exponent = 0;
    }
    const std::uint64_t scale = static_cast<std::uint64_t>(-exponent);
    if (digits.size() > 0xFF || scale > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
        throw nb::python_error();
    }
    PackedDecimal out;
    // The scale byte cannot show more than 255 fraction digits; 255 then says "no fixed
    // scale", which is what such a value has.
    out.precision_word =
        static_cast<std::uint16_t>((digits.size() << 8) | std::min<std::uint64_t>(scale, 0xFF));

    if (digits.size() < scale) digits = std::string(scale - digits.size(), '0') + digits;
    std::string integer = digits.substr(0, digits.size() - scale);
    std::string fraction = digits.substr(digits.size() - scale);
    if (integer.size() & 1) integer = '0' + integer;
    if (fraction.size() & 1) fraction.push_back('0');

    const std::size_t integer_pairs = integer.size() / 2;
    if (integer_pairs > static_cast<std::size_t>(kMaxIntegerPairs))
        raise_error("ERR_NUMBER_WITH_INVALID_EXPONENT");
    // Zero pairs right after the point, shed into the exponent (down to its lowest value);
    // zero itself keeps its pairs.
    std::size_t shed = 0;
    if (layout == FractionLayout::shed_zero_pairs && integer_pairs == 0) {
        while (2 * shed + 2 < fraction.size() && fraction.compare(2 * shed, 2, "00") == 0 &&
               shed < kMaxShedPairs)
            ++shed;
        if (fraction.find_first_not_of('0') == std::string::npos) shed = 0;
        fraction.erase(0, 2 * shed);
    }

    std::vector<std::uint8_t> body;
    body.reserve(integer_pairs + fraction.size() / 2);
    append_pairs(body, integer);
    append_pairs(body, fraction);
    const auto x = static_cast<std::uint8_t>(integer_pairs + kExponentBias - shed);
    out.image.reserve(body.size() + 1);
    if (negative) {
        body = dec_complement(std::move(body));
        out.image.push_back(x ^ kExponentMask);
    } else {
        out.image.push_back(x | kPositiveBit);
    }
    out.image.insert(out.image.end(), body.begin(), body.end());
    // A negative value with 63 integer pairs has the exponent byte 00; when its first
    // complemented pair is 00 too, the image is the NULL image and would be stored as NULL.
    if (out.image.size() > 1 && out.image[0] == 0 && out.image[1] == 0)
        raise_error("ERR_NUMBER_WITH_INVALID_EXPONENT");
    return out;
}

UnpackedDecimal unpack_decimal(ByteView packet, int scale, int precision, int exponent_adjust) {
    UnpackedDecimal out;
    if (packet.empty()) invalid_image("empty packed decimal");
    const auto byte_at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(packet[i]); };
    // Two leading zero bytes are the NULL image; the one-byte image 00 is what the encoder
    // makes of None.
    if (byte_at(0) == 0 && (packet.size() == 1 || byte_at(1) == 0)) {
        out.is_null = true;
        return out;
    }
    const int s = scale == 0xFF ? precision - 1 : scale;
    std::uint8_t b = byte_at(0);
    if (!(b & kPositiveBit)) {
        out.negative = true;
        b ^= kExponentMask;
    }
    // Every value of a fetch passes here: the digit bytes of a column's value (at most 130)
    // stay on the stack, so that decoding one allocates nothing but its digit strings.
    std::array<std::uint8_t, kInlineDigitBytes> inline_digits;
    std::vector<std::uint8_t> heap_digits;
    std::span<std::uint8_t> image_digits;
    if (packet.size() - 1 <= inline_digits.size()) {
        image_digits = {inline_digits.data(), packet.size() - 1};
    } else {
        heap_digits.resize(packet.size() - 1);
        image_digits = heap_digits;
    }
    for (std::size_t i = 1; i < packet.size(); ++i) image_digits[i - 1] = byte_at(i);
    // The complement refuses the bytes it cannot take, and what is left above 99 in either
    // sign is no base-100 digit: either way the image is malformed.
    if (out.negative) {
        try {
            complement_in_place(image_digits);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_error_from(e, "ERR_INVALID_REPLY",
                             {{"detail", nb::str("packed decimal digit out of range")}});
        }
    }
    for (const std::uint8_t d : image_digits)
        if (d > 99) invalid_image("packed decimal digit out of range");

    const int e = exponent_adjust + (b & kExponentMask) - kExponentBias;
    // A negative exponent puts zero pairs between the point and the image's digits.
    const std::size_t lead = e < 0 ? static_cast<std::size_t>(-e) : 0;
    const std::size_t digit_count = lead + image_digits.size();
    const auto digits = [&](std::size_t i) -> std::uint8_t {
        return i < lead ? 0 : image_digits[i - lead];
    };
    std::size_t fraction_start;
    if (e < 0) {
        out.integer_digits.assign(1, '0');
        fraction_start = 0;
    } else {
        // Pairs that the exponent places before the point but the image does not carry
        // count as zeros.
        for (int i = 0; i < e; ++i) {
            const std::uint8_t d = static_cast<std::size_t>(i) < digit_count ? digits(i) : 0;
            if (i == 0 && d <= 9)
                out.integer_digits.push_back(static_cast<char>('0' + d));
            else
                append_byte_digits(out.integer_digits, d);
        }
        fraction_start = static_cast<std::size_t>(e);
    }
    if (s > 0) {
        const std::size_t walk = static_cast<std::size_t>((s + 1) / 2);
        for (std::size_t i = fraction_start; i < digit_count && i < fraction_start + walk; ++i) {
            const int left = s - static_cast<int>(out.fraction_digits.size());
            if (left > 1) {
                append_byte_digits(out.fraction_digits, digits(i));
            } else if (left == 1) {
                out.fraction_digits.push_back(static_cast<char>('0' + digits(i) / 10));
            } else {
                break;
            }
        }
    }
    if (scale == 0xFF && !out.fraction_digits.empty() &&
        out.fraction_digits.find_first_not_of('0') == std::string::npos)
        out.fraction_digits.clear();
    return out;
}

nb::object decimal_to_py(const UnpackedDecimal& value) {
    if (value.is_null) return nb::none();
    return make_decimal(value.negative, value.integer_digits, value.fraction_digits);
}

namespace {

// Digit bytes of the largest image the word path reads.
constexpr std::size_t kWordDigitBytes = 16;
// Decimal digits that are always below 10^19, the bound of one coefficient word.
constexpr std::size_t kWordDecimalDigits = 19;

}  // namespace

bool unpack_word_decimal(ByteView packet, int scale, WordDecimal& out) noexcept {
    if (packet.empty() || scale == 0xFF || packet.size() - 1 > kWordDigitBytes) return false;
    const auto* image = reinterpret_cast<const std::uint8_t*>(packet.data());
    out = WordDecimal{};
    if (image[0] == 0 && (packet.size() == 1 || image[1] == 0)) {
        out.is_null = true;
        return true;
    }
    std::uint8_t b = image[0];
    out.negative = !(b & kPositiveBit);
    if (out.negative) b ^= kExponentMask;
    const std::size_t count = packet.size() - 1;
    // The digits of the image: the bytes themselves, or for a negative value their base-100
    // complement (the last non-zero byte taken from 100, the bytes before it from 99, the
    // zeros after it kept). A byte that the complement refuses, or a digit above 99, is
    // left to the general path's error.
    const std::uint8_t* digits = image + 1;
    std::array<std::uint8_t, kWordDigitBytes> complement;
    if (out.negative) {
        std::size_t end = count;
        while (end > 0 && digits[end - 1] == 0) --end;
        for (std::size_t j = 0; j < count; ++j) {
            const int base = j + 1 < end ? 99 : j + 1 == end ? 100 : 0;
            const int d = base - digits[j];
            if (d < 0 || d > 99) return false;
            complement[j] = static_cast<std::uint8_t>(d);
        }
        digits = complement.data();
    } else {
        for (std::size_t j = 0; j < count; ++j)
            if (digits[j] > 99) return false;
    }

    // Pair positions: [0, integer_end) before the point, then up to `walk` after it; a
    // negative exponent puts `lead` zero pairs before the image's digits, and pairs the
    // image does not carry count as zeros before the point and end the fraction.
    const int e = (b & kExponentMask) - kExponentBias;
    const std::size_t lead = e < 0 ? static_cast<std::size_t>(-e) : 0;
    const std::size_t digit_count = lead + count;
    const std::size_t integer_end = e > 0 ? static_cast<std::size_t>(e) : 0;
    const std::size_t walk = scale > 0 ? static_cast<std::size_t>((scale + 1) / 2) : 0;
    const std::size_t fraction_end = std::min(digit_count, integer_end + walk);
    // An odd scale takes only the tens digit of the last pair it reaches.
    const bool half_pair = (scale & 1) && fraction_end == integer_end + walk;
    if (fraction_end > integer_end)
        out.fraction_digits = static_cast<int>(2 * (fraction_end - integer_end) - half_pair);
    // Below 10^19 whatever the digits: the word holds it.
    if (2 * integer_end + static_cast<std::size_t>(out.fraction_digits) > kWordDecimalDigits)
        return false;

    // The lead zero pairs leave the coefficient 0; whole pairs up to the half pair (or the
    // end), then the half pair, then the zero pairs before the point that the image lacks.
    const std::size_t end = std::max(integer_end, fraction_end) - (half_pair ? 1 : 0);
    std::uint64_t v = 0;
    for (std::size_t p = lead; p < end && p < digit_count; ++p) v = v * 100 + digits[p - lead];
    if (half_pair) v = v * 10 + (end >= lead ? digits[end - lead] / 10 : 0);
    for (std::size_t p = digit_count; p < integer_end; ++p) v *= 100;
    out.coefficient = v;
    return true;
}

UnpackedDecimal unpack_decimal_of_length(ByteView packet, std::uint32_t length,
                                         int exponent_adjust) {
    return unpack_decimal(packet, scale_of_length(length), static_cast<std::uint16_t>(length >> 8),
                          exponent_adjust);
}

nb::object decimal_image_to_py(ByteView packet, std::uint32_t length) {
    WordDecimal word;
    if (unpack_word_decimal(packet, scale_of_length(length), word)) {
        if (word.is_null) return nb::none();
        return make_decimal(word.negative, word.coefficient, word.fraction_digits);
    }
    return decimal_to_py(unpack_decimal_of_length(packet, length, 0));
}

namespace {

// The sign, decimal digits and exponent of a plain number, its digits held inline: what the
// batch paths read a number into. Leading zeros are not kept (they carry no value).
struct PlainDigits {
    static constexpr std::size_t kMaxDigits = 255;
    bool negative = false;
    std::array<char, kMaxDigits> digits;
    std::size_t count = 0;
    std::int64_t exponent = 0;

    bool push(char c) {
        if (count == 0 && c == '0') return true;
        if (count == kMaxDigits) return false;
        digits[count++] = c;
        return true;
    }
};

// DecimalParts takes any number of digits.
struct PartsDigits {
    DecimalParts& parts;
    bool push(char c) {
        parts.digits.push_back(c);
        return true;
    }
};

void set_sign_and_exponent(PlainDigits& out, bool negative, std::int64_t exponent) {
    out.negative = negative;
    out.exponent = exponent;
}
void set_sign_and_exponent(PartsDigits& out, bool negative, std::int64_t exponent) {
    out.parts.negative = negative;
    out.parts.exponent = exponent;
}

// The one reader of number texts: the text of a finite Decimal, int or float ("-1.25",
// "1E+3", "0.000", "-1.2E-7", "1e+16"). False for a text that spells no finite number (NaN
// and the infinities, which have no exponent) and when `out` has no room for the digits.
template <typename Out>
bool read_number_text(std::string_view text, Out& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    std::int64_t fraction = 0;
    bool in_fraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (!out.push(c)) return false;
            fraction += in_fraction;
        } else if (c == '.' && !in_fraction) {
            in_fraction = true;
        } else {
            break;
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) minus = text[i++] == '-';
        // Decimal exponents stay below 10^18 in magnitude; more digits are pinned there.
        constexpr std::int64_t kLimit = 4000000000000000000LL;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            exponent = std::min(kLimit, exponent * 10 + (text[i] - '0'));
        if (minus) exponent = -exponent;
    }
    set_sign_and_exponent(out, negative, exponent - fraction);
    return true;
}

// The text of an object by the C-level str of its type, read by read_number_text.
template <typename Out>
bool read_str_of(PyObject* value, Out& out) {
    nb::object text = nb::steal(PyObject_Str(value));
    if (!text) throw nb::python_error();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    return read_number_text({utf8, static_cast<std::size_t>(size)}, out);
}

// The one float layout: a finite float's shortest round-trip digits with the exponent of
// the text its repr gives (fixed from 1e-4 up to 1e16, exponent form outside), where a
// fixed form without fraction digits ends in ".0" (so 100.0 is 1000 with exponent -1, and
// 1e16 is 1 with exponent 16). False for NaN and the infinities.
template <typename Out>
bool read_float_digits(double d, Out& out) {
    if (!std::isfinite(d)) return false;
    char buf[40];
    const auto written = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const bool negative = *p == '-';
    if (negative) ++p;
    // [-]D[.DDD]e(+|-)XX: the first digit, then the fraction digits.
    const auto* e =
        static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(written.ptr - p)));
    if (!e || e == p) return false;
    int n = 0;
    for (const char* q = p; q < e; ++q) {
        if (*q == '.') continue;
        if (!out.push(*q)) return false;
        ++n;
    }
    p = e + 1;  // a sign and at least two digits
    const bool minus = *p == '-';
    int exp10 = 0;
    std::from_chars(p + 1, written.ptr, exp10);
    if (minus) exp10 = -exp10;
    const int point = exp10 + 1;  // digits before the point
    std::int64_t exponent = point - n;
    if (point > -4 && point <= 16 && point >= n) {
        for (int i = n; i <= point; ++i)
            if (!out.push('0')) return false;
        exponent = -1;
    }
    set_sign_and_exponent(out, negative, exponent);
    return true;
}

// The one reader of a Decimal's digits (of the Decimal type itself, not a subclass): the
// stored coefficient where its layout is the checked one, else the type's text. False for
// NaN and the infinities and when `out` has no room.
template <typename Out>
bool read_decimal_digits(PyObject* value, Out& out) {
    bool negative = false;
    std::int64_t exponent = 0;
    if constexpr (std::is_same_v<Out, PlainDigits>) {
        // Straight into the inline digits: a stored coefficient has no leading zeros but
        // the one digit of zero, which the inline digits do not keep either.
        const std::size_t n =
            read_decimal(value, negative, exponent, out.digits.data(), out.digits.size());
        if (n == 0) return read_str_of(value, out);
        out.count = n == 1 && out.digits[0] == '0' ? 0 : n;
    } else {
        std::array<char, PlainDigits::kMaxDigits> stored;
        const std::size_t n = read_decimal(value, negative, exponent, stored.data(), stored.size());
        if (n == 0) return read_str_of(value, out);
        for (std::size_t i = 0; i < n; ++i) out.push(stored[i]);
    }
    set_sign_and_exponent(out, negative, exponent);
    return true;
}

// The digits of an int that fits 64 bits; false for a larger one.
template <typename Out>
bool read_int_digits(PyObject* value, Out& out) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return false;
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    char buf[24];
    const auto written = std::to_chars(buf, buf + sizeof buf, n);
    return read_number_text({buf, static_cast<std::size_t>(written.ptr - buf)}, out);
}

// An int that fits 64 bits, packed from its base-100 digits: what pack_decimal makes of
// the digits of its text with exponent 0. False for a larger int.
bool pack_int(PyObject* value, InlinePackedDecimal& out) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return false;
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    const bool negative = n < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::array<std::uint8_t, 10> pairs;  // least significant first
    std::size_t count = 0;
    do {
        pairs[count++] = static_cast<std::uint8_t>(magnitude % 100);
        magnitude /= 100;
    } while (magnitude != 0);
    const std::size_t digit_count = 2 * count - (pairs[count - 1] < 10 ? 1 : 0);
    out.precision_word = static_cast<std::uint16_t>(digit_count << 8);
    std::uint8_t* const body = out.bytes.data() + 1;
    for (std::size_t j = 0; j < count; ++j) body[j] = pairs[count - 1 - j];
    const auto x = static_cast<std::uint8_t>(count + kExponentBias);
    if (negative) {
        complement_in_place({body, count});
        out.bytes[0] = x ^ kExponentMask;
    } else {
        out.bytes[0] = x | kPositiveBit;
    }
    out.size = count + 1;
    return true;
}

// pack_decimal of the digits into the inline image; false where pack_decimal would raise
// or the image would not fit.
bool pack_digits_inline(const PlainDigits& in, InlinePackedDecimal& out) {
    // Leading zeros were not kept; zero is the one digit 0.
    static constexpr char kZero = '0';
    const char* digits = in.count ? in.digits.data() : &kZero;
    const std::size_t n = in.count ? in.count : 1;

    std::int64_t exponent = in.exponent;
    std::size_t trailing_zeros = 0;  // a positive exponent spelled as zero digits
    if (exponent > 0) {
        if (exponent >= kMaxPositiveExponent) return false;
        trailing_zeros = static_cast<std::size_t>(exponent);
        exponent = 0;
    }
    const std::size_t digit_count = n + trailing_zeros;
    const auto scale = static_cast<std::size_t>(-exponent);
    if (digit_count > 0xFF || scale > 0xFF) return false;
    out.precision_word = static_cast<std::uint16_t>((digit_count << 8) | scale);

    // The digits laid out as integer part and fraction: zeros before them when the scale
    // exceeds the digit count, one zero before an odd integer part, one after an odd
    // fraction; then read two at a time.
    const std::size_t width = std::max(digit_count, scale);
    const std::size_t integer_digits = width - scale;
    const std::size_t integer_pad = integer_digits & 1;
    const std::size_t integer_pairs = (integer_digits + integer_pad) / 2;
    if (integer_pairs > static_cast<std::size_t>(kMaxIntegerPairs)) return false;
    std::array<char, 2 * PlainDigits::kMaxDigits + 2> laid;
    char* p = laid.data();
    const std::size_t lead = integer_pad + (width - digit_count);
    std::memset(p, '0', lead);
    p += lead;
    std::memcpy(p, digits, n);
    p += n;
    const std::size_t tail = trailing_zeros + (scale & 1);
    std::memset(p, '0', tail);
    p += tail;
    const std::size_t body_size = static_cast<std::size_t>(p - laid.data()) / 2;
    std::uint8_t* const body = out.bytes.data() + 1;
    for (std::size_t j = 0; j < body_size; ++j)
        body[j] = static_cast<std::uint8_t>((laid[2 * j] - '0') * 10 + (laid[2 * j + 1] - '0'));
    const auto x = static_cast<std::uint8_t>(integer_pairs + kExponentBias);
    if (in.negative) {
        complement_in_place({body, body_size});
        out.bytes[0] = x ^ kExponentMask;
    } else {
        out.bytes[0] = x | kPositiveBit;
    }
    out.size = body_size + 1;
    // The NULL image: pack_decimal refuses it.
    return !(out.size > 1 && out.bytes[0] == 0 && out.bytes[1] == 0);
}

}  // namespace

bool pack_plain_number(PyObject* value, InlinePackedDecimal& out) {
    const PyTypeObject* kind = Py_TYPE(value);
    if (kind == &PyLong_Type) return pack_int(value, out);
    PlainDigits digits;
    bool read = false;
    if (kind == &PyFloat_Type)
        read = read_float_digits(PyFloat_AS_DOUBLE(value), digits);
    else if (reinterpret_cast<const PyObject*>(kind) == state().py_type_decimal.ptr())
        read = read_decimal_digits(value, digits);
    return read && pack_digits_inline(digits, out);
}

DecimalParts decimal_parts(nb::handle value, nb::object* as_decimal) {
    PyObject* v = value.ptr();
    DecimalParts parts;
    PartsDigits out{parts};
    // Only NaN and the infinities spell no digits here.
    const auto invalid = [] { raise_error("ERR_NUMBER_NOT_FINITE"); };
    if (!as_decimal && (PyLong_CheckExact(v) || PyFloat_CheckExact(v))) {
        // An int or a float spells the same digits and exponent as the Decimal made from
        // it; no Decimal is needed when the caller does not keep one.
        const bool read = PyLong_CheckExact(v) ? read_int_digits(v, out)
                                               : read_float_digits(PyFloat_AS_DOUBLE(v), out);
        if (!read && !read_str_of(v, out)) invalid();
        return parts;
    }
    nb::handle decimal_type = state().py_type_decimal;
    nb::object number;
    if (is_instance_of(value, decimal_type)) {
        number = nb::borrow(value);
    } else {
        // Any value whose text spells a number; a byte string by its ASCII text.
        nb::object text = PyBytes_Check(v)
                              ? nb::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(v),
                                                                PyBytes_GET_SIZE(v), "strict"))
                              : nb::steal(PyObject_Str(v));
        if (!text) throw nb::python_error();
        number = call_foreign(decimal_type, {text}, ExitWait::none);
    }
    if (as_decimal) *as_decimal = number;
    // A subclass may print itself otherwise: it is read as the Decimal it holds.
    nb::object exact = number;
    if (Py_TYPE(number.ptr()) != reinterpret_cast<PyTypeObject*>(decimal_type.ptr())) {
        exact = call_foreign(decimal_type, {number}, ExitWait::none);
    }
    if (!read_decimal_digits(exact.ptr(), out)) invalid();
    return parts;
}

}  // namespace nivradb
