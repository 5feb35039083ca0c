#include "impl/protocol/login_sequence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <exception>
#include <optional>

#include "impl/module/attributes.hpp"
#include "impl/process_watch.hpp"
#include "impl/protocol/login_reply.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

// The step as an error names it.
const char* step_name(ConnectStep step) {
    switch (step) {
        case ConnectStep::login:
            return "login";
        case ConnectStep::tls_handshake:
            return "TLS handshake";
        case ConnectStep::negotiation:
            return "negotiation";
        case ConnectStep::session_information:
            return "session information";
        case ConnectStep::database_open:
            return "database open";
    }
    return "connect";
}

// Closes a socket of a failed attempt while that attempt's error is on its way out; an
// error of the close itself is reported as unraisable so that it cannot hide the first.
void close_quietly(nb::handle sock) {
    static const InternedName kClose("close");
    try {
        call_foreign_method(sock, kClose.ptr(), ExitWait::none);
    } catch (nb::python_error& e) {
        report_unraisable(e, sock);
    }
}

void disconnect_quietly(Transport& transport, nb::handle sock) {
    try {
        transport.disconnect();
    } catch (nb::python_error& e) {
        report_unraisable(e, sock);
    }
}

// True when `ip` (an IPv4 address as the resolver writes it) is the unspecified address
// 0.0.0.0, which a connect takes for this machine.
bool is_unspecified_address(nb::handle ip) {
    const char* text = PyUnicode_AsUTF8(ip.ptr());
    if (!text) throw nb::python_error();
    in_addr address{};
    return ::inet_pton(AF_INET, text, &address) == 1 && address.s_addr == 0;
}

// The (address, port) the socket connects to: the host resolved once, IPv4 as the socket
// is, taking the first answer as the socket's own connect would. The socket then connects
// to this address, so that what is checked here is what is reached. A redirect's host is
// judged by this address, not by its text alone: "::ffff:0:0", a fullwidth "０" or a "0"
// with invisible characters around it all resolve to 0.0.0.0, which would hand the login
// to whatever listens on this machine.
nb::object resolved_address(const LoginTarget& target, bool redirected) {
    // The resolver reads the name as a C string, up to a NUL: "127.0.0.1\0x" would reach
    // 127.0.0.1. The socket's own connect refuses such a name, and so does this one.
    if (PyUnicode_Check(target.host.ptr())) {
        const Py_ssize_t nul = PyUnicode_FindChar(target.host.ptr(), 0, 0, PY_SSIZE_T_MAX, 1);
        if (nul == -2) throw nb::python_error();
        if (nul >= 0) {
            PyErr_SetString(PyExc_TypeError, "host name must not contain null character");
            throw nb::python_error();
        }
    }
    nb::object socket_module = module_attr("socket");
    nb::object answers =
        call_foreign(socket_module.attr("getaddrinfo"),
                     nb::make_tuple(target.host, target.port, socket_module.attr("AF_INET"),
                                    socket_module.attr("SOCK_STREAM")),
                     nb::handle(), ExitWait::none);
    if (!PyList_Check(answers.ptr()) || PyList_GET_SIZE(answers.ptr()) == 0) {
        PyErr_SetString(PyExc_OSError, "the host name resolves to no IPv4 address");
        throw nb::python_error();
    }
    nb::object address = nb::borrow(answers[0])[4];
    if (redirected && is_unspecified_address(address[0]))
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", format_text("a redirect to the host {}, which resolves to the "
                                            "unspecified address 0.0.0.0 (this machine)",
                                            shown_text(target.host))}});
    return address;
}

// A connected socket to the target, wrapped in TLS by `context` unless it is None; `step`
// follows the work from the TCP connect to the TLS handshake.
nb::object connected_socket(const LoginTarget& target, nb::handle context,
                            nb::handle connect_timeout, bool redirected, ConnectStep& step) {
    static const InternedName kSettimeout("settimeout");
    static const InternedName kConnect("connect");
    const nb::object address = resolved_address(target, redirected);
    nb::object socket_module = module_attr("socket");
    nb::object sock = call_foreign(
        socket_module.attr("socket"),
        {socket_module.attr("AF_INET"), socket_module.attr("SOCK_STREAM")}, ExitWait::none);
    try {
        // Covers the TCP connect, the TLS handshake, the login send and the answer.
        if (truth_of(connect_timeout))
            call_foreign_method(sock, kSettimeout.ptr(), {connect_timeout}, ExitWait::none);
        call_foreign_method(sock, kConnect.ptr(), {address}, ExitWait::none);
        if (!context.is_none()) {
            // Wrapping a connected socket runs the handshake at once.
            step = ConnectStep::tls_handshake;
            nb::dict kwargs;
            kwargs["server_hostname"] = target.host;
            sock = call_foreign(context.attr("wrap_socket"), nb::make_tuple(sock), kwargs,
                                ExitWait::short_while);
            step = ConnectStep::login;
        }
    } catch (const std::exception&) {
        close_quietly(sock);
        throw;
    }
    return sock;
}

// connected_socket, where a host name that the socket layer cannot take at all (one whose
// encoding fails: a TypeError or a ValueError that is no OSError) is the caller's bad HOST,
// or for a redirected login a malformed redirect answer.
nb::object socket_to(const LoginTarget& target, nb::handle context, nb::handle connect_timeout,
                     bool redirected, ConnectStep& step) {
    try {
        return connected_socket(target, context, connect_timeout, redirected, step);
    } catch (nb::python_error& e) {
        // A certificate that does not verify is a ValueError too, but first an OSError: the
        // network's error, as the package reports it.
        if (e.matches(PyExc_OSError) ||
            !(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)))
            throw;
        if (redirected) {
            nb::object detail =
                format_text("a redirect to the host {}, which cannot be connected to ({})",
                            shown_text(target.host), e.value());
            raise_error_from(e, "ERR_INVALID_REPLY", {{"detail", detail}});
        }
        if (runs_into_next_piece(target.host))
            raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::str("HOST")}});
        nb::object reason = checked(
            PyUnicode_FromFormat("no host name that can be connected to (%S)", e.value().ptr()));
        raise_error_from(e, "ERR_INVALID_DSN_VALUE",
                         {{"key", nb::str("HOST")}, {"value", target.host}, {"reason", reason}});
    }
}

// The login packet for `target`. The caller's settings were measured against the packet
// before the first attempt, so a packet too long after a redirect is the redirect's fault:
// the server name it sent leaves no room, a malformed answer rather than a setting to fix.
nb::bytes build_login(SessionParts& parts, const LoginTarget& target, const LoginArguments& args,
                      bool redirected) {
    const LoginRequest request{target.servername, args.username, args.password, args.capabilities,
                               args.envdict};
    try {
        return build_connect_packet(parts.send_buf, parts.login, request);
    } catch (nb::python_error& e) {
        if (!redirected || !e.matches(module_attr("exceptions").attr("InterfaceError"))) throw;
        parts.send_buf.reset();
        nb::object detail = checked(PyUnicode_FromFormat(
            "a redirect to a server name of %zd bytes, which leaves the login no room",
            PyObject_Length(target.servername.ptr())));
        raise_error_from(e, "ERR_INVALID_REPLY", {{"detail", detail}});
    }
}

// Sends the login packet on the transport's new socket and reads the answer; returns the
// redirect address, or nullopt when the login was accepted.
std::optional<RedirectAddress> log_in(SessionParts& parts, const LoginTarget& target,
                                      const LoginArguments& args, nb::handle sock, bool tls,
                                      bool redirected) {
    nb::bytes wire_password = build_login(parts, target, args, redirected);
    parts.transport.mask_in_dumps(bytes_view(wire_password));
    parts.send_buf.send_packet();  // never dumped: the transport's first packet
    parts.send_buf.reset();
    static const InternedName kRecv("recv");
    // A plain socket's read waits for the server in the socket module alone.
    nb::object answer = call_foreign_method(sock, kRecv.ptr(), {nb::int_(kLoginAnswerReceiveSize)},
                                            tls ? ExitWait::short_while : ExitWait::none);
    if (!PyBytes_Check(answer.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(answer.ptr())->tp_name);
        throw nb::python_error();
    }
    if (PyBytes_GET_SIZE(answer.ptr()) == 0) raise_error("ERR_CONNECTION_CLOSED");
    try {
        return read_login_answer(parts.recv_buf, bytes_view(nb::borrow<nb::bytes>(answer)),
                                 parts.login);
    } catch (nb::python_error& e) {
        // A redirect address that is not "server=host|port", whose port is no number or
        // whose host or port does not decode.
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object detail =
            checked(PyUnicode_FromFormat("the redirect address (%S)", e.value().ptr()));
        raise_error_from(e, "ERR_INVALID_REPLY", {{"detail", detail}});
    }
}

// "host:port" of a login target, as an error names it. Python code of the package's, which
// may let go of the interpreter lock like any.
nb::object address_text(const LoginTarget& target) {
    return call_foreign(module_attr("errors").attr("_address_text"), {target.host, target.port},
                        ExitWait::none);
}

// Where a login target is, as an error names it.
LoginPlace place_of(const LoginTarget& target) {
    const bool shown = !target.shown_name.is_none() && truth_of(target.shown_name);
    return {address_text(target), shown ? target.shown_name : target.servername};
}

// The time left of CONNECT_TIMEOUT since the login began; unbounded without one.
class LoginClock {
public:
    explicit LoginClock(nb::handle connect_timeout) : timeout_(nb::borrow(connect_timeout)) {
        if (truth_of(connect_timeout))
            deadline_ = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(nb::cast<double>(connect_timeout)));
    }
    bool bounded() const { return deadline_.has_value(); }
    // The seconds left as a socket time-out (the setting itself when unbounded); once the
    // time is up, TimeoutError as a socket's own time-out raises it.
    nb::object left() const {
        if (!deadline_) return timeout_;
        const double seconds = std::chrono::duration<double>(*deadline_ - Clock::now()).count();
        if (seconds <= 0) {
            PyErr_SetString(PyExc_TimeoutError, "timed out");
            throw nb::python_error();
        }
        return nb::float_(seconds);
    }

private:
    using Clock = std::chrono::steady_clock;
    nb::object timeout_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace

LoginPlace open_logged_in_session(SessionParts& parts, LoginTarget target,
                                  const LoginArguments& args) {
    // Whatever an earlier attempt left open is of no use to this one.
    parts.transport.disconnect();
    // CONNECT_TIMEOUT bounds the whole login, redirects included, not each of its waits.
    const LoginClock login_clock(args.connect_timeout);
    bool tls_used = false;
    // The session's TLS context; made here at a redirect to TLS when the session has none.
    nb::object tls_context = parts.tls_context;
    nb::object origin = nb::none();  // "host:port" of the server that redirected here
    for (int redirects = 0;; ++redirects) {
        const bool tls = parts.login.net_type == kNetTypeTls;
        tls_used = tls_used || tls;
        std::optional<RedirectAddress> redirect;
        ConnectStep step = ConnectStep::login;
        try {
            if (tls && tls_context.is_none()) tls_context = make_tls_context(TlsSettings{});
            nb::object sock = socket_to(target, tls ? tls_context : nb::none(), login_clock.left(),
                                        redirects > 0, step);
            parts.transport.set_from_socket(sock);
            try {
                // The answer is read through the transport, which may wait many times (a
                // server can send it a byte at a time): the deadline bounds all of them.
                std::optional<Transport::DeadlineScope> bounded;
                if (login_clock.bounded())
                    bounded.emplace(parts.transport, nb::cast<double>(login_clock.left()));
                redirect = log_in(parts, target, args, sock, tls, redirects > 0);
            } catch (const std::exception&) {
                // A half-done login leaves the server out of step: the socket is useless.
                disconnect_quietly(parts.transport, sock);
                throw;
            }
            if (redirect) {
                parts.transport.disconnect();
                if (redirects + 1 > kMaxRedirects)
                    raise_error("ERR_REDIRECT_LIMIT", {{"limit", nb::int_(kMaxRedirects)}});
                // Once a login has gone over TLS it never goes on in plain TCP: a plain
                // socket would hand the password to whoever sits on the path to the new
                // server.
                if (tls_used && parts.login.net_type != kNetTypeTls)
                    raise_error("ERR_REDIRECT_INSECURE",
                                {{"host", shown_text(redirect->host)}, {"port", redirect->port}});
            }
        } catch (nb::python_error& e) {
            raise_at_place(e, place_of(target), step, origin);
        }
        if (!redirect) break;
        origin = address_text(target);
        target = {redirect->host, redirect->port, redirect->servername};
    }
    static const InternedName kSettimeout("settimeout");
    static const InternedName kSetsockopt("setsockopt");
    nb::object sock = parts.transport.socket();
    call_foreign_method(
        sock, kSettimeout.ptr(),
        {truth_of(args.read_timeout) ? nb::borrow(args.read_timeout) : nb::object(nb::none())},
        ExitWait::none);
    if (truth_of(args.keepalive)) {
        nb::object socket_module = module_attr("socket");
        call_foreign_method(
            sock, kSetsockopt.ptr(),
            {socket_module.attr("SOL_SOCKET"), socket_module.attr("SO_KEEPALIVE"), nb::int_(1)},
            ExitWait::none);
    }
    return place_of(target);
}

void raise_at_place(const nb::python_error& error, const LoginPlace& place, ConnectStep step,
                    nb::handle origin) {
    nb::object replacement =
        call_foreign(module_attr("errors").attr("_at_address"),
                     {error.value(), place.address, origin, place.server, nb::str(step_name(step))},
                     ExitWait::none);
    if (replacement.is(error.value())) throw error;
    PyException_SetContext(replacement.ptr(), Py_NewRef(error.value().ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
    throw nb::python_error();
}

}  // namespace nivradb
