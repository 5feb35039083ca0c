#include "impl/connection/setting_numbers.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace nivradb {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The text without the blanks around it; nullopt for text that is not ASCII (no digit of
// another script, no other kind of blank) or not a str at all.
std::optional<std::string_view> ascii_trimmed(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return std::nullopt;
    std::string_view view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    while (!view.empty() && is_blank(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_blank(view.back())) view.remove_suffix(1);
    return view;
}

// The number of ASCII digits at the start of `text`.
std::size_t digits_at(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return n;
}

bool is_sign(char c) {
    return c == '+' || c == '-';
}

}  // namespace

WrittenInteger read_written_integer(nb::handle text) {
    WrittenInteger result;
    const std::optional<std::string_view> trimmed = ascii_trimmed(text);
    if (!trimmed) return result;
    std::string_view number = *trimmed;
    // from_chars takes a "-" but no "+".
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    const std::size_t sign = !number.empty() && number.front() == '-' ? 1 : 0;
    const std::size_t digits = digits_at(number.substr(sign));
    if (digits == 0 || sign + digits != number.size()) return result;
    result.well_formed = true;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), result.value);
    result.fits = error == std::errc{};
    return result;
}

std::optional<double> read_written_decimal(nb::handle text) {
    const std::optional<std::string_view> trimmed = ascii_trimmed(text);
    if (!trimmed) return std::nullopt;
    const std::string_view number = *trimmed;
    std::size_t pos = 0;
    if (pos < number.size() && is_sign(number[pos])) ++pos;
    const std::size_t whole = digits_at(number.substr(pos));
    pos += whole;
    std::size_t fraction = 0;
    if (pos < number.size() && number[pos] == '.') {
        ++pos;
        fraction = digits_at(number.substr(pos));
        pos += fraction;
    }
    if (whole + fraction == 0) return std::nullopt;
    if (pos < number.size() && (number[pos] == 'e' || number[pos] == 'E')) {
        ++pos;
        if (pos < number.size() && is_sign(number[pos])) ++pos;
        const std::size_t exponent = digits_at(number.substr(pos));
        if (exponent == 0) return std::nullopt;
        pos += exponent;
    }
    if (pos != number.size()) return std::nullopt;
    // The interpreter's own conversion, which the locale does not change.
    const std::string copy(number);
    const double value = PyOS_string_to_double(copy.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

}  // namespace nivradb
