#include "impl/sqltype/decimal_object.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <string>

#include "impl/module_state.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// The C Decimal's object: the number's header, then room for four coefficient words that
// the header's data pointer points at while the value fits them.
using Word = std::uint64_t;
constexpr std::size_t kWordDigits = 19;  // decimal digits per word (the words are base 10^19)
constexpr std::size_t kInlineWords = 4;
constexpr std::size_t kMaxDirectDigits = kInlineWords * kWordDigits;

enum NumberFlag : std::uint8_t {
    kNegative = 0x01,
    kSpecial = 0x02 | 0x04 | 0x08,  // infinity, NaN, signalling NaN
    kStaticHeader = 0x10,           // the header is part of the object, not allocated apart
    kStaticData = 0x20,             // the words are the object's own inline words
};

struct NumberHeader {
    std::uint8_t flags;
    std::int64_t exponent;
    std::int64_t digits;     // digits of the coefficient (1 for zero)
    std::int64_t length;     // words in use; the most significant one is not zero
    std::int64_t allocated;  // words the data pointer has room for
    Word* data;
};

struct DecimalObject {
    PyObject head;
    Py_hash_t hash;  // -1 until hash() is first asked for
    NumberHeader number;
    Word inline_words[kInlineWords];
};

// The significant digits of the coefficient (no leading zeros), or false when there are
// more than the inline words hold.
struct Coefficient {
    std::array<char, kMaxDirectDigits> digits;
    std::size_t count = 0;
};

bool significant_digits(std::string_view integer_digits, std::string_view fraction_digits,
                        Coefficient& out) {
    bool leading = true;
    for (const std::string_view part : {integer_digits, fraction_digits}) {
        for (const char c : part) {
            if (leading && c == '0') continue;
            leading = false;
            if (out.count == out.digits.size()) return false;
            out.digits[out.count++] = c;
        }
    }
    return true;
}

// A new object of `type` with its header written: sign and exponent, its digits to be
// stored in the inline words.
DecimalObject* new_inline_decimal(PyTypeObject* type, bool negative, std::int64_t exponent) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw nb::python_error();
    auto* image = reinterpret_cast<DecimalObject*>(obj);
    image->hash = -1;
    NumberHeader& number = image->number;
    number.flags = kStaticHeader | kStaticData | (negative ? kNegative : 0);
    number.exponent = exponent;
    number.allocated = kInlineWords;
    number.data = image->inline_words;
    return image;
}

// Writes the value into a new object of `type`; nullptr when the coefficient is too long
// for the inline words.
PyObject* build_direct(PyTypeObject* type, bool negative, std::string_view integer_digits,
                       std::string_view fraction_digits) {
    Coefficient coefficient;
    if (!significant_digits(integer_digits, fraction_digits, coefficient)) return nullptr;
    DecimalObject* image =
        new_inline_decimal(type, negative, -static_cast<std::int64_t>(fraction_digits.size()));
    auto* obj = reinterpret_cast<PyObject*>(image);
    NumberHeader& number = image->number;
    if (coefficient.count == 0) {
        image->inline_words[0] = 0;
        number.digits = 1;
        number.length = 1;
        return obj;
    }
    const std::size_t n = coefficient.count;
    const std::size_t words = (n + kWordDigits - 1) / kWordDigits;
    // Word 0 holds the last 19 digits, word 1 the 19 before them, and so on.
    for (std::size_t w = 0; w < words; ++w) {
        const std::size_t end = n - w * kWordDigits;
        const std::size_t begin = end > kWordDigits ? end - kWordDigits : 0;
        Word word = 0;
        for (std::size_t i = begin; i < end; ++i)
            word = word * 10 + static_cast<Word>(coefficient.digits[i] - '0');
        image->inline_words[w] = word;
    }
    number.digits = static_cast<std::int64_t>(n);
    number.length = static_cast<std::int64_t>(words);
    return obj;
}

constexpr std::array<Word, kWordDigits + 1> kPowersOfTen = [] {
    std::array<Word, kWordDigits + 1> powers{};
    Word p = 1;
    for (Word& power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}();

// Digits of a one-word coefficient (1 for zero): log10 estimated from the bit width
// (1233 / 4096 is just above log10(2)), then corrected by one comparison.
std::int64_t digit_count(Word word) {
    if (word == 0) return 1;
    const auto estimate = static_cast<std::size_t>((std::bit_width(word) * 1233) >> 12);
    return static_cast<std::int64_t>(estimate + 1) - (word < kPowersOfTen[estimate] ? 1 : 0);
}

// Writes a value of one coefficient word (below 10^19) into a new object of `type`.
PyObject* build_direct_word(PyTypeObject* type, bool negative, Word coefficient,
                            int fraction_digits) {
    DecimalObject* image =
        new_inline_decimal(type, negative, -static_cast<std::int64_t>(fraction_digits));
    image->number.digits = digit_count(coefficient);
    image->number.length = 1;
    image->inline_words[0] = coefficient;
    return reinterpret_cast<PyObject*>(image);
}

bool same_number(const DecimalObject& a, const DecimalObject& b) {
    const NumberHeader& x = a.number;
    const NumberHeader& y = b.number;
    if (x.flags != y.flags || x.exponent != y.exponent || x.digits != y.digits ||
        x.length != y.length || x.allocated != y.allocated || x.length < 1 ||
        x.length > static_cast<std::int64_t>(kInlineWords))
        return false;
    for (std::int64_t i = 0; i < x.length; ++i)
        if (x.data[i] != y.data[i]) return false;
    return true;
}

// Values whose text-made objects must match the directly written ones field by field:
// signs, zero with and without an exponent, one and several words, trailing zeros kept.
struct LayoutSample {
    bool negative;
    const char* integer_digits;
    const char* fraction_digits;
};
constexpr LayoutSample kLayoutSamples[] = {
    {true, "12345", "67"},   {false, "0", ""},
    {true, "0", "00"},       {false, "12345678901234567890", "123"},
    {false, "00042", "500"}, {true, "9999999999999999999999999999999", "99999999"},
};

// The same for values written from one coefficient word.
struct WordSample {
    bool negative;
    Word coefficient;
    int scale;
    const char* integer_text;
    const char* fraction_text;
};
constexpr WordSample kWordSamples[] = {
    {true, 1234567, 2, "12345", "67"},
    {false, 0, 0, "0", ""},
    {true, 0, 2, "0", "00"},
    {false, 42500, 3, "42", "500"},
    {false, 9'999'999'999'999'999'999ULL, 1, "999999999999999999", "9"},
};

bool layout_matches(PyTypeObject* type) {
    if (sizeof(void*) != 8 ||
        type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(DecimalObject)) ||
        type->tp_itemsize != 0 || !type->tp_alloc)
        return false;
    // The first sample pins the header's fields to known values.
    {
        nb::object made = make_decimal_from_text(true, "12345", "67");
        if (Py_TYPE(made.ptr()) != type) return false;
        const auto& image = *reinterpret_cast<const DecimalObject*>(made.ptr());
        const NumberHeader& number = image.number;
        if (image.hash != -1 || number.data != image.inline_words ||
            number.flags != (kStaticHeader | kStaticData | kNegative) || number.exponent != -2 ||
            number.digits != 7 || number.length != 1 || number.allocated != kInlineWords ||
            image.inline_words[0] != 1234567)
            return false;
    }
    for (const LayoutSample& s : kLayoutSamples) {
        nb::object reference =
            make_decimal_from_text(s.negative, s.integer_digits, s.fraction_digits);
        PyObject* raw = build_direct(type, s.negative, s.integer_digits, s.fraction_digits);
        if (!raw) return false;
        nb::object direct = nb::steal(raw);
        if (!same_number(*reinterpret_cast<const DecimalObject*>(reference.ptr()),
                         *reinterpret_cast<const DecimalObject*>(direct.ptr())))
            return false;
        const int equal = PyObject_RichCompareBool(reference.ptr(), direct.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (!equal || !nb::str(reference).equal(nb::str(direct))) return false;
    }
    for (const WordSample& s : kWordSamples) {
        nb::object reference = make_decimal_from_text(s.negative, s.integer_text, s.fraction_text);
        nb::object direct = nb::steal(build_direct_word(type, s.negative, s.coefficient, s.scale));
        if (!same_number(*reinterpret_cast<const DecimalObject*>(reference.ptr()),
                         *reinterpret_cast<const DecimalObject*>(direct.ptr())))
            return false;
    }
    return true;
}

// The type the last check was made for, and its outcome.
struct LayoutCheck {
    PyObject* type = nullptr;
    bool direct = false;
};
LayoutCheck g_layout_check;

bool direct_for(PyObject* type) {
    if (type != g_layout_check.type) {
        g_layout_check.direct =
            PyType_Check(type) && layout_matches(reinterpret_cast<PyTypeObject*>(type));
        g_layout_check.type = type;
    }
    return g_layout_check.direct;
}

}  // namespace

nb::object make_decimal_from_text(bool negative, std::string_view integer_digits,
                                  std::string_view fraction_digits) {
    std::string text;
    text.reserve(integer_digits.size() + fraction_digits.size() + 8);
    if (negative) text.push_back('-');
    text += integer_digits;
    text += fraction_digits;
    if (integer_digits.empty() && fraction_digits.empty()) text.push_back('0');
    text.push_back('E');
    text += std::to_string(-static_cast<long long>(fraction_digits.size()));
    nb::object arg =
        checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return call_foreign(state().py_type_decimal, {arg}, ExitWait::none);
}

nb::object make_decimal(bool negative, std::string_view integer_digits,
                        std::string_view fraction_digits) {
    PyObject* type = state().py_type_decimal.ptr();
    if (direct_for(type)) {
        PyObject* made = build_direct(reinterpret_cast<PyTypeObject*>(type), negative,
                                      integer_digits, fraction_digits);
        if (made) return nb::steal(made);
    }
    return make_decimal_from_text(negative, integer_digits, fraction_digits);
}

nb::object make_decimal(bool negative, std::uint64_t coefficient, int fraction_digits) {
    PyObject* type = state().py_type_decimal.ptr();
    if (direct_for(type))
        return nb::steal(build_direct_word(reinterpret_cast<PyTypeObject*>(type), negative,
                                           coefficient, fraction_digits));
    // The digits, with zeros in front so that the fraction digits are all there.
    std::string digits = std::to_string(coefficient);
    const auto fraction = static_cast<std::size_t>(fraction_digits);
    if (digits.size() <= fraction) digits.insert(0, fraction + 1 - digits.size(), '0');
    const std::string_view all(digits);
    return make_decimal_from_text(negative, all.substr(0, all.size() - fraction),
                                  all.substr(all.size() - fraction));
}

std::size_t read_decimal(PyObject* value, bool& negative, std::int64_t& exponent, char* digits,
                         std::size_t room) {
    PyObject* type = state().py_type_decimal.ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != type || !direct_for(type)) return 0;
    const NumberHeader& number = reinterpret_cast<const DecimalObject*>(value)->number;
    if ((number.flags & kSpecial) || number.digits <= 0 || number.length <= 0 ||
        number.length > number.allocated || static_cast<std::size_t>(number.digits) > room)
        return 0;
    // The most significant word holds the digits the others leave; each other word 19.
    std::size_t count = 0;
    for (std::int64_t w = number.length - 1; w >= 0; --w) {
        const std::int64_t width = w == number.length - 1
                                       ? number.digits - static_cast<std::int64_t>(kWordDigits) * w
                                       : static_cast<std::int64_t>(kWordDigits);
        if (width <= 0 || width > static_cast<std::int64_t>(kWordDigits)) return 0;
        Word word = number.data[w];
        for (std::int64_t i = width - 1; i >= 0; --i) {
            digits[count + static_cast<std::size_t>(i)] = static_cast<char>('0' + word % 10);
            word /= 10;
        }
        if (word != 0) return 0;
        count += static_cast<std::size_t>(width);
    }
    negative = (number.flags & kNegative) != 0;
    exponent = number.exponent;
    return count;
}

bool decimal_direct_construction() {
    return direct_for(state().py_type_decimal.ptr());
}

}  // namespace nivradb
