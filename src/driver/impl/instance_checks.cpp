#include "impl/instance_checks.hpp"

#include "impl/process_watch.hpp"

namespace nivradb {

namespace {

// The built-in isinstance, looked up once and kept for the life of the process.
nb::handle builtin_isinstance() {
    static PyObject* function = nullptr;
    if (!function) {
        nb::object found = builtin("isinstance");
        function = found.release().ptr();
    }
    return function;
}

}  // namespace

bool is_instance_of(nb::handle value, nb::handle cls) {
    if (!cls.is_valid() || cls.is_none()) return false;
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (reinterpret_cast<PyObject*>(type) == cls.ptr()) return true;
    if (PyType_CheckExact(cls.ptr())) {
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls.ptr()))) return true;
        // The type says no; the plain metaclass then reads the value's __class__, which
        // only a class made at run time (one written in Python, say) can have changed.
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    }
    const nb::object found = call_foreign(builtin_isinstance(), {value, cls}, ExitWait::none);
    return found.ptr() == Py_True;
}

}  // namespace nivradb
