// What the driver watches of its process: the interpreter's exit and forks.
//
// The exit, and the one moment that holds a thread there.
// - The program's end runs in two phases. First the interpreter runs the atexit functions
//   (logging's, the application's, the driver's own) and whatever finalisers run meanwhile,
//   with the interpreter whole and every daemon thread running as before. Then it
//   finalises (interpreter_finalizing() below): from that moment on, CPython 3.10 to 3.13
//   end every other thread that takes the interpreter lock back, with pthread_exit inside
//   its take of the lock (take_gil, at its start and after its wait). pthread_exit
//   unwinds the thread's stack by force, and that unwind cannot pass the C++ frames of the
//   driver (a noexcept destructor, the binding layer's catch of every exception,
//   destructors that need the interpreter lock the thread does not have): the process
//   would abort or crash.
// - So a thread of the driver is held ("parked": it waits for the process to end, holding
//   what it held) at that moment and at no other: where it would take the interpreter lock
//   back once finalisation has begun. Never earlier: an atexit function or a finaliser
//   may wait for a lock, a queue or a result that a daemon thread inside the driver holds,
//   and that thread must finish its call and let go, as it would without the driver.
// - The driver lets go of the interpreter lock in two ways only, and both hold the thread
//   the same way: its own waits (GilRelease) and calls into Python code, which may let go
//   of it anywhere (call_foreign and its kin). Each takes the lock back, or makes the call,
//   inside a scope whose destructor parks the thread when the interpreter's unwind reaches
//   it: the unwind starts in take_gil and stops in the innermost frame of the driver,
//   before any other frame of the driver has run a destructor. A wait also looks first
//   (one atomic read) and parks without trying once finalisation has begun; the scope
//   closes the race between that look and the take of the lock. The thread that finalises
//   goes on as it is (the interpreter lets it take the lock).
// - The rule for a new call into Python code: every C API entry point that can run Python
//   code (a call, an import, a warning or an unraisable report, an isinstance or
//   issubclass test against a class whose metaclass answers in Python, an encode or decode
//   with a codec looked up by name, an attribute set whose setter may be Python code) goes
//   through the helpers below; a new wait that lets go of the interpreter lock is a
//   GilRelease. tests/test_core_sources.py enforces it: every C API entry point that can
//   run Python code goes through the helpers, found in the sources by the entry points'
//   names (and the ways around them: `__builtins__`, a C function taken out of a
//   descriptor, an attribute set through the C API) and in the object files by nanobind's
//   call helper; the few places allowed to call directly are named there with the reason.
// - A close or another operation that the finalising thread runs (a finaliser, a
//   connection dropped with the modules) on a connection whose turn another thread holds
//   never waits without end: that thread is parked, or will be at the end of its wait, and
//   never lets go. A close cuts the wait and goes on without the turn once the holder is
//   parked (parked_by_exit); anything else raises the InterfaceError
//   ERR_CONNECTION_HELD_AT_EXIT at once (impl/protocol/turns.hpp).
// - A call into the TLS library (ExitWait::short_while) that is still under way when the
//   interpreter has finalised is waited for up to five seconds before the process ends: a
//   thread still inside that library as the C library runs its own exit crashes it.
// - Not covered: Python code that the interpreter runs on its own inside a call of the C
//   API (a value's __str__ or __len__, a property, a finaliser that the collector runs).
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

// True once the interpreter finalises (sys.is_finalizing()): after every atexit function
// ran, while it clears the modules. From then on the interpreter ends any other thread
// that takes its lock back, and the driver parks such a thread instead.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Lets go of the interpreter lock for its scope. Taking it back at the end never unwinds
// into the caller: once the interpreter finalises, the thread waits there for the process
// to end (unless it is the thread that finalises).
class GilRelease {
public:
    GilRelease() noexcept : thread_(PyEval_SaveThread()) {}
    ~GilRelease() { retake_gil(thread_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

    // Takes the interpreter lock back for `thread`, or never returns once the interpreter
    // finalises. Not noexcept: the interpreter's end of the thread unwinds into it and is
    // stopped there, before it reaches the noexcept destructor above.
    static void retake_gil(PyThreadState* thread);

private:
    PyThreadState* thread_;
};

// Whether the exit waits for a call into Python code that is under way. Every call states
// its own: there is no default.
// - short_while: the call runs the TLS library's code (a handshake, a TLS send or
//   receive), which nearly always returns at once: a thread still inside that library as
//   the process ends crashes it, so the exit waits up to five seconds for such calls.
// - none: every other call: the socket module's own calls, a file's read, logging, the
//   package's own Python code, the application's callbacks; such a call may take long and
//   is no reason to hold the exit.
enum class ExitWait { short_while, none };

// The one way the driver calls Python code: the package's modules (errors, messages), the
// standard library's (socket, ssl, logging, a file's read) and the application's (type
// handlers, converters, row factories). Any Python code lets go of the interpreter lock now
// and then, and so may be where the interpreter's end of a thread finds it: the call runs
// in a scope that stops that unwind and parks the thread (see the top of this file). A
// call made by the thread that finalises, or before finalisation, runs as it is.
// A call with ExitWait::none costs a flag on the stack more than the C API's own; one with
// ExitWait::short_while takes the watch's mutex before and after the call, to count it.
// The result, or the Python error raised (nb::python_error).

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
// The built-in function or class `name` (len, list, ...), read from the builtins module;
// calls of it go through call_foreign like any.
nb::object builtin(const char* name);
// `operator.index(value)`: the integer of a value that is no int, whose class's __index__
// may be Python code. A TypeError where the class has none.
nb::object index_foreign(nb::handle value);
// `obj.name = value`: a class's property setter or __setattr__ may be Python code (the TLS
// module's context options are).
void set_attr_foreign(nb::handle obj, const char* name, nb::handle value, ExitWait exit_wait);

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

// Whether `thread` (a thread ident) stays where it is until the process ends: it came back
// from a wait, or from a call into Python code, after the interpreter began to finalise.
// It holds whatever it held for good. (Past a few hundred parked threads, any thread is
// answered as parked.)
bool parked_by_exit(unsigned long thread) noexcept;

#if defined(NIVRADB_TESTING)
// Tests only, and only in a build with the test-only module: from now on, every thread but
// the calling one that takes the interpreter lock back after a wait of the driver, having
// found that the interpreter does not finalise, waits before the take until it does. The
// window between the look and the take, held open.
void hold_retakes_until_finalising() noexcept;
// Tests only: the threads that wait so now.
int retakes_held() noexcept;
#endif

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

// Registers the exit callbacks (the atexit module's, and the interpreter's own after
// finalisation) and the fork handler (once, at import).
void watch_process();

}  // namespace nivradb
