#include "impl/wire/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "impl/instance_checks.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

namespace {

// Names of the socket and view methods called on every exchange, kept once.
const InternedName& name_release() {
    static const InternedName name("release");
    return name;
}

// obj.name() without a bound method object in between.
nb::object call_method(nb::handle obj, const InternedName& name) {
    return call_foreign_method(obj, name.ptr(), ExitWait::none);
}

// Whether obj has the attribute; any error in the lookup counts as not having it. A plain
// missing attribute costs no exception made and dropped.
bool has_attribute(nb::handle obj, const InternedName& name) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    const int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
    if (found < 0) PyErr_Clear();
    Py_XDECREF(value);
    return found == 1;
#else
    // Before 3.13 this call is the optional look-up itself, any error dropped.
    return PyObject_HasAttr(obj.ptr(), name.ptr()) == 1;
#endif
}

// ---- The descriptor of a plain socket, used directly ----
//
// A socket of exactly the class socket.socket is sent to and received from on its file
// descriptor, without a Python call or a memoryview per system call; its descriptor and
// time-out are asked for once per exchange, and the idle check before a send peeks at it
// without waiting. Everything else about it is as its own send and recv_into do it: the
// interpreter lock is released around every call that may wait, a signal handler runs on
// EINTR, the socket's time-out applies (TimeoutError "timed out" when it runs out), and a
// failure raises the OSError of its errno. Any other socket (TLS, or a class of its own)
// goes through its methods.
//
// The two paths earn their keep: the socket methods cost about a tenth more client CPU per
// one-row statement (benchmarks/bench_round_trip.py), and tests/test_transport_waits.py
// runs one table of time-out, EINTR and EAGAIN cases through both.

// Whether the socket is of exactly the class socket.socket.
bool is_plain_socket(nb::handle sock) {
    static PyObject* socket_class = nullptr;  // kept for the life of the process
    if (!socket_class) {
        nb::object cls = module_attr("socket").attr("socket");
        socket_class = cls.release().ptr();
    }
    return Py_TYPE(sock.ptr()) == reinterpret_cast<PyTypeObject*>(socket_class);
}

std::optional<PlainSocket> plain_socket(nb::handle sock) {
    if (!is_plain_socket(sock)) return std::nullopt;
    static const InternedName kFileno("fileno");
    static const InternedName kGettimeout("gettimeout");
    PlainSocket plain;
    plain.fd = nb::cast<int>(call_method(sock, kFileno));
    if (plain.fd < 0) return std::nullopt;  // closed: its own methods raise as they do
    const nb::object timeout = call_method(sock, kGettimeout);
    if (!timeout.is_none()) plain.timeout = nb::cast<double>(timeout);
    return plain;
}

using Clock = std::chrono::steady_clock;

[[noreturn]] void raise_errno(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

// EINTR: runs the signal handlers (which may raise), then the call is tried again.
void after_interrupt() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

// Waits until the descriptor is ready for `events` or the deadline passes (without one, for
// as long as it takes).
void wait_ready(int fd, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration<double, std::milli>(*deadline - Clock::now());
            ms = left.count() <= 0 ? 0 : static_cast<int>(std::ceil(left.count()));
        }
        pollfd ready{fd, events, 0};
        int n;
        int err;
        {
            const GilRelease unlocked;
            n = ::poll(&ready, 1, ms);
            err = errno;
        }
        if (n > 0) return;
        if (n == 0) {
            PyErr_SetString(PyExc_TimeoutError, "timed out");
            throw nb::python_error();
        }
        if (err != EINTR) raise_errno(err);
        after_interrupt();
    }
}

Clock::time_point deadline_after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Runs `call` (a send or receive on the descriptor, returning its count or -1 with errno)
// without the interpreter lock until it succeeds: a signal runs its handlers and the call is
// tried again; a socket with a time-out waits for `events` (first, when `wait_first`) and
// raises TimeoutError once the time-out has passed.
template <typename Call>
std::uint64_t socket_call(const PlainSocket& sock, short events, bool wait_first, Call call) {
    // A signal that came while this thread held the interpreter lock (sending the request,
    // say) has only been noted: its handlers run now, before a wait that it would no longer
    // interrupt.
    after_interrupt();
    const bool timed = sock.timeout && *sock.timeout > 0;
    const Clock::time_point deadline = timed ? deadline_after(*sock.timeout) : Clock::time_point{};
    if (timed && wait_first) wait_ready(sock.fd, events, deadline);
    for (;;) {
        ssize_t n;
        int err;
        {
            const GilRelease unlocked;
            n = call();
            err = errno;
        }
        if (n >= 0) return static_cast<std::uint64_t>(n);
        if (err == EINTR) {
            after_interrupt();
        } else if (timed && (err == EAGAIN || err == EWOULDBLOCK)) {
            wait_ready(sock.fd, events, deadline);
        } else {
            raise_errno(err);
        }
    }
}

// One call tried at once, without waiting and with the interpreter lock kept (letting it go
// and taking it back costs more than the copy): its count, or none when the socket would
// have to wait (or a signal came, whose handlers have run).
template <typename Call>
std::optional<std::uint64_t> call_without_waiting(Call call) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    const int err = errno;
    if (err == EINTR) {
        after_interrupt();
    } else if (err != EAGAIN && err != EWOULDBLOCK) {
        raise_errno(err);
    }
    return std::nullopt;
}

// One send of up to `data.size()` bytes; the count sent. A request nearly always fits in
// the socket's send buffer at once: it is offered first without waiting. Only a socket that
// cannot take it now is waited for as any blocking call is.
std::uint64_t send_plain(const PlainSocket& sock, ByteView data) {
    if (const auto n = call_without_waiting(
            [&] { return ::send(sock.fd, data.data(), data.size(), MSG_DONTWAIT); }))
        return *n;
    return socket_call(sock, POLLOUT, false,
                       [&] { return ::send(sock.fd, data.data(), data.size(), 0); });
}

// One receive into `room`; the count received (0: the peer closed). The first part of a
// reply is rarely there the moment its request has left: a socket with a time-out waits for
// it first. Once a reply has begun to arrive, the rest is nearly always there already: it
// is taken without waiting, and waited for only when it is not.
std::uint64_t recv_plain(const PlainSocket& sock, std::span<std::byte> room, bool reply_begun) {
    if (reply_begun) {
        if (const auto n = call_without_waiting(
                [&] { return ::recv(sock.fd, room.data(), room.size(), MSG_DONTWAIT); }))
            return *n;
    }
    return socket_call(sock, POLLIN, true,
                       [&] { return ::recv(sock.fd, room.data(), room.size(), 0); });
}

// Keeps a buffer's storage in place while a system call uses it.
class PinnedStorage {
public:
    explicit PinnedStorage(Buffer& buf) : buf_(buf) { buf_.pin(); }
    PinnedStorage(const PinnedStorage&) = delete;
    PinnedStorage& operator=(const PinnedStorage&) = delete;
    ~PinnedStorage() { buf_.unpin(); }

private:
    Buffer& buf_;
};

// A view of a buffer's storage lent to the socket, released on every path. The buffer
// cannot reallocate while it, or a view the socket took from it, is alive.
class LentView {
public:
    LentView(Buffer& buf, std::uint64_t offset, std::uint64_t size, bool writable)
        : view_(buf.lend(offset, size, writable)) {}
    LentView(const LentView&) = delete;
    LentView& operator=(const LentView&) = delete;
    ~LentView() {
        if (!view_.is_valid()) return;
        try {
            call_method(view_, name_release());
        } catch (nb::python_error& e) {
            report_unraisable(e, view_);
        }
    }
    // Releases now, so that a socket which kept an export of the view is reported.
    void release() {
        nb::object view = std::move(view_);
        call_method(view, name_release());
    }
    nb::handle get() const noexcept { return view_; }

private:
    nb::object view_;
};

// The byte count a socket call reported, checked against what it was offered.
std::uint64_t reported_count(nb::handle result, std::uint64_t offered) {
    if (!PyLong_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int",
                     Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    const long long n = PyLong_AsLongLong(result.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (n < 0 || static_cast<unsigned long long>(n) > offered) {
        PyErr_Format(PyExc_ValueError, "socket reported %lld bytes for a buffer of %llu", n,
                     static_cast<unsigned long long>(offered));
        throw nb::python_error();
    }
    return static_cast<std::uint64_t>(n);
}

// Whether a socket with a `pending` method (TLS) holds decrypted bytes that no longer show
// on its descriptor. The TLS module lets go of the interpreter lock to ask.
bool tls_bytes_pending(nb::handle sock) {
    static const InternedName kPending("pending");
    return truth_of(call_foreign_method(sock, kPending.ptr(), ExitWait::short_while));
}

const InternedName& name_settimeout() {
    static const InternedName name("settimeout");
    return name;
}

// sock.settimeout(seconds): the socket module lets go of the interpreter lock to switch
// the descriptor between blocking and not.
void set_socket_timeout(nb::handle sock, nb::handle seconds) {
    call_foreign_method(sock, name_settimeout().ptr(), {seconds}, ExitWait::none);
}

}  // namespace

int Transport::set_from_socket(nb::object sock) {
    sock_ = std::move(sock);
    exchange_read_ = false;
    login_packet_next_ = true;
    broken_ = false;
    reply_begun_ = false;
    return 0;
}

void Transport::interrupt() noexcept {
    if (sock_.is_none()) return;
    // The descriptor is read and shut down while this thread holds the interpreter lock:
    // a close on another thread marks the socket closed under that lock before it lets the
    // descriptor go, so the number cannot belong to another file by then.
    static const InternedName kFileno("fileno");
    long fd = -1;
    try {
        fd = PyLong_AsLong(call_method(sock_, kFileno).ptr());
    } catch (const nb::python_error&) {
        return;  // no descriptor: nothing to shut down
    }
    if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
    if (fd >= 0) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
}

int Transport::disconnect() {
    if (sock_.is_none()) return 0;
    exchange_read_ = false;
    static const InternedName kClose("close");
    call_foreign_method(sock_, kClose.ptr(), ExitWait::none);  // a failing close leaves it set
    sock_ = nb::none();
    return 0;
}

std::optional<PlainSocket> Transport::plain() const {
    if (exchange_read_) return exchange_plain_;
    return plain_socket(sock_);
}

Transport::ExchangeScope::ExchangeScope(Transport& transport)
    : transport_(transport), outer_(transport.exchange_read_) {
    if (outer_ || transport_.sock_.is_none() || transport_.broken_) return;
    transport_.exchange_plain_ = plain_socket(transport_.sock_);
    transport_.exchange_read_ = true;
}

Transport::ExchangeScope::~ExchangeScope() {
    if (!outer_) transport_.exchange_read_ = false;
}

void Transport::check_idle() {
    if (sock_.is_none() || broken_) return;  // the send reports it
    if (const std::optional<PlainSocket> sock = plain()) {
        // One byte looked at without waiting, and left where it is.
        std::byte peeked;
        const ssize_t n = ::recv(sock->fd, &peeked, 1, MSG_PEEK | MSG_DONTWAIT);
        const int err = errno;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
        // The peer closed the connection (0), or it failed (a reset, say).
        if (n <= 0) fail_connection();
    } else if (!check_idle_by_methods()) {
        return;
    }
    broken_ = true;
    disconnect();
    raise_error("ERR_INVALID_REPLY",
                {{"detail", nb::str("the server sent bytes that answer no request")}});
}

bool Transport::check_idle_by_methods() {
    // A TLS socket may hold decrypted bytes that no longer show on the descriptor.
    static const InternedName kPending("pending");
    static const InternedName kFileno("fileno");
    const bool plain = is_plain_socket(sock_);
    if (plain || !has_attribute(sock_, kPending) || !tls_bytes_pending(sock_)) {
        if (!plain && !has_attribute(sock_, kFileno)) return false;
        const int fd = nb::cast<int>(call_method(sock_, kFileno));
        if (fd < 0) return false;
        pollfd idle{fd, POLLIN, 0};
        if (::poll(&idle, 1, 0) <= 0) return false;
        // Readable: data, a closed peer, or (TLS) a record of the TLS layer's own, such as
        // a session ticket, that holds nothing for us. One byte without waiting tells.
        static const InternedName kRecv("recv");
        nb::object timeout = call_foreign_method(sock_, "gettimeout", ExitWait::none);
        set_socket_timeout(sock_, nb::float_(0.0));
        nb::object got;
        try {
            // A plain socket's read without waiting stays in the socket module.
            got = call_foreign_method(sock_, kRecv.ptr(), {nb::int_(1)},
                                      plain ? ExitWait::none : ExitWait::short_while);
        } catch (nb::python_error& e) {
            set_socket_timeout(sock_, timeout);
            if (e.matches(PyExc_BlockingIOError) ||
                e.matches(module_attr("ssl").attr("SSLWantReadError")))
                return false;
            broken_ = true;
            if (e.matches(PyExc_OSError)) fail_connection();
            throw;
        }
        set_socket_timeout(sock_, timeout);
        if (!truth_of(got)) fail_connection();
    }
    return true;
}

void Transport::fail_connection() {
    broken_ = true;
    disconnect();
    raise_error("ERR_CONNECTION_CLOSED");
}

void Transport::dump(ByteView data, const char* method) {
    nb::bytes copy = make_bytes(data);
    if (!secret_.empty()) {
        auto* bytes = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(copy.ptr()));
        std::byte* const end = bytes + data.size();
        for (std::byte* it = bytes;
             (it = std::search(it, end, secret_.begin(), secret_.end())) != end;) {
            it = std::fill_n(it, secret_.size(), std::byte{'*'});
        }
    }
    trace_record(method, copy);
}

int Transport::write_packet(Buffer& buf) {
    // The first packet on a new socket is the login packet, which carries the password.
    const bool login_packet = std::exchange(login_packet_next_, false);
    // The trace's flag first: looking in os.environ runs Python code on every packet.
    if (!login_packet && trace_enabled() && packet_debug_requested()) dump(buf.data(), "send_data");
    if (sock_.is_none() || broken_) raise_error("ERR_CONNECTION_CLOSED");
    reply_begun_ = false;  // what comes next answers this request
    std::uint64_t sent = 0;
    while (sent < buf.length()) {
        const std::uint64_t left = buf.length() - sent;
        std::uint64_t n;
        try {
            if (std::optional<PlainSocket> sock = plain()) {
                bound_by_deadline(*sock);
                PinnedStorage pinned(buf);
                n = send_plain(*sock, buf.data().subspan(sent));
            } else {
                bound_by_deadline(sock_);
                static const InternedName kSend("send");
                LentView view(buf, sent, left, false);
                nb::object result =
                    call_foreign_method(sock_, kSend.ptr(), {view.get()}, ExitWait::short_while);
                view.release();
                n = reported_count(result, left);
            }
        } catch (nb::python_error& e) {
            // Part of the request may have left: the server can no longer be in step.
            broken_ = true;
            // A send that ran out of time is reported as the time-out it is, not as a
            // connection the server closed.
            if (e.matches(PyExc_TimeoutError)) {
                disconnect();
                throw;
            }
            if (e.matches(PyExc_OSError)) fail_connection();
            throw;
        }
        if (n == 0) fail_connection();  // a socket that takes nothing would spin forever
        sent += n;
        bytes_sent_ += n;
    }
    return 0;
}

namespace {

// Whether the socket is a TLS socket of the ssl module.
bool is_tls_socket(nb::handle sock) {
    static PyObject* tls_class = nullptr;  // kept for the life of the process
    if (!tls_class) {
        nb::object cls = module_attr("ssl").attr("SSLSocket");
        tls_class = cls.release().ptr();
    }
    return is_instance_of(sock, tls_class);
}

}  // namespace

void Transport::wait_for_tls_bytes() {
    // The wait for a TLS reply is made here, where GilRelease keeps a thread from the
    // interpreter once the program exits, rather than inside the TLS module, which lets
    // go of the interpreter lock on its own: the module is called once bytes are there, or
    // when it holds decrypted bytes already.
    if (!is_tls_socket(sock_)) return;
    static const InternedName kFileno("fileno");
    static const InternedName kGettimeout("gettimeout");
    if (tls_bytes_pending(sock_)) return;
    const int fd = nb::cast<int>(call_method(sock_, kFileno));
    if (fd < 0) return;  // closed: its own receive raises as it does
    const nb::object timeout = call_method(sock_, kGettimeout);
    if (timeout.is_none()) {
        wait_ready(fd, POLLIN, std::nullopt);
        return;
    }
    const double seconds = nb::cast<double>(timeout);
    if (seconds > 0) wait_ready(fd, POLLIN, deadline_after(seconds));
}

void Transport::read_packet(RecvBuffer& buf) {
    if (sock_.is_none() || broken_) raise_error("ERR_CONNECTION_CLOSED");
    const std::uint64_t want = max_packet_size > 0 ? max_packet_size : kDefaultReceiveSize;
    const std::span<std::byte> room = buf.reserve_tail(want);
    std::uint64_t n;
    try {
        if (std::optional<PlainSocket> sock = plain()) {
            bound_by_deadline(*sock);
            PinnedStorage pinned(buf);
            n = recv_plain(*sock, room, reply_begun_);
        } else {
            bound_by_deadline(sock_);
            wait_for_tls_bytes();
            static const InternedName kRecvInto("recv_into");
            LentView view(buf, buf.length(), want, true);
            const nb::int_ size(want);
            nb::object result = call_foreign_method(sock_, kRecvInto.ptr(), {view.get(), size},
                                                    ExitWait::short_while);
            view.release();
            n = reported_count(result, want);
        }
    } catch (nb::python_error& e) {
        // A time-out or a failed receive leaves the rest of the reply in flight; reading
        // on would hand its bytes to the next request.
        broken_ = true;
        if (e.matches(PyExc_ConnectionResetError)) raise_error("ERR_CONNECTION_CLOSED");
        throw;
    }
    if (n == 0) fail_connection();  // the peer closed the connection
    reply_begun_ = true;
    buf.commit(n);
    if (trace_enabled() && packet_debug_requested()) dump(buf.data(), "recv_data");
}

namespace {

const InternedName& name_gettimeout() {
    static const InternedName name("gettimeout");
    return name;
}

// Whether the socket takes time-outs (gettimeout and settimeout, as socket.socket does).
bool has_time_outs(nb::handle sock) {
    return !sock.is_none() && has_attribute(sock, name_gettimeout()) &&
           has_attribute(sock, name_settimeout());
}

// The seconds left before `deadline`; a deadline passed leaves the least wait that still
// counts as a time-out (no time-out at all would mean waiting for ever).
double seconds_left(Clock::time_point deadline) {
    constexpr double kLeastWait = 1e-6;
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    return std::max(left, kLeastWait);
}

}  // namespace

Transport::DeadlineScope::DeadlineScope(Transport& transport, double seconds)
    : transport_(transport), outer_(transport.deadline_) {
    // No time left still waits the least (a time-out of 0 would make the socket
    // non-blocking instead).
    seconds = std::max(seconds, 1e-6);
    const Clock::time_point deadline = deadline_after(seconds);
    // A blocking socket would wait in its calls without looking at the deadline: it gets a
    // time-out (which also makes its descriptor non-blocking), as does one with a longer
    // time-out. A socket of a class of its own without time-outs waits as it does. A
    // socket used through its methods (TLS) has its time-out cut before each call too, so
    // its own is kept to be set back whether it is cut here or not.
    //
    // Nothing of the transport changes until the socket is set: a constructor that fails
    // has no destructor run, and must leave neither the deadline nor a cut time-out behind.
    if (has_time_outs(transport_.sock_)) {
        nb::object sock = transport_.sock_;
        nb::object own = call_method(sock, name_gettimeout());
        if (own.is_none() || nb::cast<double>(own) > seconds) {
            try {
                set_socket_timeout(sock, nb::float_(seconds));
            } catch (nb::python_error&) {
                // A call that failed part-way may still have changed it.
                try {
                    set_socket_timeout(sock, own);
                } catch (nb::python_error& e) {
                    report_unraisable(e, "setting back the time-out of a socket");
                }
                throw;
            }
            transport_.exchange_read_ = false;  // the next exchange reads the time-out afresh
        }
        socket_ = std::move(sock);
        socket_timeout_ = std::move(own);
    }
    if (!outer_ || deadline < *outer_) transport_.deadline_ = deadline;
}

Transport::DeadlineScope::~DeadlineScope() {
    transport_.deadline_ = outer_;
    // A socket closed meanwhile (a close, a broken session) needs nothing set back.
    if (!socket_.is_valid() || !transport_.sock_.is(socket_)) return;
    transport_.exchange_read_ = false;
    try {
        set_socket_timeout(socket_, socket_timeout_);
    } catch (nb::python_error& e) {
        report_unraisable(e, "setting back the time-out of a socket");
    }
}

void Transport::bound_by_deadline(PlainSocket& sock) const {
    if (!deadline_) return;
    const double left = seconds_left(*deadline_);
    if (!sock.timeout || *sock.timeout <= 0 || left < *sock.timeout) sock.timeout = left;
}

void Transport::bound_by_deadline(nb::handle sock) const {
    if (deadline_ && has_time_outs(sock))
        set_socket_timeout(sock, nb::float_(seconds_left(*deadline_)));
}

nb::object Transport::flush_callback(nb::handle transport) {
    if (!nb::isinstance<Transport>(transport)) throw nb::type_error("expected a Transport");
    nb::object owner = nb::borrow(transport);
    return nb::cpp_function(
        [owner](Buffer& buf) { return nb::inst_ptr<Transport>(owner)->write_packet(buf); },
        nb::name("write_packet"), nb::arg("write_buf"));
}

}  // namespace nivradb

#include "impl/bindings.hpp"
#include "impl/module/pickling.hpp"

namespace nivradb {

void bind_transport_class(nb::module_& m) {
    auto cls = nb::class_<Transport>(m, "Transport").def(nb::init<>());
    // The socket is restored through set_from_socket, so a restored transport treats its
    // next packet as a login packet and never dumps it.
    PickleField sock;
    sock.name = "_sock";
    sock.get = [](nb::handle self) -> nb::object { return nb::cast<Transport&>(self).socket(); };
    sock.set = [](nb::handle self, nb::handle value) {
        nb::cast<Transport&>(self).set_from_socket(nb::borrow(value));
    };
    sock.is_object = true;
    register_state_pickling<Transport>(
        cls, {std::move(sock), pickle_member("max_packet_size", &Transport::max_packet_size)});
}

}  // namespace nivradb
