"""Ways the server can misbehave while it sends an answer.

A fault takes over the sending of one answer (a login answer or a reply): it decides how
the bytes leave and whether the connection goes on afterwards. Every fault is announced by
the test that uses it, so the client's handling of each can be checked for real.
"""

from __future__ import annotations

import select
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass

# A pause long enough for the client to receive each piece on its own.
PIECE_PAUSE = 0.02


class Fault:
    """Sends `data` its own way; returns whether the connection goes on."""

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        raise NotImplementedError


def send_all(sock: socket.socket, data: bytes, stopping: threading.Event) -> None:
    """Sends every byte, however slowly the client reads, until the server stops (which
    shuts the socket down, so a send that waits ends at once)."""
    view = memoryview(data)
    while view:
        if stopping.is_set():
            raise ConnectionAbortedError("the server stops")
        try:
            sent = sock.send(view[:65536])
        except (TimeoutError, ssl.SSLWantWriteError):
            continue
        view = view[sent:]


def _pieces(
    sock: socket.socket, data: bytes, cuts: list[int], pause: float, stopping: threading.Event
) -> None:
    bounds = [0, *sorted(c for c in cuts if 0 < c < len(data)), len(data)]
    for start, end in zip(bounds, bounds[1:], strict=False):
        if start:
            time.sleep(pause)
        send_all(sock, data[start:end], stopping)


@dataclass(frozen=True)
class Split(Fault):
    """The answer leaves in pieces cut at the given offsets, with a pause between them."""

    offsets: tuple[int, ...]
    pause: float = PIECE_PAUSE

    def __init__(self, *offsets: int, pause: float = PIECE_PAUSE) -> None:
        object.__setattr__(self, "offsets", offsets)
        object.__setattr__(self, "pause", pause)

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        _pieces(sock, data, list(self.offsets), self.pause, stopping)
        return True


class Held(Fault):
    """The answer waits until the test lets it go (`release`): `reached` is set once the
    request is in and its answer waits, so that the test acts while the client waits for
    it."""

    def __init__(self) -> None:
        self.reached = threading.Event()
        self.release = threading.Event()

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        self.reached.set()
        while not self.release.wait(0.05):
            if stopping.is_set():
                raise ConnectionAbortedError("the server stops")
        send_all(sock, data, stopping)
        return True


@dataclass(frozen=True)
class Dribble(Fault):
    """The answer leaves one byte per send."""

    pause: float = 0.002

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        _pieces(sock, data, list(range(1, len(data))), self.pause, stopping)
        return True


@dataclass(frozen=True)
class Garbage(Fault):
    """The whole answer, then bytes that belong to no answer: in the same send, or after
    a `pause` (seconds), when the client has taken the answer already."""

    extra: bytes = b"\xde\xad\xbe\xef"
    pause: float = 0.0

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        if not self.pause:
            send_all(sock, data + self.extra, stopping)
            return True
        send_all(sock, data, stopping)
        time.sleep(self.pause)
        send_all(sock, self.extra, stopping)
        return True


@dataclass(frozen=True)
class Stall(Fault):
    """The first `offset` bytes, then nothing: the socket stays open and silent until the
    client closes it or the server stops."""

    offset: int = 0

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        if self.offset:
            send_all(sock, data[: self.offset], stopping)
        while not stopping.is_set():
            readable, _, _ = select.select([sock], [], [])  # a stop shuts the socket down
            if readable:
                try:
                    if not sock.recv(65536):
                        break  # the client has closed its end
                except (TimeoutError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
        return False


@dataclass(frozen=True)
class Close(Fault):
    """The first `offset` bytes, then an orderly close."""

    offset: int = 0

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        if self.offset:
            send_all(sock, data[: self.offset], stopping)
        return False


@dataclass(frozen=True)
class Reset(Fault):
    """The first `offset` bytes, then a reset (RST) instead of an orderly close."""

    offset: int = 0

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        if self.offset:
            send_all(sock, data[: self.offset], stopping)
            time.sleep(PIECE_PAUSE)  # let the bytes reach the client before the reset
        abort(sock)
        return False


@dataclass(frozen=True)
class ResetDuringRequest(Fault):
    """No answer: the server resets the connection while the matching request is still
    arriving, once `after` bytes of it are in (a large-object write, for one)."""

    after: int = 2

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        abort(sock)
        return False


def abort(sock: socket.socket) -> None:
    """Closes the socket with a reset: a zero linger time makes the close send RST."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
