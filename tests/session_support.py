"""The test server of the tests of a session's life: a query of integer rows and an
UPDATE with one parameter, plain or over TLS."""

from __future__ import annotations

import pytest
from sqliserver.batches import BatchStatement, session_factory
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import INTEGER, Column
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField

QUERY = "select n from t"
UPDATE = "update t set n = ?"


def query_server(
    start_server: ServerStarter, request: pytest.FixtureRequest, *, rows: int, rows_per_reply: int
) -> SqliServer:
    """A server whose QUERY returns the integers 0 .. rows - 1, ``rows_per_reply`` to a
    reply, and whose UPDATE changes one row; a TLS one where the test passes True as its
    parameter (``indirect=True``)."""
    tls = getattr(request, "param", False)
    query = Statement(
        columns=[Column("n", INTEGER, 4)],
        rows=[(i,) for i in range(rows)],
        rows_per_reply=rows_per_reply,
    )
    update = BatchStatement(
        stmt_type=4, parameters=[InputField(data_type=INTEGER, length=4)], rowcount=1
    )
    catalogue = Catalogue({QUERY: query, UPDATE: update})
    return start_server(session_factory(catalogue), tls="good" if tls else None)
