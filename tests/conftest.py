"""Fixtures shared by the whole suite: the SQLI test server and its files, and the
process-wide destructor flag kept to each test."""

from collections.abc import Iterator

import pytest
from cursor_support import serve  # noqa: F401  (a catalogue server and a connection)
from sqliserver.database.fixtures import database_server  # noqa: F401
from sqliserver.fixtures import (  # noqa: F401
    sqlhosts,
    sqli_server,
    start_server,
    tls_files,
    tls_server,
    tls_server_wrong_name,
)


@pytest.fixture(autouse=True)
def destructor_flag() -> Iterator[None]:
    """A close from a destructor sets the process-wide flag for good: keep it to the test."""
    from nivradb import _testing

    previous = _testing.set_in_destructor(0)
    yield
    _testing.set_in_destructor(previous)
