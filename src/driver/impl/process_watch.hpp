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
// and calls into Python code, which may let go of it anywhere (call_foreign).
//
// Forks: every fork bumps a process generation. A connection keeps the generation it was
// made in; in a forked child it is another process's and must not be used.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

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

// Whether the exit waits for a call into Python code that is under way. Every call states
// its own: there is no default.
// - short_while: the call runs the TLS library's code (a handshake, a TLS send or
//   receive), which nearly always returns at once: a thread still inside that library as
//   the process ends crashes it, so the exit waits up to a second for such calls.
// - none: every other call: the socket module's own calls, a file's read, logging, the
//   package's own Python code, the application's callbacks; such a call may take long and
//   is no reason to hold the exit.
enum class ExitWait { short_while, none };

// The one way the driver calls Python code: the package's modules (errors, messages), the
// standard library's (socket, ssl, logging, a file's read) and the application's (type
// handlers, converters, row factories). Any Python code lets go of the interpreter lock now
// and then, and so may be where the exit finds a thread; these keep such a call from the
// interpreter at exit:
// - A thread that would start one once the program is exiting stays where it is until
//   the process ends.
// - A call that comes back once the interpreter finalises is ended by the interpreter
//   with a forced unwind. It stops here, where no frame of the driver has run a
//   destructor yet (those need the interpreter lock, which the thread does not have), and
//   the thread stays where it is until the process ends.
// Before the exit, a call costs one atomic read more than the C API's own.
// The result, or the Python error raised (nb::python_error).
// tests/test_core_sources.py finds a call into Python made any other way. Not covered:
// Python code that the interpreter runs on its own inside a call of the C API (a value's
// __str__ or __len__, a property, a finaliser that the collector runs).

// `callable(*args, **kwargs)`; `args` a tuple, `kwargs` a dict or null.
nb::object call_foreign(nb::handle callable, nb::handle args, nb::handle kwargs,
                        ExitWait exit_wait);
// `callable()`.
nb::object call_foreign(nb::handle callable, ExitWait exit_wait);
// `obj.name()`; `name` a str.
nb::object call_foreign_method(nb::handle obj, nb::handle name, ExitWait exit_wait);
// `obj.name()`, the name given as text.
nb::object call_foreign_method(nb::handle obj, const char* name, ExitWait exit_wait);
// `import name`: importing runs the module's code the first time.
nb::object import_foreign(const char* name, ExitWait exit_wait);

namespace detail {
// `stack[0](*stack[1:n])`, or the method `name` of stack[0] with the rest as arguments.
nb::object vectorcall_foreign(PyObject* callable, PyObject* const* stack, std::size_t n,
                              ExitWait exit_wait);
nb::object vectorcall_method_foreign(PyObject* name, PyObject* const* stack, std::size_t n,
                                     ExitWait exit_wait);
}  // namespace detail

// `text` encoded, or the `size` bytes at `data` decoded, with the codec named `encoding`
// and the error handler `errors`: the lookup of a codec by its name and every codec but
// the interpreter's own C ones are Python code. The result (for encoding, whatever the
// codec gives: not always bytes), or the Python error raised.
nb::object encode_foreign(nb::handle text, const char* encoding, const char* errors);
nb::object decode_foreign(const char* data, Py_ssize_t size, const char* encoding,
                          const char* errors);
// The same with the C API's contract (a new reference, or null with the error set), for
// the places that read the error themselves; codec_encoded_or_null is PyCodec_Encode's
// (whatever the codec gives, bytes or not).
PyObject* encoded_or_null(PyObject* text, const char* encoding, const char* errors);
PyObject* codec_encoded_or_null(PyObject* text, const char* encoding, const char* errors);
PyObject* decoded_or_null(const char* data, Py_ssize_t size, const char* encoding,
                          const char* errors);

// `callable(*args)`, the arguments counted when it is compiled.
template <std::size_t N>
nb::object call_foreign(nb::handle callable, const nb::handle (&args)[N], ExitWait exit_wait) {
    std::array<PyObject*, N> stack;
    for (std::size_t i = 0; i < N; ++i) stack[i] = args[i].ptr();
    return detail::vectorcall_foreign(callable.ptr(), stack.data(), N, exit_wait);
}

// `obj.name(*args)`; `name` a str. The arguments counted when it is compiled.
template <std::size_t N>
nb::object call_foreign_method(nb::handle obj, nb::handle name, const nb::handle (&args)[N],
                               ExitWait exit_wait) {
    std::array<PyObject*, N + 1> stack;
    stack[0] = obj.ptr();
    for (std::size_t i = 0; i < N; ++i) stack[i + 1] = args[i].ptr();
    return detail::vectorcall_method_foreign(name.ptr(), stack.data(), N + 1, exit_wait);
}

// The same with the name given as text.
template <std::size_t N>
nb::object call_foreign_method(nb::handle obj, const char* name, const nb::handle (&args)[N],
                               ExitWait exit_wait) {
    const nb::str method(name);
    return call_foreign_method(obj, method, args, exit_wait);
}

// `error` handed to sys.unraisablehook with `context` (consumed, as nanobind's
// discard_as_unraisable does): the hook may be the application's Python code, and the
// default one writes to sys.stderr, which lets go of the interpreter lock.
void report_unraisable(nb::python_error& error, nb::handle context) noexcept;
void report_unraisable(nb::python_error& error, const char* context) noexcept;

// `callable(keyword=value)`: a call with one keyword argument.
nb::object call_with_keyword(nb::handle callable, const char* keyword, nb::handle value);

// True once the driver's atexit callback has run: the program is exiting, and from then on
// no thread of the driver takes the interpreter lock back or starts a call into Python
// code. It comes before interpreter_finalizing() (impl/utils.hpp): the atexit callbacks
// run while the interpreter is still whole.
bool driver_exit_callback_ran() noexcept;

// Whether `thread` (a thread ident) stays where it is until the process ends: it came back
// from a wait, or was about to call another module, after the program began to exit. It
// holds whatever it held for good. (Past a few hundred parked threads, any thread is
// answered as parked.)
bool parked_by_exit(unsigned long thread) noexcept;

// Lets the project's own leak checks see nanobind's report of objects still alive at the
// interpreter's end; an application's program never prints it (a connection it keeps past
// the end is no fault of the driver's to report).
void set_leak_report(bool on) noexcept;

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
