"""Reference cycles through the core's objects: a type handler, row factory or converter
that leads back to its connection or cursor is freed by the cycle collector, and the
connection's session is ended with its closing exchange when that happens."""

from __future__ import annotations

import gc
import itertools
import os
import subprocess
import sys
import textwrap
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("duckdb")

from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402

_names = itertools.count()
QUERY = "select 7 from (values (1), (2)) as t(x)"


def handler_in_module(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    # A handler defined at a module's top level: its globals hold the connection.
    module: dict[str, Any] = {"conn": conn}
    exec("def handler(cursor, name, default_type, size, precision, scale):\n    return None",
         module)  # fmt: skip
    conn.outputtypehandler = module["handler"]
    return conn


def handler_closing_over_connection(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    def handler(cursor: Any, metadata: Any) -> None:
        return None if conn else None

    conn.outputtypehandler = handler
    return conn


def cursor_handler_closing_over_cursor(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    def handler(cursor: Any, metadata: Any) -> None:
        return None if cur else None

    cur.outputtypehandler = handler
    return cur


def converter_closing_over_cursor(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    # The handler holds nothing; the fetch variable's converter holds the cursor.
    def handler(cursor: Any, name: Any, default_type: Any, size: Any, precision: Any,
                scale: Any) -> Any:  # fmt: skip
        return cursor.var(int, outconverter=lambda value: value if cur else value)

    cur.outputtypehandler = handler
    return cur


def row_factory_closing_over_cursor(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    # Set once the statement is prepared: preparing another one resets the row factory.
    cur.execute(QUERY)
    cur.rowfactory = lambda *values: values if cur else values
    return cur


def input_handler_closing_over_cursor(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    def handler(cursor: Any, value: Any, num_elements: int) -> None:
        return None if cur else None

    cur.inputtypehandler = handler
    cur.execute("select ? from (values (1)) as t(x)", [5])
    return cur


def handler_holding_a_row_iterator(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    # The cursor's handler reaches the cursor only through an iterator over its rows.
    cur.execute(QUERY)
    rows = iter(cur)
    next(rows)

    def handler(cursor: Any, metadata: Any) -> None:
        return None if rows else None

    cur.outputtypehandler = handler
    return cur


def handler_holding_a_large_object(conn: nivradb.Connection, cur: nivradb.Cursor) -> Any:
    # The connection's core object, not the package's, is in this cycle.
    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    lob.write(b"abc", 1)

    def handler(cursor: Any, metadata: Any) -> None:
        return None if lob else None

    conn.outputtypehandler = handler
    return lob


# Each makes a cycle and returns the package object that it holds.
CYCLES: list[Callable[[nivradb.Connection, nivradb.Cursor], Any]] = [
    handler_in_module,
    handler_closing_over_connection,
    cursor_handler_closing_over_cursor,
    converter_closing_over_cursor,
    row_factory_closing_over_cursor,
    input_handler_closing_over_cursor,
    handler_holding_a_row_iterator,
    handler_holding_a_large_object,
]


def _open_in_cycle(
    server: SqliServer, make_cycle: Callable[[nivradb.Connection, nivradb.Cursor], Any]
) -> tuple[weakref.ref[Any], weakref.ref[Any], weakref.ref[Any]]:
    dsn = server.dsn(DATABASE=f"cycles_{next(_names)}")
    conn = nivradb.connect(dsn, TEST_USER, TEST_PASSWORD)
    cur = conn.cursor()
    held = make_cycle(conn, cur)
    cur.execute(QUERY)
    assert [tuple(row) for row in cur.fetchall()] in ([(7,), (7,)], [(7,)])
    return weakref.ref(held), weakref.ref(conn), weakref.ref(cur)


@pytest.mark.parametrize("make_cycle", CYCLES, ids=lambda f: f.__name__)
def test_a_cycle_through_the_core_is_collected_and_ends_the_session(
    database_server: SqliServer, make_cycle: Callable[..., Any]
) -> None:
    gc.collect()
    held_ref, conn_ref, cur_ref = _open_in_cycle(database_server, make_cycle)
    # Only the collector can free what the cycle holds.
    assert held_ref() is not None
    gc.collect()
    assert (held_ref(), conn_ref(), cur_ref()) == (None, None, None)
    (session,) = database_server.connections
    assert session.ended.wait(10)
    assert session.requests[-1][-1][0] == "SQ_EXIT"
    assert database_server.errors == []


def test_a_script_with_a_module_level_handler_exits_cleanly(database_server: SqliServer) -> None:
    script = textwrap.dedent(f"""
        import nivradb

        def conv(value):
            return value + 1

        def handler(cursor, name, default_type, size, precision, scale):
            return cursor.var(int, outconverter=conv)

        conn = nivradb.connect({database_server.dsn(DATABASE="cycles_script")!r},
                               {TEST_USER!r}, {TEST_PASSWORD!r})
        cur = conn.cursor()
        cur.outputtypehandler = handler
        conn.outputtypehandler = handler
        cur.execute("select 41 from (values (1)) as t(x)")
        print(cur.fetchall())
    """)
    tests = Path(__file__).resolve().parent
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
        cwd=tests, env={**os.environ, "PYTHONPATH": str(tests)},
    )  # fmt: skip
    assert (result.returncode, result.stdout, result.stderr) == (0, "[(42,)]\n", "")
    (session,) = database_server.connections
    assert session.ended.wait(10)
    assert session.requests[-1][-1][0] == "SQ_EXIT"
