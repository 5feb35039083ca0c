// Access to the interpreter's datetime C API. The API table is looked up once per source
// file that includes this header, on first use.
#pragma once

#include <Python.h>
#include <datetime.h>

#include "impl/common.hpp"

namespace nivradb {
namespace {

inline void require_datetime_api() {
    if (PyDateTimeAPI) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
}

// The integer attribute `name` of a date-like or interval-like object that is not one of
// the interpreter's own types (those are read through the C API).
inline long long int_attr(nb::handle obj, const char* name) {
    nb::object v = obj.attr(name);
    const long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

}  // namespace
}  // namespace nivradb
