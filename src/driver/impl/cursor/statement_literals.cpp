#include "impl/cursor/statement_literals.hpp"

namespace nivradb {

namespace {

// A reader over the characters of a str, with a character past either end read as 0 (no
// character the scan looks for).
class TextReader {
public:
    explicit TextReader(PyObject* text)
        : kind_(PyUnicode_KIND(text)),
          data_(PyUnicode_DATA(text)),
          length_(PyUnicode_GET_LENGTH(text)) {}

    Py_ssize_t length() const noexcept { return length_; }
    Py_UCS4 at(Py_ssize_t i) const noexcept {
        return i < length_ ? PyUnicode_READ(kind_, data_, i) : Py_UCS4{0};
    }
    // The position just past the first `first` (followed by `second` when that is given)
    // at or after `from`, or the end of the text when there is none.
    Py_ssize_t past(Py_ssize_t from, Py_UCS4 first, Py_UCS4 second = 0) const noexcept {
        for (Py_ssize_t i = from; i < length_; ++i) {
            if (at(i) != first) continue;
            if (second == 0) return i + 1;
            if (at(i + 1) == second) return i + 2;
        }
        return length_;
    }

private:
    int kind_;
    const void* data_;
    Py_ssize_t length_;
};

}  // namespace

bool statement_quotes_name(nb::handle statement, nb::handle name) {
    if (!PyUnicode_Check(statement.ptr()) || !PyUnicode_Check(name.ptr())) return false;
    const TextReader text(statement.ptr());
    const TextReader wanted(name.ptr());
    if (wanted.length() == 0) return false;

    Py_ssize_t i = 0;
    while (i < text.length()) {
        const Py_UCS4 c = text.at(i);
        if (c == '-' && text.at(i + 1) == '-') {
            i = text.past(i + 2, '\n');
        } else if (c == '/' && text.at(i + 1) == '*') {
            i = text.past(i + 2, '*', '/');
        } else if (c == '{') {
            i = text.past(i + 1, '}');
        } else if (c == '\'' || c == '"') {
            // The literal's content is compared with the name as it is read.
            Py_ssize_t matched = 0;
            bool same = true;
            bool closed = false;
            for (++i; i < text.length();) {
                if (text.at(i) == c) {
                    if (text.at(i + 1) != c) {
                        ++i;
                        closed = true;
                        break;
                    }
                    ++i;  // a doubled quote: one quote of the content
                }
                same = same && matched < wanted.length() && wanted.at(matched) == text.at(i);
                ++matched;
                ++i;
            }
            if (closed && same && matched == wanted.length()) return true;
        } else {
            ++i;
        }
    }
    return false;
}

}  // namespace nivradb
