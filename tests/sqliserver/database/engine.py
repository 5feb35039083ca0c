"""Opening the embedded engine so that a logged-in client reaches nothing but the
server's databases (one user's, all in one engine): no files of the server machine
(read_text, COPY … TO, ATTACH), no network, no extensions installed or loaded on demand,
and no setting that undoes this. Its memory is bounded: past its limit the engine spills
to a directory of the server's own in the temporary folder, which goes when the server
process ends.

One engine holds every database of a server (each attached to it, in memory) under one
memory limit; its settings are made once, when it is opened, and then locked. Each session
has a connection of its own to it.
"""

from __future__ import annotations

import atexit
import re
import shutil
import tempfile
import threading

import duckdb

# What one database may hold in memory, by default: enough for the tests' largest values,
# small beside a developer's machine (the engine's own default is most of the machine).
DEFAULT_MEMORY_LIMIT = "512MiB"
# A memory limit as the engine reads it: a number and a unit.
MEMORY_LIMIT = re.compile(r"\d+(\.\d+)?\s*([KMGT]i?B|B)", re.IGNORECASE)

# Given when the database is opened, before any statement of a client can run; the spill
# directory is added by `connect`. One thread: a session runs one statement at a time on
# small tables, and a pool of a thread per core for each database (every test opens its
# own) costs more to start and stop than it ever saves.
OPEN_CONFIG = {
    "enable_external_access": False,
    "autoinstall_known_extensions": False,
    "autoload_known_extensions": False,
    "memory_limit": DEFAULT_MEMORY_LIMIT,
    "threads": 1,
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

# The engine from 2.0 on also starts a pool of threads for asynchronous reads and writes,
# 32 of them whatever `threads` says, for each database: the in-memory databases here do
# no such I/O, so none is started where the engine knows the setting. An engine before 2.0
# has no such pool, but opens a default database when it is imported, with a thread per
# core, which the server never uses: that one is held to one thread.
_NO_ASYNC_THREADS = {"async_threads": 0}
_async_setting: bool | None = None


def _thread_settings() -> dict[str, int]:
    """The settings that keep the engine to its one thread (what this engine knows)."""
    global _async_setting
    if _async_setting is None:
        try:
            duckdb.connect(":memory:", config=_NO_ASYNC_THREADS).close()
            _async_setting = True
        except duckdb.Error:
            _async_setting = False
            duckdb.default_connection().execute("SET threads = 1")
    return _NO_ASYNC_THREADS if _async_setting else {}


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


_spill: str | None = None


def spill_directory() -> str:
    """The directory every database of this process spills to (the engine names its files
    after the database, so they share it), made on first use and removed at exit."""
    global _spill
    with _opening:
        if _spill is None:
            _spill = tempfile.mkdtemp(prefix="nivradb-sqliserver-spill-")
            atexit.register(shutil.rmtree, _spill, ignore_errors=True)
        return _spill


def open_engine(target: str, memory_limit: str = DEFAULT_MEMORY_LIMIT) -> duckdb.DuckDBPyConnection:
    """The engine of a server's databases: `target` (a file, or ":memory:" for one whose
    databases are all in memory), configured and locked. `memory_limit` bounds everything
    it holds, whatever the number of databases attached to it; past it the engine spills
    to disk."""
    config = {**OPEN_CONFIG, "memory_limit": memory_limit, "temp_directory": spill_directory()}
    with _opening:
        config.update(_thread_settings())
        conn = duckdb.connect(target, config=config)
        try:
            # fetchall: a result read only in part would hold its transaction open.
            [(locked,)] = conn.execute("SELECT current_setting('lock_configuration')").fetchall()
            if not locked:
                for statement in DATABASE_SETTINGS:
                    conn.execute(statement)
        except BaseException:
            conn.close()
            raise
    return conn


def session_connection(
    engine: duckdb.DuckDBPyConnection, database: str | None = None
) -> duckdb.DuckDBPyConnection:
    """A connection of its own to `engine` for one session, working in `database` (an
    attached one) when given."""
    conn = engine.cursor()
    try:
        if database is not None:
            conn.execute(f"USE {quote(database)}")
        # Temporary macros belong to the connection: every connection makes its own.
        if _divides_into_null(conn):
            for op in _DIVISION_OPERATORS:
                conn.execute(_RAISING_DIVISION.format(op=op))
    except BaseException:
        conn.close()
        raise
    return conn


def quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'
