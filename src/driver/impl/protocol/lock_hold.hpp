// Holds a connection's re-entrant request lock (a threading.RLock) for a scope. Every
// exchange takes it, so its methods are called by names kept once.
#pragma once

#include "impl/common.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// A thread that waits for the lock lets others run: RLock.acquire releases the interpreter
// lock while it blocks. The lock is released on every way out of the scope, an exception
// passing through included.
class LockHold {
public:
    explicit LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
        static const InternedName kAcquire("acquire");
        PyObject* self = lock_.ptr();
        PyObject* result = PyObject_VectorcallMethod(kAcquire.ptr(), &self, 1, nullptr);
        if (!result) throw nb::python_error();
        Py_DECREF(result);
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold() {
        // An exception may be on its way out: keep it while the lock is released.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        static const InternedName kRelease("release");
        PyObject* self = lock_.ptr();
        PyObject* result = PyObject_VectorcallMethod(kRelease.ptr(), &self, 1, nullptr);
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
        PyErr_Restore(type, value, traceback);
    }

private:
    nb::object lock_;
};

}  // namespace nivradb
