#include "impl/wire/process_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
    int foreign = 0;   // threads inside a call that lets go of the lock on its own
};

// How long the exit waits for calls that let go of the interpreter lock on their own: they
// return at once unless the peer stalls part-way through a TLS record.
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

[[noreturn]] void wait_for_the_process_to_end() noexcept {
    for (;;) ::pause();
}

// The atexit callback: from now on no thread of the driver takes the interpreter lock
// back; those already on their way get it first, while this thread lets it go. Threads
// still inside the driver hold its objects for good: they are not reported as leaks.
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
    if (nb::cast<int>(threading.attr("active_count")()) > 1) nb::set_leak_warnings(false);
}

}  // namespace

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

ForeignWaitScope::ForeignWaitScope() noexcept {
    ExitWatch& w = watch();
    bool exiting;
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        exiting = w.exiting && w.exit_thread != PyThread_get_thread_ident();
        if (!exiting) ++w.foreign;
    }
    if (exiting) {
        PyEval_SaveThread();
        wait_for_the_process_to_end();
    }
}

ForeignWaitScope::~ForeignWaitScope() {
    ExitWatch& w = watch();
    {
        const std::lock_guard<std::mutex> guard(w.mutex);
        --w.foreign;
    }
    w.retaken.notify_all();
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
