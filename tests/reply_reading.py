"""Reading reply tokens through the core the way a connection does: from a receive buffer
whose bytes arrive in receives of any size."""

from __future__ import annotations

from typing import Any

from fake_socket import FakeSocket
from tokens_support import chunked_recv_buffer

from nivradb import _testing as t

EOT = b"\x00\x0c"
# The largest reply the driver accepts (MAX_BUFFER_SIZE).
MAX_REPLY = 8 * 1024 * 1024


def split_at(data: bytes, *offsets: int) -> list[bytes]:
    cuts = [0, *sorted(offsets), len(data)]
    return [data[a:b] for a, b in zip(cuts, cuts[1:], strict=False) if b > a]


def read_token(
    cls: type, chunks: list[bytes], features: bytes | None = None
) -> tuple[Any, bytes]:
    """Unpacks a token of `cls` from the chunks (message code excluded); returns the token
    and every byte it left unread, received or not."""
    sock = FakeSocket(chunks)
    buf = chunked_recv_buffer(sock, features)
    token = cls()
    t.unpack_token(token, buf)
    return token, t.unread(buf) + b"".join(sock.chunks)


def fields(obj: Any) -> dict[str, Any]:
    """The fields of a token or descriptor, nested descriptors included."""
    out = t.wire_fields(obj)
    for key, value in out.items():
        if isinstance(value, list):
            out[key] = [fields(item) for item in value]
    return out


def packed(token: Any, **values: Any) -> bytes:
    t.set_wire_fields(token, **values)
    return t.packed_token(token)
