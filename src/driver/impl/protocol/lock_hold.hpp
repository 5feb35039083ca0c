// Holds a connection's re-entrant request lock (a threading.RLock) for a scope. Every
// exchange takes it, so its methods are called by names kept once.
#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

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

// A lock that this thread took through one of the holders below. Each thread lists the
// locks its holders hold, so that whether the thread holds a lock is known without asking
// the lock: threading.RLock has no public test of its owner.
class HeldLock {
public:
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // True while a holder of this thread holds `lock`.
    static bool held_by_this_thread(nb::handle lock) noexcept {
        const std::vector<PyObject*>& held = held_locks();
        return std::find(held.begin(), held.end(), lock.ptr()) != held.end();
    }

protected:
    HeldLock() = default;
    ~HeldLock() {
        if (!lock_.is_valid()) return;
        std::vector<PyObject*>& held = held_locks();
        const auto last = std::find(held.rbegin(), held.rend(), lock_.ptr());
        if (last != held.rend()) held.erase(std::next(last).base());
        release_lock(lock_);
    }
    // Records `lock`, which this thread has just taken; it is released with the holder.
    void taken(nb::handle lock) {
        try {
            held_locks().push_back(lock.ptr());
        } catch (...) {
            release_lock(lock);
            throw;
        }
        lock_ = nb::borrow(lock);
    }
    bool holds() const noexcept { return lock_.is_valid(); }

private:
    static std::vector<PyObject*>& held_locks() noexcept {
        static thread_local std::vector<PyObject*> held;
        return held;
    }

    nb::object lock_;
};

// A thread that waits for the lock lets others run: RLock.acquire releases the interpreter
// lock while it blocks. The lock is released on every way out of the scope, an exception
// passing through included.
class LockHold : private HeldLock {
public:
    explicit LockHold(nb::handle lock) {
        static const InternedName kAcquire("acquire");
        PyObject* self = lock.ptr();
        PyObject* result = PyObject_VectorcallMethod(kAcquire.ptr(), &self, 1, nullptr);
        if (!result) throw nb::python_error();
        Py_DECREF(result);
        taken(lock);
    }
};

// Takes the lock for a destructor, only when no exchange is running on it. A destructor
// runs wherever the garbage collector does: inside this thread's exchange, where a
// request of its own would break into the reply being read, or while another thread's
// exchange waits for a peer that may be waiting on this thread. So it never nests and
// never waits; held() says whether it got the lock.
class LockTry : private HeldLock {
public:
    explicit LockTry(nb::handle lock) {
        if (lock.is_none() || held_by_this_thread(lock)) return;
        nb::object got = nb::steal(PyObject_CallMethod(lock.ptr(), "acquire", "O", Py_False));
        if (!got.is_valid()) throw nb::python_error();
        const int yes = PyObject_IsTrue(got.ptr());
        if (yes < 0) throw nb::python_error();
        if (yes) taken(lock);
    }
    bool held() const noexcept { return holds(); }
};

}  // namespace nivradb
