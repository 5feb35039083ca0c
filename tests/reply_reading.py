"""Reading reply tokens through the core the way a connection does: from a receive buffer
whose bytes arrive in receives of any size."""

from __future__ import annotations

from typing import Any

from nivradb import _testing as t
from nivradb import driver

EOT = b"\x00\x0c"
# The largest reply the driver accepts (MAX_BUFFER_SIZE).
MAX_REPLY = 8 * 1024 * 1024


class ChunkSocket:
    """Serves each receive from a fixed list of byte chunks (a chunk larger than the
    receive is served over several); nothing once they run out, as a closed peer."""

    def __init__(self, chunks: list[bytes]) -> None:
        self.chunks = [c for c in chunks if c]

    def recv_into(self, buffer: memoryview, nbytes: int = 0) -> int:
        if not self.chunks:
            return 0
        size = min(nbytes or len(buffer), len(self.chunks[0]))
        buffer[:size] = self.chunks[0][:size]
        self.chunks[0] = self.chunks[0][size:]
        if not self.chunks[0]:
            self.chunks.pop(0)
        return size

    def close(self) -> None:
        self.chunks = []


def split_at(data: bytes, *offsets: int) -> list[bytes]:
    cuts = [0, *sorted(offsets), len(data)]
    return [data[a:b] for a, b in zip(cuts, cuts[1:], strict=False) if b > a]


def read_token(
    cls: type, chunks: list[bytes], features: bytes | None = None
) -> tuple[Any, bytes]:
    """Unpacks a token of `cls` from the chunks (message code excluded); returns the token
    and every byte it left unread, received or not."""
    sock = ChunkSocket(chunks)
    transport = driver.Transport()
    t.set_from_socket(transport, sock)
    t.set_max_packet_size(transport, 8192)
    buf = driver.RecvBuffer()
    t.set_transport(buf, transport)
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
    return t.packed_token(token)
