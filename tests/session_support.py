"""The test server of the tests of a session's life: one query of integer rows, plain or
over TLS."""

from __future__ import annotations

from typing import Any

import pytest
from sqliserver.batches import session_factory
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import INTEGER, Column
from sqliserver.server import SqliServer

QUERY = "select n from t"


def query_server(
    start_server: ServerStarter,
    request: pytest.FixtureRequest,
    *,
    rows: int,
    rows_per_reply: int,
    statements: dict[str, Any] | None = None,
) -> SqliServer:
    """A server whose QUERY returns the integers 0 .. rows - 1, ``rows_per_reply`` to a
    reply, besides ``statements``; a TLS one where the test passes True as its parameter
    (``indirect=True``)."""
    tls = getattr(request, "param", False)
    query = Statement(
        columns=[Column("n", INTEGER, 4)],
        rows=[(i,) for i in range(rows)],
        rows_per_reply=rows_per_reply,
    )
    catalogue = Catalogue({QUERY: query, **(statements or {})})
    return start_server(session_factory(catalogue), tls="good" if tls else None)
