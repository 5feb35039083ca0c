#include "impl/protocol/turns.hpp"

#include <atomic>
#include <chrono>
#include <optional>

#include "impl/process_watch.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

using Clock = std::chrono::steady_clock;

// A waiting thread comes back to the interpreter this often to run signal handlers (an
// interrupt in the main thread ends the wait, as it does for threading.RLock).
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);

unsigned long this_thread() noexcept {
    return PyThread_get_thread_ident();
}

#if defined(NIVRADB_TESTING)
std::atomic<TurnObserver> turn_observer{nullptr};
#endif

}  // namespace

// ---- RequestLock ----

bool RequestLock::take_if_free(unsigned long me) noexcept {
    if (owner_ != 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    return true;
}

bool RequestLock::try_acquire() noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    return take_if_free(this_thread());
}

void RequestLock::acquire() {
#if defined(NIVRADB_TESTING)
    if (const TurnObserver observe = turn_observer.load(std::memory_order_relaxed);
        observe && !held_by_this_thread())
        observe(*this);
#endif
    if (try_acquire()) return;
    wait_for_turn(nullptr);
}

bool RequestLock::acquire_within(double seconds) {
    if (try_acquire()) return true;
    return wait_for_turn(&seconds);
}

bool RequestLock::wait_for_turn(const double* seconds) {
    const unsigned long me = this_thread();
    std::optional<Clock::time_point> deadline;
    if (seconds) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*seconds));
    }
    for (;;) {
        // Once the interpreter finalises, only its own thread gets here, and no other
        // thread lets a turn go: it is parked as it takes the interpreter lock back, at
        // the end of its wait at the latest. Any operation but a close is refused at once
        // instead of waiting for ever (a finaliser that uses the connection); a close,
        // which cut the holder's wait, goes on without the turn once the holder is parked,
        // off the socket.
        if (interpreter_finalizing()) {
            if (try_acquire()) return true;
            if (!deadline) raise_error("ERR_CONNECTION_HELD_AT_EXIT");
            if (holder_parked()) return false;
        }
        {
            // Taking the interpreter lock back never returns on another thread than the
            // finalising one once the interpreter finalises.
            const GilRelease unlocked;
            std::unique_lock<std::mutex> guard(mutex_);
            auto until = Clock::now() + kSignalCheckInterval;
            if (deadline && *deadline < until) until = *deadline;
            freed_.wait_until(guard, until, [&] { return owner_ == 0 || owner_ == me; });
        }
        // Taken only once the interpreter lock is back: a thread parked in GilRelease at
        // the interpreter's end holds no turn, which the finalising thread's close would
        // wait for in vain.
        if (try_acquire()) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
}

void RequestLock::release() noexcept {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (owner_ != this_thread() || depth_ == 0) return;
        if (--depth_ != 0) return;
        owner_ = 0;
    }
    freed_.notify_one();
}

bool RequestLock::holder_parked() const noexcept {
    unsigned long owner;
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        owner = owner_;
    }
    return owner != 0 && parked_by_exit(owner);
}

#if defined(NIVRADB_TESTING)
bool RequestLock::held_by_this_thread() const noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    return owner_ == this_thread();
}

void set_turn_observer(TurnObserver observer) noexcept {
    turn_observer.store(observer, std::memory_order_relaxed);
}
#endif

// ---- CloseTurn ----

CloseTurn::CloseTurn(RequestLock& lock, Protocol* session, double bound) : lock_(lock) {
    if (lock_.try_acquire()) {
        held_ = true;
        return;
    }
    if (session) session->interrupt();
    interrupted_ = true;
    held_ = lock_.acquire_within(bound);
}

// ---- WireTurn ----

WireTurn::WireTurn(WireState& state, const Transport& wire)
    : state_(state), wire_(wire), outer_(state) {
    state_.on_wire = true;
    state_.baseline = wire_.bytes_sent();
}

void WireTurn::end() noexcept {
    if (ended_) return;
    ended_ = true;
    state_.on_wire = outer_.on_wire;
    state_.baseline = outer_.on_wire ? wire_.bytes_sent() : outer_.baseline;
}

void WireTurn::refuse_nested(const WireState& state, std::uint64_t unsent, const Transport& wire) {
    if (state.on_wire && (unsent != 0 || wire.bytes_sent() != state.baseline))
        raise_error("ERR_CONNECTION_IN_USE");
}

}  // namespace nivradb
