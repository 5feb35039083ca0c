"""A test server that runs statements from a catalogue, and a connection to it."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass

import pytest
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.server import SqliServer

import nivradb

USER, PASSWORD = "alice", "s3cret-pw"
OPENING = 2  # feature negotiation and session information precede every session's requests


@dataclass
class Served:
    server: SqliServer
    catalogue: Catalogue
    conn: nivradb.Connection

    def requests(self) -> list[list[tuple[str, dict]]]:
        """The request lists of the session after its opening."""
        return self.server.requests[OPENING:]

    def names(self) -> list[list[str]]:
        return [[name for name, _ in request] for request in self.requests()]

    def mark(self) -> int:
        return len(self.server.requests)

    def names_since(self, mark: int) -> list[list[str]]:
        return [[name for name, _ in request] for request in self.server.requests[mark:]]


Serve = Callable[..., Served]


@pytest.fixture
def serve(start_server: Callable[..., SqliServer]) -> Iterator[Serve]:
    """serve(statements, **catalogue options): a started server with that catalogue and an
    open connection to it (autocommit off, as a new connection is)."""
    opened: list[nivradb.Connection] = []

    def start(statements: dict[str, Statement], **options: object) -> Served:
        catalogue = Catalogue(statements, **options)  # type: ignore[arg-type]
        server = start_server(catalogue.session)
        conn = nivradb.connect(server.dsn(READ_TIMEOUT=5), USER, PASSWORD)
        opened.append(conn)
        return Served(server, catalogue, conn)

    yield start
    for conn in opened:
        try:
            conn.close()
        except nivradb.Error:
            pass  # a test that broke the session has nothing left to close
