"""The token codec registry of the test server.

A token is its 16-bit message code and a body. A codec knows one token's body in one
direction: ``REQUEST`` tokens travel from the client to the server, ``REPLY`` tokens from
the server to the client (a few codes exist both ways, some with different bodies).

Every codec has ``encode(record or fields) -> bytes`` (code included) and
``decode(bytes | Reader) -> fields`` (code read and checked), both derived from the
token's declarative layout (see `layout`); the token modules register their codecs here
when they are imported.

A few bodies depend on more than their own bytes: on the features the connection
negotiated or on earlier tokens of the stream. For those, a stream reader takes the
connection's state as well (see `stream`); `decode_tokens` uses it when given a state.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from .layout import Layout
from .wire import Reader, as_reader

REQUEST = "request"
REPLY = "reply"

Fields = dict[str, Any]


class UnknownToken(Exception):
    """A message code that no codec of the direction knows."""


@dataclass(frozen=True)
class TokenCodec:
    """A token of one direction: its code and the layout of its body (none: the code
    alone). Context options (`ctx`) tell a body what it does not say itself."""

    name: str
    code: int
    direction: str
    layout: Layout | None = None
    # The body reader, bound once: (reader, context) -> fields.
    read_body: Callable[[Reader, Mapping[str, Any]], Fields] = field(
        init=False, repr=False, compare=False
    )

    def __post_init__(self) -> None:
        object.__setattr__(self, "_prefix", self.code.to_bytes(2, "big"))
        read = self.layout.read if self.layout is not None else _no_body
        object.__setattr__(self, "read_body", read)

    def encode(self, fields: Any = None, **ctx: Any) -> bytes:
        """The token from a record or a mapping of its fields."""
        out = bytearray(self._prefix)
        if self.layout is not None:
            self.layout.write(out, {} if fields is None else fields, ctx)
        return bytes(out)

    def decode(self, data: bytes | Reader, **ctx: Any) -> Fields:
        return self.decode_body(self._body(data), **ctx)

    def decode_record(self, data: bytes | Reader, **ctx: Any) -> Any:
        assert self.layout is not None
        return self.layout.read_record(self._body(data), ctx)

    def decode_body(self, r: Reader, **ctx: Any) -> Fields:
        return self.read_body(r, ctx)

    def _body(self, data: bytes | Reader) -> Reader:
        r = as_reader(data)
        code = r.u16()
        if code != self.code:
            raise ValueError(f"{self.name}: message code {code}, expected {self.code}")
        return r


def _no_body(r: Reader, ctx: Mapping[str, Any]) -> Fields:
    return {}


_NO_CONTEXT: Mapping[str, Any] = {}

_BY_NAME: dict[tuple[str, str], TokenCodec] = {}
_BY_CODE: dict[tuple[str, int], TokenCodec] = {}

# Readers of a token body that need the connection's state: (reader, state) -> fields.
StreamReader = Callable[[Reader, Any], Fields]
_IN_STREAM: dict[tuple[str, int], StreamReader] = {}


def register(*codecs: TokenCodec) -> None:
    for c in codecs:
        _BY_NAME[(c.direction, c.name)] = c
        _BY_CODE[(c.direction, c.code)] = c


def register_stream_reader(name: str, direction: str, reader: StreamReader) -> None:
    """Reads the body of a registered token within a stream, with the stream's state."""
    _IN_STREAM[(direction, codec(name, direction).code)] = reader


def reads_in_stream(name: str, direction: str) -> bool:
    """Whether the token is read with its stream's state (and may teach it something)."""
    found = _BY_NAME.get((direction, name))
    return found is not None and (direction, found.code) in _IN_STREAM


def codec(name: str, direction: str = REQUEST) -> TokenCodec:
    return _BY_NAME[(direction, name)]


def codec_for_code(code: int, direction: str) -> TokenCodec:
    try:
        return _BY_CODE[(direction, code)]
    except KeyError:
        raise UnknownToken(f"no {direction} token with message code {code}") from None


def encode(name: str, fields: Mapping[str, Any] | None = None, direction: str = REQUEST) -> bytes:
    return codec(name, direction).encode(fields)


def encode_all(tokens: list[tuple[str, Mapping[str, Any]]], direction: str) -> bytes:
    return b"".join(encode(name, fields, direction) for name, fields in tokens)


END_CODES = (12, 56)  # SQ_EOT and SQ_EXIT close a token list
END_NAMES = ("SQ_EOT", "SQ_EXIT")


def decode_tokens(
    data: bytes | Reader, direction: str, state: Any = None
) -> list[tuple[str, Fields]]:
    """Reads tokens up to and including SQ_EOT or SQ_EXIT, or to the end of the data.

    With `state` (a `stream.StreamState`, one per connection, used for both directions)
    every token is read as that connection's stream holds it, and the state learns from
    the tokens read; without it each body is read on its own bytes alone."""
    r = as_reader(data)
    out: list[tuple[str, Fields]] = []
    while not r.at_end():
        out.append(decode_token(r, direction, state))
        if out[-1][0] in END_NAMES:
            break
    return out


def decode_token(r: Reader, direction: str, state: Any = None) -> tuple[str, Fields]:
    """Reads one token (see `decode_tokens`). A token cut short raises `ShortRead` before
    the state has learned anything from it, so that it can be read again from its start
    once the rest has come."""
    c = codec_for_code(r.u16(), direction)
    reader = _IN_STREAM.get((direction, c.code)) if state is not None else None
    return c.name, reader(r, state) if reader is not None else c.read_body(r, _NO_CONTEXT)


def code_only(name: str, code: int, *directions: str) -> list[TokenCodec]:
    """Codecs of a token that carries its code alone."""
    return [TokenCodec(name, code, d) for d in directions or (REQUEST,)]
