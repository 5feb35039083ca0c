/*
 * Checks and converts the values that attribute setters receive, and supplies the property class
 * and shared deleter that define_attribute passes on. A failed check leaves a Python error set and
 * throws nb::python_error to carry it out.
 */
#include "impl/module/attributes.hpp"

#include <climits>

#include "impl/module_state.hpp"
#include "impl/utils.hpp"

namespace nivradb {

nb::handle builtin_property() {
    // Kept for the life of the process, like the classes whose attributes it makes.
    static const nb::handle property =
        nb::object(nb::module_::import_("builtins").attr("property")).release();
    return property;
}

bool truth_of(nb::handle value) {
    // The result is -1 when the value's own truth test raises, so the error must be caught before
    // the cast to bool.
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

nb::object text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        raise_expected_type(value, "unicode");
    return nb::borrow(value);
}

nb::object bytes_or_none(nb::handle value) {
    if (!value.is_none() && !PyBytes_CheckExact(value.ptr())) raise_expected_type(value, "bytes");
    return nb::borrow(value);
}

std::int32_t to_int32(nb::handle value) {
    const long v = PyLong_AsLong(value.ptr());
    // -1 is also a valid value, so only a pending error marks failure.
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        }
        throw nb::python_error();
    }
    // Where long has 64 bits, 2147483648 converts without error and is refused only here; a 32-bit
    // long overflows above instead, with the same message.
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw nb::python_error();
    }
    return static_cast<std::int32_t>(v);
}

void refuse_delete(nb::handle) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    throw nb::python_error();
}

nb::handle refuse_delete_function() {
    ModuleState& st = state();
    // None marks the function as not yet made.
    if (st.refuse_delete_function.is_none())
        st.refuse_delete_function = nb::cpp_function(&refuse_delete, nb::arg("self"));
    return st.refuse_delete_function;
}

}  // namespace nivradb
