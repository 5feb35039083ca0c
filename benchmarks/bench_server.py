"""A benchmark's server in a process of its own, so that its CPU is not the client's, and
the loop every benchmark server runs: one logged-in client at a time, one request at a time.
Importers put tests/ on sys.path first (the test server's login)."""

from __future__ import annotations

import multiprocessing
import socket
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from sqliserver.login import accept_login

SQ_ID = 4
ENDS = (b"\x00\x0c", b"\x00\x38")  # SQ_EOT, SQ_EXIT: the last code of every request


@contextmanager
def served(serve: Callable[..., None], *args: Any) -> Iterator[int]:
    """Runs serve(listener, *args) in a child process on a free port of 127.0.0.1 and
    yields the port; the process is stopped on leaving."""
    listener = socket.create_server(("127.0.0.1", 0))
    server = multiprocessing.Process(target=serve, args=(listener, *args), daemon=True)
    server.start()
    try:
        yield listener.getsockname()[1]
    finally:
        server.terminate()
        server.join()
        listener.close()


def clients(listener: socket.socket) -> Iterator[socket.socket]:
    """Accepts one client at a time, for ever: each is handed out once its login is
    answered, and closed when the caller asks for the next."""
    while True:
        sock, _ = listener.accept()
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            accept_login(sock)
            yield sock


def read_whole(sock: socket.socket) -> bytes:
    """One request: bytes until they end with SQ_EOT or SQ_EXIT; b"" once the client has
    closed."""
    request = b""
    while chunk := sock.recv(65536):
        request += chunk
        if request.endswith(ENDS):
            break
    return request


def requests(
    sock: socket.socket, read: Callable[[socket.socket], bytes] = read_whole
) -> Iterator[tuple[int, int, bytes]]:
    """The requests of one client, each read by `read`, until it closes: the first code,
    the code that follows SQ_ID's statement id (0 for other requests) and the bytes."""
    while request := read(sock):
        code = int.from_bytes(request[:2], "big")
        second = int.from_bytes(request[4:6], "big") if code == SQ_ID else 0
        yield code, second, request
