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

inline nb::object checked(PyObject* obj) {
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

}  // namespace
}  // namespace nivradb
