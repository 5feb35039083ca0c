"""What the test server asks of the code that plays one client's session.

The server owns the sockets, the login packet's wire form and the token codecs. For each
accepted connection it makes one `Session` with the `session_factory` it was given and
asks it two things:

- `login(packet)`: the parsed login packet (`login.LoginPacket`, with at least
  `.username`, `.password`, `.env`, `.database`) in, a `LoginAnswer` out;
- `answer(requests, state)`: one request list, read up to and including its `SQ_EOT` (or
  `SQ_EXIT`) as (codec name, fields) pairs, with the connection's `StreamState`; out
  comes the reply, either as (codec name, fields) pairs that the server encodes in order
  as reply tokens, or as raw bytes sent as they are.

When the connection ends, for whatever reason, the server calls `close()` once.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .login import LoginPacket
    from .stream import StreamState

Token = tuple[str, dict[str, Any]]
Reply = list[Token] | bytes

# What the server does with a login.
ACCEPT = "accept"  # an answer of an accepting SL type
REJECT = "reject"  # an answer of the rejecting SL type, with the server's codes
REDIRECT = "redirect"  # an answer naming another server to log in to
CLOSE = "close"  # the socket is closed without an answer
SILENT = "silent"  # the login is read and never answered; the socket stays open
RAW = "raw"  # the given bytes are sent as the answer, then the session goes on


@dataclass(frozen=True)
class LoginAnswer:
    """The server's answer to a login. Build it with the class methods."""

    kind: str = ACCEPT
    error_code: int = 0  # reject: the server's error code
    isam_code: int = 0  # reject: its secondary code
    host: str = ""  # redirect: where to log in instead
    port: int = 0
    server_name: bytes = b""
    float_format: bytes = b"IEEEI"  # redirect: the float format the client must announce
    net_type: bytes = b"soctcp"  # redirect: "soctcp" plain, "socssl" TLS
    data: bytes = b""  # raw: the answer's bytes
    address: bytes | None = None  # redirect: the address field as sent, in place of the above

    @classmethod
    def accept(cls) -> LoginAnswer:
        return cls(ACCEPT)

    @classmethod
    def reject(cls, error_code: int = -951, isam_code: int = 0) -> LoginAnswer:
        return cls(REJECT, error_code=error_code, isam_code=isam_code)

    @classmethod
    def redirect_to(cls, address: bytes) -> LoginAnswer:
        """A redirect whose address field ("server=host|port") holds `address` as it is."""
        return cls(REDIRECT, address=address)

    @classmethod
    def redirect(
        cls,
        host: str,
        port: int,
        server_name: bytes = b"",
        *,
        float_format: bytes = b"IEEEI",
        net_type: bytes = b"soctcp",
    ) -> LoginAnswer:
        return cls(
            REDIRECT,
            host=host,
            port=port,
            server_name=server_name,
            float_format=float_format,
            net_type=net_type,
        )

    @classmethod
    def close(cls) -> LoginAnswer:
        return cls(CLOSE)

    @classmethod
    def silent(cls) -> LoginAnswer:
        return cls(SILENT)

    @classmethod
    def raw(cls, data: bytes) -> LoginAnswer:
        return cls(RAW, data=data)


class Session:
    """One client's session. The base accepts every login and knows no request."""

    def login(self, packet: LoginPacket) -> LoginAnswer:
        return LoginAnswer.accept()

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        raise NotImplementedError(f"no answer to {[name for name, _ in requests]}")

    def close(self) -> None:
        """The connection has ended; release what the session holds."""
