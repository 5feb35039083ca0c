// One operation at a time per connection on each thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <vector>

#include "impl/common.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// Marks the calling thread as inside an operation of a connection (an operation of one of
// its cursors, or its own commit, rollback, ping or close) while the guard lives.
//
// An operation calls application code with its structures live: converters, type handlers
// and row factories while values are bound or rows stored, a value's own methods, the
// trace's logging handlers, and any destructor that a dropped reference runs. Such code
// that starts another operation of the same connection on the same thread (execute or fetch
// on a cursor, a commit, a close) would replace or free what the outer operation is working
// on. It gets the package's InterfaceError ERR_CONNECTION_IN_USE instead, before anything
// is touched; what the application legitimately does there (making a variable, reading
// the description, reading a large object) goes through no guard and keeps working.
//
// Other threads are not refused here: they take their turns on the connection's request
// lock, exchange by exchange.
class ConnectionUse {
public:
    // `conn_impl`: the CyConnection object, or None (nothing to mark).
    explicit ConnectionUse(nb::handle conn_impl) {
        if (conn_impl.is_none()) return;
        if (in_operation(conn_impl)) raise_error("ERR_CONNECTION_IN_USE");
        active().push_back(conn_impl.ptr());
        conn_ = nb::borrow(conn_impl);
        guards_alive_.fetch_add(1, std::memory_order_relaxed);
    }
    ~ConnectionUse() {
        if (!conn_.is_valid()) return;
        guards_alive_.fetch_sub(1, std::memory_order_relaxed);
        std::vector<PyObject*>& list = active();
        const auto last = std::find(list.rbegin(), list.rend(), conn_.ptr());
        if (last != list.rend()) list.erase(std::next(last).base());
    }
    ConnectionUse(const ConnectionUse&) = delete;
    ConnectionUse& operator=(const ConnectionUse&) = delete;

    // True while the calling thread is inside an operation of `conn_impl`.
    static bool in_operation(nb::handle conn_impl) noexcept {
        const std::vector<PyObject*>& list = active();
        return std::find(list.begin(), list.end(), conn_impl.ptr()) != list.end();
    }
    // True while the calling thread is inside an operation of any connection. Asked for
    // every row an iteration hands out: while no thread of the process is inside an
    // operation, the count of guards alive answers without the thread's own list. A
    // thread always sees its own guards in the count, so relaxed reads suffice.
    static bool in_any_operation() noexcept {
        return guards_alive_.load(std::memory_order_relaxed) != 0 && !active().empty();
    }

private:
    // The connections whose operations the calling thread is inside. Each entry is held by
    // its guard, so an address here never names a freed object.
    static std::vector<PyObject*>& active() noexcept {
        static thread_local std::vector<PyObject*> list;
        return list;
    }

    // The guards alive in the process, on every thread.
    static inline std::atomic<std::size_t> guards_alive_{0};

    nb::object conn_;  // the connection marked, or unset
};

}  // namespace nivradb
