"""A logged-in connection to a test server whose session keeps large objects."""

from __future__ import annotations

import socket
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from sqliserver.lobs import LargeObjectSession, LobStore
from sqliserver.login import encode_login_answer
from sqliserver.server import SqliServer
from sqliserver.session import LoginAnswer

from nivradb import _testing as t
from nivradb import driver


def login(server: SqliServer, client_locale: str = "utf-8") -> Any:
    """A CyConnection logged in to `server`: the login packet is sent and its accept read
    here, then the socket is handed to the connection as its session."""
    conn = driver.CyConnection(server.dsn(), "user", "pw")
    conn.client_locale = client_locale
    sock = socket.create_connection(server.address, timeout=10)
    packet, _ = t.login_packet(b"", "user", "pw", 316, {})
    sock.sendall(packet)
    expected = len(encode_login_answer(LoginAnswer.accept()))
    answer = b""
    while len(answer) < expected:
        part = sock.recv(expected - len(answer))
        assert part, "the server closed the login"
        answer += part
    t.attach_socket(conn, sock)
    return conn


@contextmanager
def lob_server(store: LobStore | None = None) -> Iterator[tuple[SqliServer, LobStore]]:
    store = store if store is not None else LobStore()
    with SqliServer(lambda: LargeObjectSession(store)) as server:
        yield server, store
