"""Fixtures shared by the whole suite: the SQLI test server and its files."""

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
