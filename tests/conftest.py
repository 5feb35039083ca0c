"""Fixtures shared by the whole suite: the SQLI test server and its files."""

import itertools
from collections.abc import Iterator

import pytest
from cursor_support import serve  # noqa: F401  (a catalogue server and a connection)
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER, database_server  # noqa: F401
from sqliserver.fixtures import (  # noqa: F401
    sqlhosts,
    sqli_server,
    start_server,
    tls_files,
    tls_server,
    tls_server_wrong_name,
)
from sqliserver.server import SqliServer

import nivradb

_database_names = itertools.count()


def pytest_configure(config: pytest.Config) -> None:
    """Stops the run at once, saying what to do, when the installed package lacks the
    core's test-only module, through which the suite reaches the core's internals: only the
    test command builds it (the demo and a plain pip install leave a package without it)."""
    try:
        from nivradb import _testing  # noqa: F401
    except ImportError as missing:
        raise pytest.UsageError(
            f"the installed nivradb has no test-only module ({missing}); run the suite "
            "with `bash scripts/test.sh` (pytest arguments pass on), which builds it"
        ) from None


@pytest.fixture
def database_conn(request: pytest.FixtureRequest) -> Iterator[nivradb.Connection]:
    """A connection to a database of its own (named for the test module) on the
    database-mode test server."""
    server: SqliServer = request.getfixturevalue("database_server")
    module = request.module.__name__.rpartition(".")[2].removeprefix("test_")
    dsn = server.dsn(DATABASE=f"{module}_{next(_database_names)}")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as connection:
        yield connection
