// Holds a connection's re-entrant request lock (a threading.RLock) for a scope. Every
// exchange takes it, so its methods are called by names kept once.
#pragma once

#include "impl/common.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// Releases a lock taken by the holders below. An exception may be on its way out: it is
// kept while the lock is released, and a failing release is reported as unraisable.
inline void release_lock(nb::handle lock) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    static const InternedName kRelease("release");
    PyObject* self = lock.ptr();
    PyObject* result = PyObject_VectorcallMethod(kRelease.ptr(), &self, 1, nullptr);
    if (result) {
        Py_DECREF(result);
    } else {
        PyErr_WriteUnraisable(lock.ptr());
    }
    PyErr_Restore(type, value, traceback);
}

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
    ~LockHold() { release_lock(lock_); }

private:
    nb::object lock_;
};

// Takes the lock for a destructor, only when no exchange is running on it. A destructor
// runs wherever the garbage collector does: inside this thread's exchange, where a
// request of its own would break into the reply being read, or while another thread's
// exchange waits for a peer that may be waiting on this thread. So it never nests and
// never waits; held() says whether it got the lock.
class LockTry {
public:
    explicit LockTry(nb::handle lock) {
        if (lock.is_none()) return;
        static const InternedName kIsOwned("_is_owned");
        if (PyObject_HasAttr(lock.ptr(), kIsOwned.ptr())) {
            PyObject* self = lock.ptr();
            PyObject* owned = PyObject_VectorcallMethod(kIsOwned.ptr(), &self, 1, nullptr);
            if (!owned) throw nb::python_error();
            const int yes = PyObject_IsTrue(owned);
            Py_DECREF(owned);
            if (yes < 0) throw nb::python_error();
            if (yes) return;
        }
        nb::object got = nb::steal(PyObject_CallMethod(lock.ptr(), "acquire", "O", Py_False));
        if (!got.is_valid()) throw nb::python_error();
        const int taken = PyObject_IsTrue(got.ptr());
        if (taken < 0) throw nb::python_error();
        if (taken) lock_ = nb::borrow(lock);
    }
    LockTry(const LockTry&) = delete;
    LockTry& operator=(const LockTry&) = delete;
    ~LockTry() {
        if (lock_.is_valid()) release_lock(lock_);
    }
    bool held() const { return lock_.is_valid(); }

private:
    nb::object lock_;
};

}  // namespace nivradb
