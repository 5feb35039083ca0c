"""A connection whose session runs over a stand-in socket or one end of a socket pair, and
reply bytes written with the test server's codecs."""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable, Iterable
from typing import Any

from fake_socket import FakeSocket
from sqliserver import tokens as T
from sqliserver.tokens_describe import IDESCRIBE, IDescribe, InputField

from nivradb import _testing as t
from nivradb import driver

__all__ = ["IDescribe", "InputField", "IDESCRIBE"]

EOT = T.encode("SQ_EOT", None, T.REPLY)
EXIT = T.encode("SQ_EXIT", None, T.REPLY)


def tok(name: str, **fields: Any) -> bytes:
    """One reply token."""
    return T.encode(name, fields, T.REPLY)


def reply(*tokens: bytes) -> bytes:
    """Reply tokens closed by SQ_EOT."""
    return b"".join(tokens) + EOT


def new_connection(client_locale: str | None = "utf-8") -> Any:
    conn = driver.CyConnection("nivraxe:HOST=h;SERVICE=9088;", "user", "s3cret")
    conn.client_locale = client_locale
    return conn


def session(chunks: Iterable[bytes], **state: Any) -> tuple[Any, FakeSocket]:
    """A logged-in connection whose socket hands out `chunks`, one per receive."""
    conn = new_connection()
    sock = FakeSocket(chunks)
    t.attach_socket(conn, sock)
    if state:
        t.set_connection_state(conn, **state)
    return conn, sock


def run(conn: Any, cls: type, cursor: Any = None, **fields: Any) -> Any:
    """Makes a request of `cls` on `conn`, sets its fields and runs its exchange."""
    msg = t.create_message(conn, cls)
    if cursor is not None:
        t.attach_cursor(msg, cursor)
    for name, value in fields.items():
        setattr(msg, name, value)
    t.exchange(conn, msg)
    return msg


def is_broken(conn: Any) -> bool:
    state = t.connection_state(conn)
    return state["socket"] is None and not state["server_connected"]


class Peer:
    """The server end of a socket pair, answering from a thread: for each step it reads a
    request of the given length, records it, then runs the step's action with its socket
    (send an answer, stall, close)."""

    def __init__(self, read_timeout: float = 2.0) -> None:
        self.client, self.server = socket.socketpair()
        self.client.settimeout(read_timeout)
        self.server.settimeout(10)
        self.requests: list[bytes] = []
        self.release = threading.Event()  # ends a stall
        self._thread: threading.Thread | None = None

    def serve(self, steps: list[tuple[int, Callable[[socket.socket], None]]]) -> None:
        def loop() -> None:
            for length, action in steps:
                data = b""
                while len(data) < length:
                    part = self.server.recv(length - len(data))
                    if not part:
                        return
                    data += part
                self.requests.append(data)
                action(self.server)

        self._thread = threading.Thread(target=loop, daemon=True)
        self._thread.start()

    def stall(self, sock: socket.socket) -> None:
        self.release.wait(10)

    def close(self) -> None:
        self.release.set()
        if self._thread is not None:
            self._thread.join(10)
        self.client.close()
        self.server.close()


def send(data: bytes) -> Callable[[socket.socket], None]:
    return lambda sock: sock.sendall(data)


def send_and_close(data: bytes) -> Callable[[socket.socket], None]:
    def action(sock: socket.socket) -> None:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)

    return action


def trace_recorder() -> Any:
    """A stand-in for the module's trace object that records the token lists it is given."""

    class Recorder:
        disabled = False

        def __init__(self) -> None:
            self.sent: list[list[str]] = []
            self.received: list[list[str]] = []

        def send(self, sqlis: list[Any]) -> None:
            self.sent.append([type(s).__name__ for s in sqlis])

        def recv(self, sqlis: list[Any]) -> None:
            self.received.append([type(s).__name__ for s in sqlis])

        def send_data(self, data: bytes) -> None: ...

        def recv_data(self, data: bytes) -> None: ...

    return Recorder()
