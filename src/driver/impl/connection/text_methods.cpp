#include "impl/connection/text_methods.hpp"

#include "impl/utils.hpp"

namespace nivradb {

namespace {

PyObject* text_or_type_error(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise_expected_type(text, "str");
    return text.ptr();
}

nb::str as_str(PyObject* result) {
    return nb::steal<nb::str>(checked(result).release());
}

// The text without the whitespace before it (`left`) and after it.
nb::str strip_sides(nb::handle text, bool left) {
    PyObject* s = text_or_type_error(text);
    Py_ssize_t start = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(s);
    if (left)
        while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, end - 1))) --end;
    return as_str(PyUnicode_Substring(s, start, end));
}

}  // namespace

nb::str stripped(nb::handle text) {
    return strip_sides(text, true);
}

nb::str right_stripped(nb::handle text) {
    return strip_sides(text, false);
}

nb::str lowered(nb::handle text) {
    // The C API has no function for it (nor for its special cases, such as a final sigma):
    // the str type's own method, asked of the str that `text` holds, on the one way into
    // the interpreter's code.
    static const nb::handle lower =
        nb::object(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("lower"))
            .release();
    const nb::handle str(text_or_type_error(text));
    return nb::steal<nb::str>(call_foreign(lower, {str}, ExitWait::none).release());
}

nb::str joined(const char* separator, nb::handle items) {
    const nb::str sep(separator);
    return as_str(PyUnicode_Join(sep.ptr(), items.ptr()));
}

nb::list split_at(nb::handle text, const char* separator) {
    const nb::str sep(separator);
    return nb::steal<nb::list>(checked(PyUnicode_Split(text.ptr(), sep.ptr(), -1)).release());
}

nb::str replaced(nb::handle text, const char* old, const char* replacement) {
    const nb::str from(old);
    const nb::str to(replacement);
    return as_str(PyUnicode_Replace(text.ptr(), from.ptr(), to.ptr(), -1));
}

bool starts_with(nb::handle text, const char* prefix) {
    const nb::str head(prefix);
    const Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace nivradb
