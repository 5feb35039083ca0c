// Opening a logged-in session: the TCP socket (wrapped in TLS for the "socssl" network
// type), the login packet, the server's answer, and redirects to another server.
#pragma once

#include "impl/common.hpp"
#include "impl/protocol/login_packet.hpp"
#include "impl/protocol/tls_context.hpp"

namespace nivradb {

class Transport;
class SendBuffer;
class RecvBuffer;

// A redirect chain longer than this ends the login with ERR_REDIRECT_LIMIT.
inline constexpr int kMaxRedirects = 8;

// Bytes of the first receive after the login packet; the answer reader asks the socket
// for more only when the fields it reads need them.
inline constexpr int kLoginAnswerReceiveSize = 1024;

// What a session is made of; all owned by the Protocol.
struct SessionParts {
    Transport& transport;
    SendBuffer& send_buf;
    RecvBuffer& recv_buf;
    LoginSettings& login;
    // The context that wraps each TLS socket of a login, redirects included. None: the
    // connection asked no TLS, and a redirect to a TLS server gets a context that, as
    // VERIFY_MODE=0, checks no certificate.
    const nb::object& tls_context;
};

struct LoginTarget {
    nb::object host;        // text: the address connected to, and the name TLS checks
    nb::object port;        // integer
    nb::object servername;  // text, bytes or None
    // The server's name as errors give it (a group member's, which the login does not
    // send); None or empty: the servername, when it is one.
    nb::object shown_name = nb::none();
};

// The steps of a connect that an error names.
enum class ConnectStep { login, tls_handshake, negotiation, session_information, database_open };

// The server a login ended at, as errors name it: "host:port" and its name (None or
// empty when it has none).
struct LoginPlace {
    nb::object address;
    nb::object server;
};

// Raises `error` of `step` again naming the server of `place` (errors.py's _at_address
// decides which errors the place explains); `origin` is "host:port" of the server that
// redirected the login there, or None.
[[noreturn]] void raise_at_place(const nb::python_error& error, const LoginPlace& place,
                                 ConnectStep step, nb::handle origin = nb::none());

// The arguments that stay the same for every server of one login, redirects included.
struct LoginArguments {
    nb::handle username;
    nb::handle password;
    nb::handle capabilities;
    nb::handle envdict;
    nb::handle connect_timeout;  // seconds; a false value means none
    nb::handle read_timeout;     // seconds; a false value means none
    nb::handle keepalive;        // truth value
};

// Connects to `target`, logs in and follows redirects; on return the transport holds the
// logged-in socket with the read time-out and keep-alive set, and the server it is logged
// in to is returned. On failure no socket of this login stays open and the error
// propagates: the socket and TLS errors as ERR_NETWORK, ERR_CONNECTION_CLOSED (the server
// closed without answering), ERR_CONNECT_REJECT, ERR_REDIRECT_LIMIT, ERR_REDIRECT_INSECURE
// (a TLS login sent to a plain server) and ERR_INVALID_REPLY for a redirect answer that is
// malformed (see read_redirect_address; a host that the socket layer cannot take), each
// naming the step (login or TLS handshake), the server and its address; ERR_INVALID_DSN_VALUE
// for a first host that the socket layer cannot take, the errors of make_tls_context for
// TLS settings that cannot be used, and the errors of the login packet.
LoginPlace open_logged_in_session(SessionParts& parts, LoginTarget target,
                                  const LoginArguments& args);

}  // namespace nivradb
