// What the driver watches of its process: the interpreter's exit and forks.
//
// Exit: on CPython 3.10 to 3.13 a thread that takes the interpreter lock back after the
// interpreter has begun to finalise is ended with pthread_exit, whose forced unwind cannot
// pass the C++ frames of the driver (a noexcept destructor, the binding layer's catch of
// every exception, destructors that need the interpreter lock the thread does not hold):
// the process aborts or crashes. A thread of the driver that comes back from a wait once
// the program is exiting therefore never takes the lock again: it stays where it is until
// the process ends, as newer interpreters do on their own. The exit is noticed by a
// callback of the atexit module, which runs while the interpreter is still whole; it waits
// for the threads that were already taking the lock back, so that none of them reaches the
// interpreter once it finalises, and a short while for calls into the TLS library
// (ExitWait). The driver lets go of the lock in two ways only: its own waits (GilRelease)
// and calls into modules that let go of it themselves (call_foreign).
//
// Forks: every fork bumps a process generation. A connection keeps the generation it was
// made in; in a forked child it is another process's and must not be used.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "impl/common.hpp"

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

// Whether the exit waits for a call into another module that is under way.
// - short_while: the call runs the TLS library's code (a handshake, a TLS send or
//   receive), which nearly always returns at once: a thread still inside that library as
//   the process ends crashes it, so the exit waits up to a second for such calls.
// - none: the socket module's own calls, a file's read, a logging handler; a connect or a
//   read of these may take long and is no reason to hold the exit.
enum class ExitWait { short_while, none };

// Calls into code of another module that lets go of the interpreter lock on its own: the
// socket and TLS modules, a file object's read, the trace's logging handlers. Every such
// call of the driver goes through these two, which keep it from the interpreter at exit:
// - A thread that would start one once the program is exiting stays where it is until
//   the process ends.
// - A call that comes back once the interpreter finalises is ended by the interpreter
//   with a forced unwind. It stops here, where no frame of the driver has run a
//   destructor yet (those need the interpreter lock, which the thread does not have), and
//   the thread stays where it is until the process ends.
// The result, or the Python error raised (nb::python_error).
//
// `callable(*args, **kwargs)`; `args` a tuple, `kwargs` a dict or null.
nb::object call_foreign(nb::handle callable, nb::handle args, nb::handle kwargs = nb::handle(),
                        ExitWait exit_wait = ExitWait::short_while);
// `obj.name(*args)`; `name` a str.
nb::object call_foreign_method(nb::handle obj, nb::handle name,
                               std::initializer_list<nb::handle> args = {},
                               ExitWait exit_wait = ExitWait::short_while);

// Whether `thread` (a thread ident) stays where it is until the process ends: it came back
// from a wait, or was about to call another module, after the program began to exit. It
// holds whatever it held for good.
bool parked_by_exit(unsigned long thread) noexcept;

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
