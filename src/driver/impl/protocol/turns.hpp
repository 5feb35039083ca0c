// Who may use a connection, and when: the turns on a session.
//
// A connection is one stream of requests and replies. Two kinds of caller could break it:
//
// - Code on the thread that is already inside an operation (a type handler, a converter,
//   a row factory, a value's own methods, a trace handler, a destructor the collector
//   runs) that starts another operation of the same connection. It would replace or free
//   what the outer operation works on. It is refused before anything is touched:
//   ConnectionUse (ERR_CONNECTION_IN_USE for the connection's other operations on this
//   thread; the cursor layer's CursorUse adds ERR_CURSOR_IN_USE for the same cursor, from
//   any thread), and, inside an exchange, WireTurn (ERR_CONNECTION_IN_USE once the request
//   is being written).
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
#include <deque>
#include <iterator>
#include <mutex>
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
// run meanwhile (and stays there if the program exits); signal handlers run while it
// waits, and one that raises ends the wait with its error.
//
// Turns are handed over in the order they were asked for: the threads that wait form a
// queue, and the last level of a hold let go passes the lock straight to the first of
// them, which owns it before it even runs again. The thread that let go, which still holds
// the interpreter lock, finds the lock taken if it asks again at once, and queues behind
// the others: a waiting call's time is bounded by the turns ahead of it.
class RequestLock {
public:
    RequestLock() = default;
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

    // Takes the lock, waiting as long as another thread holds it; once the interpreter
    // finalises, the InterfaceError ERR_CONNECTION_HELD_AT_EXIT at once whenever another
    // thread holds it: no other thread lets a turn go from then on.
    void acquire();
    // Takes the lock if no other thread holds it, without waiting.
    bool try_acquire() noexcept;
    // Takes the lock, waiting at most `seconds` for another thread to let it go; false
    // when the time ran out, or at once when the holder stays where it is until the
    // process ends (parked by the exit: it never lets go).
    bool acquire_within(double seconds);
    // Lets go of one level of the calling thread's hold; the last level hands the lock to
    // the first thread that waits for it.
    void release() noexcept;
    // Once the program exits: takes the lock when it was handed to waiting threads that the
    // exit parks before they run again (they hold nothing yet, and never will), waiting at
    // most `seconds` for such a thread to be parked; false at once when a thread that runs
    // holds it, and before the exit.
    bool take_from_parked_waiters(double seconds);

#if defined(NIVRADB_TESTING)
    // Tests only: whether the calling thread holds the lock.
    bool held_by_this_thread() const noexcept;
#endif

private:
    // One wait for the lock: a place in the queue. It lives on the waiting thread's stack.
    struct Waiter {
        unsigned long thread;
        std::condition_variable handed;
        bool granted = false;  // the lock was handed to this wait
    };

    // Takes the lock for `me` when it is free or already `me`'s; the mutex is held. The
    // lock is free only while nobody waits (a release hands it on).
    bool take_if_free(unsigned long me) noexcept;
    class QueuePlace;

    // Waits until the deadline (none: for ever) for the lock, without the interpreter lock.
    bool wait_for_turn(const double* seconds);
    // Once the interpreter finalises: whether the wait `self` ends at once without the
    // turn; `bounded` for a wait with a deadline (a close's). Takes the mutex.
    bool refused_at_exit(const Waiter& self, bool bounded);
    // Whether the wait `self` has the turn now, and takes it; the mutex is held.
    bool took_turn(Waiter& self) noexcept;
    // Hands the free lock to the first wait in the queue, if any; the mutex is held.
    void hand_on() noexcept;
    // Takes back a lock handed to a wait whose thread the exit parked before it ran again
    // (it never will, and holds nothing yet) and hands it on; the mutex is held.
    void pass_over_parked_waiter() noexcept;
    // Leaves the queue; the mutex is held.
    void leave(Waiter& self) noexcept;
    // Whether the thread that holds the lock is parked by the exit; the mutex is held.
    bool holder_parked() const noexcept;

    mutable std::mutex mutex_;
    unsigned long owner_ = 0;  // thread ident of the holder; 0: free
    int depth_ = 0;
    // The owner was handed the lock while it waited and has not run since.
    bool owner_not_back_ = false;
    std::deque<Waiter*> queue_;  // the waits, first asked first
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
// and waited for at most `bound` seconds, and not at all once it is parked by the exit.
class CloseTurn {
public:
    // `lock`: the session's; `session`: the Protocol to interrupt, or null.
    CloseTurn(RequestLock& lock, Protocol* session, double bound);
    ~CloseTurn() {
        if (held_) lock_.release();
    }
    CloseTurn(const CloseTurn&) = delete;
    CloseTurn& operator=(const CloseTurn&) = delete;

    // Whether the close holds the turn.
    bool held() const noexcept { return held_; }
    // Whether another thread's exchange was cut for it.
    bool interrupted() const noexcept { return interrupted_; }

private:
    RequestLock& lock_;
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
    bool on_wire = false;        // writing its request or reading its reply
    std::uint64_t baseline = 0;  // the bytes sent before its request began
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
    static void refuse_nested(const WireState& state, std::uint64_t unsent, const Transport& wire);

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
//
// The guards (this one and the cursor layer's CursorUse) are taken in one kind of place:
// at the entry of each operation that the Python layer calls, in the function bound for
// it, never inside the operations' own code, which calls its parts freely.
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
