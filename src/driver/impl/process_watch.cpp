#include "impl/process_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "impl/common.hpp"

namespace nivradb {

namespace {

// Shared by every thread; kept in static storage without a destructor run, since threads
// may still wait on it while the process ends.
struct ExitWatch {
    std::mutex mutex;
    std::condition_variable foreign_left;
    // The thread that runs the atexit functions and then finalises: it goes on as it is.
    // 0 until the driver's atexit callback ran.
    std::atomic<unsigned long> exit_thread{0};
    int foreign = 0;  // threads inside a call of the TLS library (ExitWait::short_while)
    // The threads that stay where they are until the process ends. Beyond kParkedSlots
    // of them, every thread counts as parked: a thread that waits for a parked one's turn
    // gives up at once rather than wait for ever, whoever the holder is.
    static constexpr std::size_t kParkedSlots = 256;
    std::array<unsigned long, kParkedSlots> parked{};
    std::size_t parked_count = 0;
    bool parked_overflow = false;
};

// How long the end of the process waits for calls into the TLS library: they return at
// once unless the peer stalls part-way through a TLS record or a handshake, or the machine
// is so loaded that loading the system's trusted certificates into a new context takes
// seconds. The wait ends as soon as the last such call has left; a thread still inside the
// library when the process's exit tears the library down would crash the process.
constexpr auto kForeignCallGrace = std::chrono::seconds(5);

// The watch lives in a static buffer and is made again in a forked child, without
// allocating (the child of a threaded process may not): another thread of the parent may
// have held the mutex at the fork, and nothing in the child would ever release it.
alignas(ExitWatch) std::byte watch_storage[sizeof(ExitWatch)];
ExitWatch* current_watch = std::construct_at(reinterpret_cast<ExitWatch*>(watch_storage));

ExitWatch& watch() noexcept {
    return *current_watch;
}

void after_fork_in_child() noexcept {
    current_watch = std::construct_at(reinterpret_cast<ExitWatch*>(watch_storage));
    process_generation_count.fetch_add(1, std::memory_order_relaxed);
}

// Whether nanobind reports the objects still alive at the interpreter's end: only for the
// project's own leak checks (set_leak_report).
bool leak_report_asked = false;

[[noreturn]] void wait_for_the_process_to_end() noexcept {
    ExitWatch& w = watch();
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        if (w.parked_count < ExitWatch::kParkedSlots)
            w.parked[w.parked_count++] = PyThread_get_thread_ident();
        else
            w.parked_overflow = true;
    }
    for (;;) ::pause();
}

// Whether the calling thread, which does not hold the interpreter lock, would be ended by
// the interpreter as it takes the lock back: the interpreter finalises, and on another
// thread. While the finalising thread is not known yet (the driver's atexit callback did
// not run), the interpreter's own test decides, and the unwind is stopped (UnwindStop).
bool ended_if_it_retakes() noexcept {
    if (!interpreter_finalizing()) return false;
    const unsigned long exit_thread = watch().exit_thread.load(std::memory_order_acquire);
    return exit_thread != 0 && exit_thread != PyThread_get_thread_ident();
}

// A call of the TLS library under way: counted, so that the end of the process waits a
// short while for it.
void count_foreign_call(int step) noexcept {
    ExitWatch& w = watch();
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        w.foreign += step;
    }
    if (step < 0) w.foreign_left.notify_all();
}

// The scope of a call of the C API that may be where the interpreter ends the thread: a
// take of the interpreter lock, or a call into Python code. A call of the C API raises no
// C++ exception: what unwinds out of one is the interpreter ending this thread
// (pthread_exit's forced unwind) as it took its lock back once finalisation had begun.
// The unwind runs this scope's destructor first of the driver's frames, which keeps the
// thread there until the process ends: it holds no lock, and the process is ending.
// Stopped by a destructor, not a `catch (...)`: the driver may call Python code while it
// handles another exception (an error raised from the handler of the one it names), and a
// catch of the forced unwind there ends the process.
class UnwindStop {
public:
    // `counted`: the call runs the TLS library's code (ExitWait::short_while).
    explicit UnwindStop(bool counted) noexcept : counted_(counted) {
        if (counted_) count_foreign_call(+1);
    }
    ~UnwindStop() {
        if (counted_) count_foreign_call(-1);
        if (!passed_ && interpreter_finalizing()) wait_for_the_process_to_end();
    }
    UnwindStop(const UnwindStop&) = delete;
    UnwindStop& operator=(const UnwindStop&) = delete;

    // The call came back (with its result, or an error set).
    void passed() noexcept { passed_ = true; }

private:
    bool counted_;
    bool passed_ = false;
};

// The driver's atexit callback, run on the thread that goes on to finalise: it notes that
// thread, the one that takes the interpreter lock back as it is from then on. Threads
// still inside the driver at the interpreter's end hold its objects for good: a leak check
// asked for is not reported then. Nor in a forked child, where the parent's other threads
// left their objects behind with no thread to let them go (the leak checks run in the
// process that imported the driver).
void on_exit() {
    watch().exit_thread.store(PyThread_get_thread_ident(), std::memory_order_release);
    if (!leak_report_asked) return;
    // The exit's own thread goes on as it is: its calls need no guard.
    nb::object active_count = nb::module_::import_("threading").attr("active_count");
    if (process_generation() > 0 || nb::cast<int>(active_count()) > 1) nb::set_leak_warnings(false);
}

// Run by the interpreter at the end of its finalisation, without its lock: waits a short
// while for calls into the TLS library still under way, before the C library's exit.
void after_finalisation() noexcept {
    ExitWatch& w = watch();
    std::unique_lock<std::mutex> guard(w.mutex);
    w.foreign_left.wait_for(guard, kForeignCallGrace, [&w] { return w.foreign == 0; });
}

}  // namespace

bool parked_by_exit(unsigned long thread) noexcept {
    ExitWatch& w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    const auto end = w.parked.begin() + static_cast<std::ptrdiff_t>(w.parked_count);
    return w.parked_overflow || std::find(w.parked.begin(), end, thread) != end;
}

void set_leak_report(bool on) noexcept {
    leak_report_asked = on;
    nb::set_leak_warnings(on);
}

#if defined(NIVRADB_TESTING)
namespace {

std::atomic<unsigned long> retakes_held_but{0};  // the thread not held; 0: none is
std::atomic<int> retakes_waiting{0};

void wait_while_retakes_held() noexcept {
    const unsigned long but = retakes_held_but.load(std::memory_order_acquire);
    if (but == 0 || but == PyThread_get_thread_ident()) return;
    retakes_waiting.fetch_add(1);
    while (!interpreter_finalizing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    retakes_waiting.fetch_sub(1);
}

}  // namespace

void hold_retakes_until_finalising() noexcept {
    retakes_held_but.store(PyThread_get_thread_ident(), std::memory_order_release);
}

int retakes_held() noexcept {
    return retakes_waiting.load();
}
#endif

// Kept out of line: the scope's frame must be the one the unwind reaches first, not merged
// into a noexcept caller's.
[[gnu::noinline]] void GilRelease::retake_gil(PyThreadState* thread) {
    if (ended_if_it_retakes()) wait_for_the_process_to_end();
#if defined(NIVRADB_TESTING)
    wait_while_retakes_held();
#endif
    UnwindStop scope(false);
    PyEval_RestoreThread(thread);
    scope.passed();
}

namespace {

// Runs `call` (a call of the C API, which returns a new reference or null with the error
// set) in the scope of an UnwindStop.
template <typename Call>
nb::object run_foreign(ExitWait exit_wait, Call call) {
    PyObject* result = nullptr;
    {
        UnwindStop scope(exit_wait == ExitWait::short_while);
        result = call();
        scope.passed();
    }
    return checked(result);
}

// Not noexcept itself, nor merged into its callers: the interpreter's end of the thread
// unwinds to the scope here, which stops it, and never reaches the noexcept callers.
[[gnu::noinline]] void write_unraisable(nb::python_error& error, PyObject* context) {
    UnwindStop scope(false);
    error.restore();
    PyErr_WriteUnraisable(context);
    scope.passed();
}

}  // namespace

void report_unraisable(nb::python_error& error, nb::handle context) noexcept {
    write_unraisable(error, context.ptr());
}

void report_unraisable(nb::python_error& error, const char* context) noexcept {
    const nb::object text = nb::steal(PyUnicode_FromString(context));
    write_unraisable(error, text.ptr());
}

nb::object call_foreign(nb::handle callable, nb::handle args, nb::handle kwargs,
                        ExitWait exit_wait) {
    return run_foreign(exit_wait,
                       [&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
}

nb::object call_foreign(nb::handle callable, ExitWait exit_wait) {
    // An empty argument vector that still points somewhere: a callee's vectorcall may copy
    // zero arguments from it, which a null pointer makes undefined.
    PyObject* slot[1] = {nullptr};
    return run_foreign(exit_wait, [&] {
        return PyObject_Vectorcall(callable.ptr(), slot + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    });
}

nb::object call_with_keyword(nb::handle callable, const char* keyword, nb::handle value) {
    nb::dict kwargs;
    kwargs[keyword] = value;
    return call_foreign(callable, nb::tuple(), kwargs, ExitWait::none);
}

nb::object call_foreign_method(nb::handle obj, nb::handle name, ExitWait exit_wait) {
    PyObject* self = obj.ptr();
    return detail::vectorcall_method_foreign(name.ptr(), &self, 1, exit_wait);
}

nb::object call_foreign_method(nb::handle obj, const char* name, ExitWait exit_wait) {
    const nb::str method(name);
    return call_foreign_method(obj, method, exit_wait);
}

nb::object import_foreign(const char* name, ExitWait exit_wait) {
    return run_foreign(exit_wait, [&] { return PyImport_ImportModule(name); });
}

nb::object builtin(const char* name) {
    return import_foreign("builtins", ExitWait::none).attr(name);
}

nb::object index_foreign(nb::handle value) {
    return run_foreign(ExitWait::none, [&] { return PyNumber_Index(value.ptr()); });
}

void set_attr_foreign(nb::handle obj, const char* name, nb::handle value, ExitWait exit_wait) {
    run_foreign(exit_wait, [&]() -> PyObject* {
        if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

nb::object encode_foreign(nb::handle text, const char* encoding, const char* errors) {
    return run_foreign(ExitWait::none,
                       [&] { return PyUnicode_AsEncodedString(text.ptr(), encoding, errors); });
}

nb::object decode_foreign(const char* data, Py_ssize_t size, const char* encoding,
                          const char* errors) {
    return run_foreign(ExitWait::none,
                       [&] { return PyUnicode_Decode(data, size, encoding, errors); });
}

namespace {

// A result of the calls above as the C API gives one: a new reference, or null with the
// Python error set.
template <typename Call>
PyObject* or_null(Call call) {
    try {
        return call().release().ptr();
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

}  // namespace

PyObject* encoded_or_null(PyObject* text, const char* encoding, const char* errors) {
    return or_null([&] { return encode_foreign(text, encoding, errors); });
}

PyObject* codec_encoded_or_null(PyObject* text, const char* encoding, const char* errors) {
    return or_null([&] {
        return run_foreign(ExitWait::none, [&] { return PyCodec_Encode(text, encoding, errors); });
    });
}

PyObject* decoded_or_null(const char* data, Py_ssize_t size, const char* encoding,
                          const char* errors) {
    return or_null([&] { return decode_foreign(data, size, encoding, errors); });
}

namespace detail {

nb::object vectorcall_foreign(PyObject* callable, PyObject* const* stack, std::size_t n,
                              ExitWait exit_wait) {
    return run_foreign(exit_wait, [&] { return PyObject_Vectorcall(callable, stack, n, nullptr); });
}

nb::object vectorcall_method_foreign(PyObject* name, PyObject* const* stack, std::size_t n,
                                     ExitWait exit_wait) {
    return run_foreign(exit_wait,
                       [&] { return PyObject_VectorcallMethod(name, stack, n, nullptr); });
}

}  // namespace detail

void watch_process() {
    nb::set_leak_warnings(false);  // until the project's leak checks ask for the report
    // At import, on the importing thread: no thread of the driver is running yet.
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function([] { on_exit(); }, nb::name("_end_driver_waits")));
    // A full table of the interpreter's own exit functions leaves out only the short wait
    // for calls into the TLS library.
    Py_AtExit(&after_finalisation);
    if (const int err = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child); err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

}  // namespace nivradb
