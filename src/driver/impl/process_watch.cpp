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

#include "impl/common.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Shared by every thread; kept in static storage without a destructor run, since threads
// may still wait on it while the process ends.
struct ExitWatch {
    std::mutex mutex;
    std::condition_variable retaken;
    // Set under the mutex; read without it by a call that the exit does not wait for,
    // which then looks again under the mutex.
    std::atomic<bool> exiting{false};
    unsigned long exit_thread = 0;  // the thread that runs the exit, which goes on as it is
    int retaking = 0;  // threads between the test of `exiting` and holding the lock again
    int foreign = 0;   // threads inside a call of the TLS library (ExitWait::short_while)
    // The threads that stay where they are until the process ends. Beyond kParkedSlots
    // of them, every thread counts as parked: a thread that waits for a parked one's turn
    // gives up at once rather than wait for ever, whoever the holder is.
    static constexpr std::size_t kParkedSlots = 256;
    std::array<unsigned long, kParkedSlots> parked{};
    std::size_t parked_count = 0;
    bool parked_overflow = false;
};

// How long the exit waits for calls into the TLS library: they return at once unless the
// peer stalls part-way through a TLS record or a handshake.
constexpr auto kForeignCallGrace = std::chrono::seconds(1);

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

// The atexit callback: from now on no thread of the driver takes the interpreter lock
// back; those already on their way get it first, while this thread lets it go. Threads
// still inside the driver hold its objects for good: a leak check asked for is not
// reported then. Nor in a forked child, where the parent's other threads left their
// objects behind with no thread to let them go (the leak checks run in the process that
// imported the driver).
void on_exit() {
    ExitWatch& w = watch();
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        w.exiting.store(true, std::memory_order_release);
        w.exit_thread = PyThread_get_thread_ident();
    }
    PyThreadState* self = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> guard(w.mutex);
        w.retaken.wait(guard, [&w] { return w.retaking == 0; });
        w.retaken.wait_for(guard, kForeignCallGrace, [&w] { return w.foreign == 0; });
    }
    PyEval_RestoreThread(self);
    if (!leak_report_asked) return;
    // The exit's own thread goes on as it is: its calls need no guard.
    nb::object active_count = nb::module_::import_("threading").attr("active_count");
    if (process_generation() > 0 || nb::cast<int>(active_count()) > 1) nb::set_leak_warnings(false);
}

}  // namespace

bool parked_by_exit(unsigned long thread) noexcept {
    ExitWatch& w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    const auto end = w.parked.begin() + static_cast<std::ptrdiff_t>(w.parked_count);
    return w.parked_overflow || std::find(w.parked.begin(), end, thread) != end;
}

bool driver_exit_callback_ran() noexcept {
    return watch().exiting.load(std::memory_order_acquire);
}

void set_leak_report(bool on) noexcept {
    leak_report_asked = on;
    nb::set_leak_warnings(on);
}

void GilRelease::retake_gil(PyThreadState* thread) noexcept {
    ExitWatch& w = watch();
    bool exiting;
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        exiting = w.exiting.load(std::memory_order_relaxed) &&
                  w.exit_thread != PyThread_get_thread_ident();
        if (!exiting) ++w.retaking;
    }
    // Waited for outside the guard: the exit callback takes it to look at `retaking`.
    if (exiting) wait_for_the_process_to_end();
    PyEval_RestoreThread(thread);
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        --w.retaking;
    }
    w.retaken.notify_all();
}

namespace {

// The scope of one call into Python code.
// - Counts a call that the exit waits for (ExitWait::short_while). Once the program is
//   exiting, the thread stays here instead of starting any call. A call the exit does not
//   wait for reads one atomic flag until then.
// - Stops the interpreter's end of the thread. A call of the C API raises no C++
//   exception: what unwinds out of one is the interpreter ending this thread
//   (pthread_exit's forced unwind) as it took its lock back after the exit began. The
//   unwind runs this scope's destructor first of the driver's frames, which keeps the
//   thread there until the process ends: it holds no lock, and the process is ending.
//   Stopped by a destructor, not a `catch (...)`: the driver may call Python code while it
//   handles another exception (an error raised from the handler of the one it names), and
//   a catch of the forced unwind there ends the process.
class ForeignCall {
public:
    explicit ForeignCall(ExitWait exit_wait) noexcept
        : counted_(exit_wait == ExitWait::short_while) {
        ExitWatch& w = watch();
        if (!counted_ && !w.exiting.load(std::memory_order_acquire)) return;
        bool exiting;
        {
            const std::lock_guard<std::mutex> guard(w.mutex);
            exiting = w.exiting.load(std::memory_order_relaxed) &&
                      w.exit_thread != PyThread_get_thread_ident();
            if (!exiting && counted_) ++w.foreign;
        }
        if (exiting) {
            PyEval_SaveThread();
            wait_for_the_process_to_end();
        }
    }
    ~ForeignCall() {
        if (!returned_ && (driver_exit_callback_ran() || interpreter_finalizing()))
            wait_for_the_process_to_end();
        if (!counted_) return;
        ExitWatch& w = watch();
        {
            const std::lock_guard<std::mutex> guard(w.mutex);
            --w.foreign;
        }
        w.retaken.notify_all();
    }
    ForeignCall(const ForeignCall&) = delete;
    ForeignCall& operator=(const ForeignCall&) = delete;

    // The call came back (with its result or an error set).
    void returned() noexcept { returned_ = true; }

private:
    bool counted_;
    bool returned_ = false;
};

// Runs `call` (a call of the C API, which returns a new reference or null with the error
// set) in the scope of a ForeignCall.
template <typename Call>
nb::object run_foreign(ExitWait exit_wait, Call call) {
    PyObject* result = nullptr;
    {
        ForeignCall scope(exit_wait);
        result = call();
        scope.returned();
    }
    return checked(result);
}

// Not noexcept itself: the interpreter's end of the thread unwinds to the scope here,
// which stops it, and never reaches the noexcept callers.
void write_unraisable(nb::python_error& error, PyObject* context) {
    ForeignCall scope(ExitWait::none);
    error.restore();
    PyErr_WriteUnraisable(context);
    scope.returned();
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
    if (const int err = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child); err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

}  // namespace nivradb
