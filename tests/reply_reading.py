"""Reading reply tokens through the core the way a connection does: from a receive buffer
whose bytes arrive in receives of any size."""

from __future__ import annotations

from typing import Any

from nivradb import _testing as t

EOT = b"\x00\x0c"


class ChunkSocket:
    """Serves each recv() from a fixed list of byte chunks; b"" once they run out."""

    def __init__(self, chunks: list[bytes]) -> None:
        self.chunks = list(chunks)

    def recv(self, _size: int) -> bytes:
        return self.chunks.pop(0) if self.chunks else b""


def split_at(data: bytes, *offsets: int) -> list[bytes]:
    cuts = [0, *sorted(offsets), len(data)]
    return [data[a:b] for a, b in zip(cuts, cuts[1:], strict=False) if b > a]


def read_token(
    cls: type, chunks: list[bytes], features: bytes | None = None
) -> tuple[Any, bytes]:
    """Unpacks a token of `cls` from the chunks (message code excluded); returns the token
    and every byte it left unread, received or not."""
    sock = ChunkSocket(chunks)
    buf = t.recv_buffer_over(sock)
    if features is not None:
        t.set_negotiated_features(buf, features)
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
    return t.pack_token(token)
