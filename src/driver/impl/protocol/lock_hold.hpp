// A connection's request lock and its holders. Every exchange holds the lock, so that the
// requests and replies of threads sharing a connection do not interleave; it is
// re-entrant, so that a reply handler's nested exchange on the same thread enters again.
#pragma once

#include <condition_variable>
#include <mutex>

#include "impl/common.hpp"

namespace nivradb {

// The lock knows its owner thread and how deeply it holds it: whether a thread holds it,
// or any thread does, is answered at once. A thread that waits for it lets the interpreter
// run meanwhile (and stays there if the program exits: impl/wire/process_watch.hpp); signal
// handlers run while it waits.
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

    // Tests only: called by acquire with the interpreter lock before a thread that does not
    // hold the lock takes it (waiting, when another thread holds it), so that a test can
    // act at that moment.
    nb::object before_turn = nb::none();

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

}  // namespace nivradb
