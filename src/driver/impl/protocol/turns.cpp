#include "impl/protocol/turns.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "impl/process_watch.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

using Clock = std::chrono::steady_clock;

// A waiting thread comes back to the interpreter this often to run signal handlers (an
// interrupt in the main thread ends the wait, as it does for threading.RLock).
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);

// How often a close at exit looks whether a thread handed the lock has been parked.
constexpr auto kParkPoll = std::chrono::milliseconds(1);

Clock::time_point deadline_after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

unsigned long this_thread() noexcept {
    return PyThread_get_thread_ident();
}

#if defined(NIVRADB_TESTING)
std::atomic<TurnObserver> turn_observer{nullptr};
#endif

}  // namespace

// ---- RequestLock ----

bool RequestLock::take_if_free(unsigned long me) noexcept {
    if (owner_ == me) {
        ++depth_;
        return true;
    }
    if (owner_ != 0) return false;
    owner_ = me;
    depth_ = 1;
    owner_not_back_ = false;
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

void RequestLock::hand_on() noexcept {
    if (owner_ != 0 || queue_.empty()) return;
    Waiter* next = queue_.front();
    queue_.pop_front();
    owner_ = next->thread;
    depth_ = 1;
    owner_not_back_ = true;
    next->granted = true;
    // Under the mutex: once it is let go, the wait may end on its own and take its
    // condition variable with it.
    next->handed.notify_one();
}

void RequestLock::pass_over_parked_waiter() noexcept {
    const unsigned long me = this_thread();
    while (owner_ != 0 && owner_ != me && owner_not_back_ && parked_by_exit(owner_)) {
        owner_ = 0;
        depth_ = 0;
        owner_not_back_ = false;
        hand_on();
    }
}

void RequestLock::leave(Waiter& self) noexcept {
    const auto place = std::find(queue_.begin(), queue_.end(), &self);
    if (place != queue_.end()) queue_.erase(place);
}

// A wait's place in the queue for as long as it waits. A wait that ends without the turn
// (its time ran out, a signal handler raised, the holder is parked) leaves the queue, and
// lets go of a turn handed to it meanwhile.
class RequestLock::QueuePlace {
public:
    QueuePlace(RequestLock& lock, Waiter& self) noexcept : lock_(lock), self_(self) {}
    ~QueuePlace() {
        if (taken_) return;
        const std::lock_guard<std::mutex> guard(lock_.mutex_);
        if (!self_.granted) {
            lock_.leave(self_);
        } else if (--lock_.depth_ == 0) {
            lock_.owner_ = 0;
            lock_.owner_not_back_ = false;
            lock_.hand_on();
        }
    }
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;

    // The wait ended with the turn: the place is the lock's hold now.
    void taken() noexcept { taken_ = true; }

private:
    RequestLock& lock_;
    Waiter& self_;
    bool taken_ = false;
};

bool RequestLock::refused_at_exit(const Waiter& self, bool bounded) {
    // A holder parked by the exit never lets go, and no other thread lets a turn go once
    // the interpreter finalises: any operation but a close is refused at once instead of
    // waiting for ever (an atexit callback or a finaliser that uses the connection), and a
    // close goes on without the turn once the holder is parked (off the socket it cut). A
    // turn handed to a waiting thread that the exit parked before it ran again is passed
    // over: that thread holds nothing yet and never will.
    const std::lock_guard<std::mutex> guard(mutex_);
    pass_over_parked_waiter();
    return !self.granted && owner_ != self.thread && (!bounded || holder_parked());
}

bool RequestLock::took_turn(Waiter& self) noexcept {
    if (self.granted) {
        owner_not_back_ = false;
        return true;
    }
    // A signal handler that ran during the wait took the lock (the turn handed to this
    // wait, or one of its own).
    if (owner_ == self.thread) {
        ++depth_;
        leave(self);
        return true;
    }
    return false;
}

bool RequestLock::wait_for_turn(const double* seconds) {
    const unsigned long me = this_thread();
    std::optional<Clock::time_point> deadline;
    if (seconds) deadline = deadline_after(*seconds);
    Waiter self{me, {}, false};
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (take_if_free(me)) return true;
        queue_.push_back(&self);
    }
    QueuePlace place(*this, self);
    for (;;) {
        if (interpreter_finalizing() && refused_at_exit(self, deadline.has_value())) {
            if (deadline) return false;
            raise_error("ERR_CONNECTION_HELD_AT_EXIT");
        }
        {
            // Taking the interpreter lock back never returns once the program exits.
            const GilRelease unlocked;
            std::unique_lock<std::mutex> guard(mutex_);
            auto until = Clock::now() + kSignalCheckInterval;
            if (deadline && *deadline < until) until = *deadline;
            self.handed.wait_until(guard, until, [&] { return self.granted || owner_ == me; });
        }
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (took_turn(self)) {
                place.taken();
                return true;
            }
            if (deadline && Clock::now() >= *deadline) return false;
        }
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
}

void RequestLock::release() noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (owner_ != this_thread() || depth_ == 0) return;
    if (--depth_ != 0) return;
    owner_ = 0;
    owner_not_back_ = false;
    hand_on();
}

bool RequestLock::take_from_parked_waiters(double seconds) {
    if (!interpreter_finalizing()) return false;
    const unsigned long me = this_thread();
    const auto deadline = deadline_after(seconds);
    for (;;) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            pass_over_parked_waiter();
            if (take_if_free(me)) return true;
            if (!owner_not_back_) return false;
        }
        // A thread handed the lock is parked the moment it wakes, without the
        // interpreter lock: this is a short wait.
        if (Clock::now() >= deadline) return false;
        const GilRelease unlocked;
        std::this_thread::sleep_for(kParkPoll);
    }
}

bool RequestLock::holder_parked() const noexcept {
    return owner_ != 0 && parked_by_exit(owner_);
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
    // A turn handed to a thread that the exit parks before it ran is no exchange under
    // way: the close takes it without cutting the session.
    if (lock_.try_acquire() || lock_.take_from_parked_waiters(bound)) {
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
