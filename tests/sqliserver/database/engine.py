"""Opening the embedded engine so that a logged-in client reaches nothing but its
database: no files of the server machine (read_text, COPY … TO, ATTACH), no network, no
extensions installed or loaded on demand, and no setting that undoes this.

The settings are made once per database, on its first connection, and then locked; every
later connection to the same database shares them (the engine refuses a connection to an
open database with a configuration of its own, so every connection passes the same one).
"""

from __future__ import annotations

import threading

import duckdb

# Given when the database is opened, before any statement of a client can run.
OPEN_CONFIG = {
    "enable_external_access": False,
    "autoinstall_known_extensions": False,
    "autoload_known_extensions": False,
}

# Made on the first connection, then locked with the rest of the configuration:
# timestamps read and written in UTC, and division by zero an error (as the server has
# it) rather than an infinity or NULL.
DATABASE_SETTINGS = (
    "SET GLOBAL TimeZone = 'UTC'",
    "SET GLOBAL ieee_floating_point_ops = false",
    "SET GLOBAL lock_configuration = true",
)
# Two sessions opening one database at once must not both find it unlocked.
_opening = threading.Lock()

# DuckDB before 2.0 (the one Python 3.10 gets) divides by zero into NULL whatever its
# settings. There each connection shadows the engine's division operators with macros of
# its own that raise the same error the engine raises from 2.0 on, and otherwise call the
# engine's operator; a NULL dividend stays NULL, as it does there.
_DIVISION_OPERATORS = ('"/"', '"//"', '"%"', "mod")
_RAISING_DIVISION = (
    "CREATE TEMP MACRO {op}(a, b) AS CASE WHEN b = 0 AND a IS NOT NULL "
    "THEN error('Division by zero') ELSE system.main.{op}(a, b) END"
)


def _divides_into_null(conn: duckdb.DuckDBPyConnection) -> bool:
    try:
        conn.execute("SELECT 1 % 0").fetchall()
    except duckdb.Error:
        return False
    return True


def connect(target: str) -> duckdb.DuckDBPyConnection:
    """A connection to `target` (a file, ":memory:" or ":memory:NAME"), its database
    configured and locked."""
    with _opening:
        conn = duckdb.connect(target, config=OPEN_CONFIG)
        try:
            # fetchall: a result read only in part would hold its transaction open.
            [(locked,)] = conn.execute("SELECT current_setting('lock_configuration')").fetchall()
            if not locked:
                for statement in DATABASE_SETTINGS:
                    conn.execute(statement)
            # Temporary macros belong to the connection: every connection makes its own.
            if _divides_into_null(conn):
                for op in _DIVISION_OPERATORS:
                    conn.execute(_RAISING_DIVISION.format(op=op))
        except BaseException:
            conn.close()
            raise
    return conn
