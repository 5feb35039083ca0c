// What the driver watches of its process: the interpreter's exit and forks.
//
// Exit: on CPython 3.10 to 3.13 a thread that takes the interpreter lock back after the
// interpreter has begun to finalise is ended with pthread_exit, whose forced unwind cannot
// pass the C++ frames of the driver (a noexcept destructor, the binding layer's catch of
// every exception): the process aborts. A thread of the driver that comes back from a wait
// once the program is exiting therefore never takes the lock again: it stays where it is
// until the process ends, as newer interpreters do on their own. The exit is noticed by a
// callback of the atexit module, which runs while the interpreter is still whole; it waits
// for the threads that were already taking the lock back, so that none of them reaches the
// interpreter once it finalises.
//
// Forks: every fork bumps a process generation. A connection keeps the generation it was
// made in; in a forked child it is another process's and must not be used.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace nivradb {

// Lets go of the interpreter lock for its scope. Taking it back at the end never unwinds:
// once the program exits, the thread waits there for the process to end.
class GilRelease {
public:
    GilRelease() noexcept : thread_(PyEval_SaveThread()) {}
    ~GilRelease() { retake_gil(thread_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

    // Takes the interpreter lock back for `thread`, or never returns when the program is
    // exiting.
    static void retake_gil(PyThreadState* thread) noexcept;

private:
    PyThreadState* thread_;
};

// Counts a call into code that lets go of the interpreter lock on its own (the TLS
// module's send and receive, a socket's close): such a thread cannot be kept from the
// interpreter at exit as GilRelease keeps it, so the exit waits a short while for the
// calls under way instead. A thread that would start one once the program is exiting
// stays where it is until the process ends.
class ForeignWaitScope {
public:
    ForeignWaitScope() noexcept;
    ~ForeignWaitScope();
    ForeignWaitScope(const ForeignWaitScope&) = delete;
    ForeignWaitScope& operator=(const ForeignWaitScope&) = delete;
};

// The forks since the driver was imported, as this process counts them (bumped in each
// forked child).
inline std::atomic<std::uint64_t> process_generation_count{0};

// The generation of this process: 0 in the process that imported the driver, one more in
// each forked child. Inline: an iteration asks for every row it hands out.
inline std::uint64_t process_generation() noexcept {
    return process_generation_count.load(std::memory_order_relaxed);
}

// Registers the exit callback with the atexit module and the fork handler (once, at
// import).
void watch_process();

}  // namespace nivradb
