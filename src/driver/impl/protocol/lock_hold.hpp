// Holds a connection's re-entrant request lock (a threading.RLock) for a scope.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// A thread that waits for the lock lets others run: RLock.acquire releases the interpreter
// lock while it blocks. The lock is released on every way out of the scope, an exception
// passing through included.
class LockHold {
public:
    explicit LockHold(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold() {
        // An exception may be on its way out: keep it while the lock is released.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* result = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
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
