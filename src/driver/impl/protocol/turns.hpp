// Who may use a connection, and when: the turns on a session.
//
// A connection is one stream of requests and replies. Two kinds of caller could break it:
//
// - Code on the thread that is already inside an operation (a type handler, a converter,
//   a row factory, a value's own methods, a trace handler, a destructor the collector
//   runs) that starts another operation of the same connection. It would replace or free
//   what the outer operation works on. It is refused before anything is touched:
//   CursorUse (ERR_CURSOR_IN_USE for the same cursor, from any thread) and ConnectionUse
//   (ERR_CONNECTION_IN_USE for the connection's other operations on this thread), and,
//   inside an exchange, WireTurn (ERR_CONNECTION_IN_USE once the request is being written).
// - Another thread. It takes its turn on the session's RequestLock, exchange by exchange
//   (LockHold); a close from another thread interrupts the holder and waits a bounded time
//   for it (CloseTurn).
//
// A thread that waits for its turn lets the interpreter run meanwhile and never takes the
// interpreter lock back once the program is exiting (GilRelease, impl/process_watch.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "impl/common.hpp"
#include "impl/utils.hpp"

namespace nivradb {

class Protocol;
class Transport;

// ---- Across threads ----

// A session's request lock. Every exchange holds it, so that the requests and replies of
// threads sharing a connection do not interleave; it is re-entrant, so that a reply
// handler's nested exchange on the same thread enters again.
//
// The lock knows its owner thread and how deeply it holds it: whether a thread holds it,
// or any thread does, is answered at once. A thread that waits for it lets the interpreter
// run meanwhile (and stays there, not holding it, if the program exits); signal handlers
// run while it waits, and one that raises ends the wait with its error.
class RequestLock {
public:
    RequestLock() = default;
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

    // Takes the lock, waiting as long as another thread holds it.
    void acquire();
    // Takes the lock if no other thread holds it, without waiting.
    bool try_acquire() noexcept;
    // Takes the lock, waiting at most `seconds` for another thread to let it go; false
    // when the time ran out.
    bool acquire_within(double seconds);
    // Lets go of one level of the calling thread's hold.
    void release() noexcept;

    bool held_by_this_thread() const noexcept;

private:
    // Takes the lock for `me` when it is free or already `me`'s; the mutex is held.
    bool take_if_free(unsigned long me) noexcept;
    // Waits until the deadline (none: for ever) for the lock, without the interpreter lock.
    bool wait_for_turn(const double* seconds);

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    unsigned long owner_ = 0;  // thread ident of the holder; 0: free
    int depth_ = 0;
};

// Holds a request lock for a scope, released on every way out, an exception passing
// through included.
class LockHold {
public:
    explicit LockHold(RequestLock& lock) : lock_(lock) { lock_.acquire(); }
    ~LockHold() { lock_.release(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    RequestLock& lock_;
};

// A close's turn on a session. When another thread's exchange holds the lock, that
// exchange is interrupted (its socket is shut down, so that its wait ends and it fails)
// and waited for at most `bound` seconds.
class CloseTurn {
public:
    // `lock`: the session's (none: nothing to wait for); `session`: the Protocol to
    // interrupt, or null.
    CloseTurn(std::shared_ptr<RequestLock> lock, Protocol* session, double bound);
    ~CloseTurn() {
        if (held_) lock_->release();
    }
    CloseTurn(const CloseTurn&) = delete;
    CloseTurn& operator=(const CloseTurn&) = delete;

    // Whether the close holds the turn (always, for a session without a lock).
    bool held() const noexcept { return held_ || !lock_; }
    // Whether another thread's exchange was cut for it.
    bool interrupted() const noexcept { return interrupted_; }

private:
    std::shared_ptr<RequestLock> lock_;  // kept: the connection may drop it meanwhile
    bool held_ = false;
    bool interrupted_ = false;
};

#if defined(NIVRADB_TESTING)
// Tests only, and only in a build with the test-only module (a release build's lock has
// no such hook): called with the interpreter lock before a thread that does not hold
// `lock` takes it (waiting, when another thread holds it), so that a test can act at that
// moment.
using TurnObserver = void (*)(RequestLock& lock);
void set_turn_observer(TurnObserver observer) noexcept;
#endif

// ---- Inside an exchange ----

// Where a session's exchange stands on the wire: the Protocol keeps one.
struct WireState {
    bool on_wire = false;         // writing its request or reading its reply
    std::uint64_t baseline = 0;   // the bytes sent before its request began
};

// An exchange's turn on the wire, from the start of its request to the end of its reply.
// An exchange nested in it before it wrote anything (a temporary large object made while
// its values are typed) leaves the buffers empty: it hands the turn back with the bytes it
// sent counted as none of the outer request's.
class WireTurn {
public:
    WireTurn(WireState& state, const Transport& wire);
    // The request is sent and the reply read: its handling may nest exchanges.
    void end() noexcept;
    ~WireTurn() { end(); }
    WireTurn(const WireTurn&) = delete;
    WireTurn& operator=(const WireTurn&) = delete;

    // Refuses an exchange that code run by this thread's exchange starts once that one has
    // written or sent part of its request (it would reset the buffers under it): the
    // InterfaceError ERR_CONNECTION_IN_USE. `unsent`: the bytes in the send buffer. Called
    // with the request lock held, so only this thread's own exchange can be on the wire.
    static void refuse_nested(const WireState& state, std::uint64_t unsent,
                              const Transport& wire);

private:
    WireState& state_;
    const Transport& wire_;
    WireState outer_;
    bool ended_ = false;
};

// ---- On the calling thread ----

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
// Other threads are not refused here: they take their turns on the request lock.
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

// Marks the calling thread as the one inside an operation of a cursor, and inside an
// operation of its connection (ConnectionUse), while the guard lives.
//
// An operation may wait for the server with the interpreter lock released, or run
// application code (converters, type handlers, row factories, a value's own methods) that
// lets other threads run or calls back into the driver. Either would change the cursor's
// statement, variables and row buffer under the operation. So a second operation of the
// cursor gets the package's InterfaceError ERR_CURSOR_IN_USE, from another thread as from
// the code the operation called; an operation of another cursor of the same connection
// started from that code gets ERR_CONNECTION_IN_USE. Either is refused before anything is
// touched.
//
// In a forked child every operation gets ERR_OPENED_IN_OTHER_PROCESS first: the cursor's
// session, its request lock and any operation under way at the fork are the parent's.
//
// The cursor (a CyCursor, a layer above) is taken by what the guard needs of it: its
// check_own_process(), its connection object conn_impl and its operation depth user_depth.
class CursorUse {
public:
    template <typename Cursor>
    explicit CursorUse(Cursor& cursor) : depth_(cursor.user_depth) {
        cursor.check_own_process();
        if (depth_ > 0) raise_error("ERR_CURSOR_IN_USE");
        connection_.emplace(cursor.conn_impl);
        depth_ = 1;
    }
    ~CursorUse() { depth_ = 0; }
    CursorUse(const CursorUse&) = delete;
    CursorUse& operator=(const CursorUse&) = delete;

private:
    int& depth_;
    std::optional<ConnectionUse> connection_;
};

}  // namespace nivradb
