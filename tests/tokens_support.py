"""Helpers of the token tests: pack a token, and read reply tokens from bytes that arrive
in chunks, as a socket may deliver them."""

from __future__ import annotations

import struct

from fake_socket import FakeSocket

from nivradb import _testing as t
from nivradb import driver


def packed(token: object) -> bytes:
    buf = driver.SendBuffer()
    t.pack_token(token, buf)
    return t.buffer_data(buf)


def put_row_image(field: object, value: object) -> bytes:
    """The image of `value` in the one-column row of a PUT token for the parameter `field`:
    the row after the token's code, tuple size and count."""
    token = driver.SQ_PUT([field])
    t.set_token_fields(token, rows=[[value]])
    data = packed(token)
    (size,) = struct.unpack_from(">I", data, 2)
    return data[8 : 8 + size]


def recv_buffer(data: bytes, *cuts: int, features: bytes | None = None) -> object:
    """A receive buffer whose transport delivers `data` split at the given offsets."""
    bounds = [0, *cuts, len(data)]
    chunks = [data[a:b] for a, b in zip(bounds, bounds[1:], strict=False)]
    return chunked_recv_buffer(FakeSocket(chunks), features)


def chunked_recv_buffer(sock: FakeSocket, features: bytes | None = None) -> object:
    """A receive buffer whose transport receives from `sock`."""
    transport = driver.Transport()
    t.set_from_socket(transport, sock)
    t.set_max_packet_size(transport, 8192)
    buf = driver.RecvBuffer()
    t.set_transport(buf, transport)
    if features is not None:
        t.set_negotiated_features(buf, features)
    return buf


def read_reply(data: bytes, *cuts: int) -> list[object]:
    """Reads reply tokens up to and including SQ_EOT or SQ_EXIT."""
    buf = recv_buffer(data, *cuts)
    tokens = []
    while True:
        token = t.read_token(buf)
        tokens.append(token)
        if type(token).__name__ in ("SQ_EOT", "SQ_EXIT"):
            return tokens


def unpacked(cls: type, body: bytes, *cuts: int) -> object:
    """A fresh token of `cls` whose body is read from `body` split at the given offsets."""
    token = cls()
    t.unpack_token(token, recv_buffer(body, *cuts))
    return token
