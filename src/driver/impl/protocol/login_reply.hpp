// The server's first answer to a login packet: an SL header whose type alone decides the
// outcome (accept, reject or redirect; any other type is a malformed answer), and for a
// redirect the body naming the server to log in to instead.
#pragma once

#include <optional>

#include "impl/common.hpp"
#include "impl/protocol/login_packet.hpp"

namespace nivradb {

class RecvBuffer;

inline constexpr std::uint8_t kSlTypeAccept = 2;
inline constexpr std::uint8_t kSlTypeReject = 3;     // SLTYPE_CONREJ
inline constexpr std::uint8_t kSlTypeRedirect = 13;  // SLTYPE_REDIRECT
// The answer's SL header: u16 total length, u8 SL type, u8 attribute, u16 options.
inline constexpr std::uint16_t kSlHeaderSize = 6;

// Where a redirect sends the client: host and port as text and integer, the server name
// as the bytes the server sent.
struct RedirectAddress {
    nb::object host;
    nb::object port;
    nb::object servername;
    nb::object as_tuple() const { return nb::make_tuple(host, port, servername); }
};

// Reads the answer `packet` through `buf` (which pulls more bytes from its transport when
// the fields read need them). Raises ERR_CONNECT_REJECT for a rejected login; returns the
// redirect address after storing the answer's float format and net type in `settings`;
// returns nullopt for an accepted login. An answer of any other type raises
// ERR_INVALID_REPLY: taking it as an accept would run the session on a login that never
// succeeded. The buffer is empty again after a normal return.
std::optional<RedirectAddress> read_login_answer(RecvBuffer& buf, ByteView packet,
                                                 LoginSettings& settings);

// Reads a redirect body from `buf`, positioned right after the SL header.
RedirectAddress read_redirect_address(RecvBuffer& buf, LoginSettings& settings);

}  // namespace nivradb
