#include "impl/connection/name_folding.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

struct CodeRange {
    Py_UCS4 first;
    Py_UCS4 last;
};

// Unicode's Default_Ignorable_Code_Point property, in order.
constexpr std::array<CodeRange, 17> kInvisible = {{
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, direction marks
    {0x202A, 0x202E},    // direction embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, direction isolates
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // byte-order mark, zero-width no-break space
    {0xFFA0, 0xFFA0},    // half-width Hangul filler
    {0xFFF0, 0xFFF8},    // unassigned specials
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical formatting
    {0xE0000, 0xE0FFF},  // tags and variation selectors supplement
}};

}  // namespace

bool is_invisible(Py_UCS4 c) noexcept {
    const auto* range = std::ranges::lower_bound(kInvisible, c, {}, &CodeRange::last);
    return range != kInvisible.end() && c >= range->first;
}

nb::object without_invisible(nb::handle text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    std::u32string kept;
    kept.reserve(static_cast<std::size_t>(length));
    bool dropped = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (is_invisible(c)) {
            dropped = true;
            continue;
        }
        kept.push_back(static_cast<char32_t>(c));
    }
    if (!dropped) return nb::borrow(text);
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                             static_cast<Py_ssize_t>(kept.size())));
}

nb::object compatibility_form(nb::handle text) {
    if (PyUnicode_IS_ASCII(text.ptr())) return nb::borrow(text);
    // The interpreter's Unicode database, reached as an import through the exit-aware calls.
    const nb::object unicodedata = call_foreign(module_attr("__builtins__").attr("__import__"),
                                                {nb::str("unicodedata")}, ExitWait::none);
    return call_foreign(unicodedata.attr("normalize"), {nb::str("NFKC"), text}, ExitWait::none);
}

nb::object folded_name(nb::handle text) {
    return call_foreign_method(compatibility_form(without_invisible(text)), "lower",
                               ExitWait::none);
}

}  // namespace nivradb
