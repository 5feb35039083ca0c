#include "impl/wire/process_watch.hpp"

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
#include <stdexcept>

#include "impl/common.hpp"

namespace nivradb {

namespace {

// Shared by every thread; kept in static storage without a destructor run, since threads
// may still wait on it while the process ends.
struct ExitWatch {
    std::mutex mutex;
    std::condition_variable retaken;
    bool exiting = false;
    unsigned long exit_thread = 0;  // the thread that runs the exit, which goes on as it is
    int retaking = 0;  // threads between the test of `exiting` and holding the lock again
    int foreign = 0;   // threads inside a call of the TLS library (ExitWait::short_while)
    // The threads that stay where they are until the process ends (the first
    // kParkedSlots of them; a thread beyond is only not reported as parked).
    static constexpr std::size_t kParkedSlots = 64;
    std::array<unsigned long, kParkedSlots> parked{};
    std::size_t parked_count = 0;
};

// How long the exit waits for calls into the TLS library: they return at once unless the
// peer stalls part-way through a TLS record or a handshake.
constexpr auto kForeignCallGrace = std::chrono::seconds(1);

// A forked child gets a watch of its own: another thread of the parent may have held the
// mutex at the fork, and nothing in the child would ever release it.
ExitWatch* current_watch = std::make_unique<ExitWatch>().release();  // never freed: see above

ExitWatch& watch() {
    return *current_watch;
}

void after_fork_in_child() {
    current_watch = std::make_unique<ExitWatch>().release();
    process_generation_count.fetch_add(1, std::memory_order_relaxed);
}

bool exit_has_begun() noexcept {
    ExitWatch& w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    return w.exiting;
}

[[noreturn]] void wait_for_the_process_to_end() noexcept {
    ExitWatch& w = watch();
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        if (w.parked_count < ExitWatch::kParkedSlots)
            w.parked[w.parked_count++] = PyThread_get_thread_ident();
    }
    for (;;) ::pause();
}

// The atexit callback: from now on no thread of the driver takes the interpreter lock
// back; those already on their way get it first, while this thread lets it go. Threads
// still inside the driver hold its objects for good: they are not reported as leaks. Nor
// are they in a forked child, where the parent's other threads left their objects behind
// with no thread to let them go (the report serves the project's own leak checks, which
// run in the process that imported the driver).
void on_exit() {
    ExitWatch& w = watch();
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        w.exiting = true;
        w.exit_thread = PyThread_get_thread_ident();
    }
    PyThreadState* self = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> guard(w.mutex);
        w.retaken.wait(guard, [&w] { return w.retaking == 0; });
        w.retaken.wait_for(guard, kForeignCallGrace, [&w] { return w.foreign == 0; });
    }
    PyEval_RestoreThread(self);
    nb::object threading = nb::module_::import_("threading");
    if (process_generation() > 0 || nb::cast<int>(threading.attr("active_count")()) > 1)
        nb::set_leak_warnings(false);
}

}  // namespace

bool parked_by_exit(unsigned long thread) noexcept {
    ExitWatch& w = watch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    const auto end = w.parked.begin() + static_cast<std::ptrdiff_t>(w.parked_count);
    return std::find(w.parked.begin(), end, thread) != end;
}

void GilRelease::retake_gil(PyThreadState* thread) noexcept {
    ExitWatch& w = watch();
    bool exiting;
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        exiting = w.exiting && w.exit_thread != PyThread_get_thread_ident();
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

// Counts a call that the exit waits for (ExitWait::short_while); once the program is
// exiting, the thread stays here instead of starting any call.
class ForeignCallCount {
public:
    explicit ForeignCallCount(ExitWait exit_wait) noexcept
        : counted_(exit_wait == ExitWait::short_while) {
        ExitWatch& w = watch();
        bool exiting;
        {
            const std::lock_guard<std::mutex> guard(w.mutex);
            exiting = w.exiting && w.exit_thread != PyThread_get_thread_ident();
            if (!exiting && counted_) ++w.foreign;
        }
        if (exiting) {
            PyEval_SaveThread();
            wait_for_the_process_to_end();
        }
    }
    ~ForeignCallCount() {
        if (!counted_) return;
        ExitWatch& w = watch();
        {
            const std::lock_guard<std::mutex> guard(w.mutex);
            --w.foreign;
        }
        w.retaken.notify_all();
    }
    ForeignCallCount(const ForeignCallCount&) = delete;
    ForeignCallCount& operator=(const ForeignCallCount&) = delete;

private:
    bool counted_;
};

// Runs `call` (a call of the C API, which returns a new reference or null with the error
// set) counted; a forced unwind out of it stops here, before any frame of the driver.
template <typename Call>
nb::object run_foreign(ExitWait exit_wait, Call call) {
    PyObject* result = nullptr;
    {
        const ForeignCallCount counted(exit_wait);
        try {
            result = call();
        } catch (...) {
            // A call of the C API raises no C++ exception: what unwinds out of it is the
            // interpreter ending this thread (pthread_exit's forced unwind) as it took its
            // lock back after the exit began. The thread holds no lock, and the process is
            // ending. Caught by `...`, not by its type: the forced unwind carries no object
            // to bind a reference to. Anything else goes on its way.
            if (!exit_has_begun()) throw;
            wait_for_the_process_to_end();
        }
    }
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace

nb::object call_foreign(nb::handle callable, nb::handle args, nb::handle kwargs,
                        ExitWait exit_wait) {
    return run_foreign(exit_wait,
                       [&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
}

nb::object call_foreign_method(nb::handle obj, nb::handle name,
                               std::initializer_list<nb::handle> args, ExitWait exit_wait) {
    constexpr std::size_t kMaxArgs = 4;
    if (args.size() > kMaxArgs) throw std::length_error("call_foreign_method: too many arguments");
    PyObject* stack[kMaxArgs + 1] = {obj.ptr()};
    std::size_t n = 1;
    for (nb::handle arg : args) stack[n++] = arg.ptr();
    return run_foreign(exit_wait,
                       [&] { return PyObject_VectorcallMethod(name.ptr(), stack, n, nullptr); });
}

void watch_process() {
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function([] { on_exit(); }, nb::name("_end_driver_waits")));
    if (const int err = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child); err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

}  // namespace nivradb
