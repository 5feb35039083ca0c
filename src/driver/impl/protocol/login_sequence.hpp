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
    const TlsSettings& tls;
};

struct LoginTarget {
    nb::object host;        // text: the address connected to, and the name TLS checks
    nb::object port;        // integer
    nb::object servername;  // text, bytes or None
};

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
// logged-in socket with the read time-out and keep-alive set. On failure no socket of
// this login stays open and the error propagates: the socket and TLS errors of the
// interpreter, ERR_CONNECTION_CLOSED (the server closed without answering),
// ERR_CONNECT_REJECT, ERR_REDIRECT_LIMIT, ERR_REDIRECT_INSECURE (a TLS login sent to a
// plain server), ERR_INVALID_REPLY for a redirect answer that is malformed (no
// "server=host|port", a port that is no number, a host that does not decode or that the
// socket layer cannot take), ERR_INVALID_DSN_VALUE for a first host that the socket layer
// cannot take, the errors of make_tls_context for TLS settings that cannot be used, and
// the errors of the login packet.
void open_logged_in_session(SessionParts& parts, LoginTarget target, const LoginArguments& args);

}  // namespace nivradb
