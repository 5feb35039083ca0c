/*
 * Reduces a name to a skeleton of lower-case ASCII letters and digits, so that spellings differing
 * in case, punctuation, accents or letter forms can be matched to a known name. Non-ASCII text is
 * first decomposed by Python's unicodedata, then filtered one code point at a time. The lookup
 * compares skeletons, and its last step discards a match that is already written as the known
 * name.
 */
#include "impl/connection/name_skeleton.hpp"

#include <algorithm>

#include "impl/process_watch.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// NFKD leaves these three as they are, so they need their own mapping to ASCII.
constexpr Py_UCS4 kSharpS = 0x00DF;
constexpr Py_UCS4 kCapitalSharpS = 0x1E9E;
constexpr Py_UCS4 kDotlessI = 0x0131;

bool is_ascii_alnum(Py_UCS4 c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

char ascii_lower(Py_UCS4 c) {
    return static_cast<char>(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
}

// The skeleton of a code point that decomposes no further: its case-folded ASCII letter or
// digit, if any.
void append_folded(Py_UCS4 c, std::string& out) {
    // Anything else adds nothing: "é" decomposes to "e" and U+0301, and only the "e" stays.
    if (is_ascii_alnum(c)) {
        out.push_back(ascii_lower(c));
    } else if (c == kSharpS || c == kCapitalSharpS) {
        out.append("ss");
    } else if (c == kDotlessI) {
        out.push_back('i');
    }
}

// The compatibility decomposition of `text`, by the interpreter's Unicode database.
nb::object decomposed(nb::handle text) {
    const nb::object unicodedata = import_foreign("unicodedata", ExitWait::none);
    return call_foreign_method(unicodedata, "normalize", {nb::str("NFKD"), text}, ExitWait::none);
}

// `text` must be a str: the length and character macros do not check the type.
void append_folded_text(nb::handle text, std::string& out) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) append_folded(PyUnicode_READ_CHAR(text.ptr(), i), out);
}

std::string ascii_skeleton(std::string_view name) {
    std::string skeleton;
    for (const char c : name) append_folded(static_cast<unsigned char>(c), skeleton);
    return skeleton;
}

// Whether `name` is `known` as written: the same characters, or with LetterCase::ignored
// the same but for the letter case of ASCII letters.
bool is_written_as(nb::handle name, std::string_view known, LetterCase letter_case) {
    // Equal lengths also keep every index below within `name`.
    if (PyUnicode_GET_LENGTH(name.ptr()) != static_cast<Py_ssize_t>(known.size())) return false;
    for (std::size_t i = 0; i < known.size(); ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), static_cast<Py_ssize_t>(i));
        const auto k = static_cast<unsigned char>(known[i]);
        // ascii_lower narrows to char, so without the 0x80 bound U+0174 would become 0x74 and pass
        // for "t".
        const bool same = letter_case == LetterCase::ignored
                              ? c < 0x80 && ascii_lower(c) == ascii_lower(k)
                              : c == k;
        if (!same) return false;
    }
    return true;
}

}  // namespace

void append_skeleton(Py_UCS4 c, std::string& out) {
    if (c < 0x80 || c == kSharpS || c == kCapitalSharpS || c == kDotlessI) {
        append_folded(c, out);
        return;
    }
    // One code point may decompose into several: U+FB01 appends "fi".
    const nb::object one = checked(PyUnicode_FromOrdinal(static_cast<int>(c)));
    append_folded_text(decomposed(one), out);
}

std::string name_skeleton(nb::handle name) {
    std::string skeleton;
    if (PyUnicode_IS_ASCII(name.ptr())) {
        append_folded_text(name, skeleton);
    } else {
        append_folded_text(decomposed(name), skeleton);
    }
    return skeleton;
}

std::string_view known_name_of_skeleton(std::string_view skeleton,
                                        std::span<const std::string_view> known) {
    // Otherwise a name of punctuation alone would match a known name whose skeleton is empty too.
    if (skeleton.empty()) return {};
    const auto found = std::ranges::find_if(
        known, [skeleton](std::string_view name) { return ascii_skeleton(name) == skeleton; });
    // The view points into the storage behind `known`, which must outlive it.
    return found == known.end() ? std::string_view() : *found;
}

// With "sqlmode" known, "SQL-MODE" returns "sqlmode", while "SQLMODE" returns empty under
// LetterCase::ignored. Empty also means that nothing matched.
std::string_view known_name_written_otherwise(nb::handle name,
                                              std::span<const std::string_view> known,
                                              LetterCase letter_case) {
    const std::string_view spelt = known_name_of_skeleton(name_skeleton(name), known);
    if (spelt.empty()) return {};
    return is_written_as(name, spelt, letter_case) ? std::string_view() : spelt;
}

}  // namespace nivradb
