"""What a call that fails leaves on its cursor (no result, whichever step failed), and the
NUL character that the server reads as an end: in a statement text and as a text value."""

from __future__ import annotations

import itertools
from collections.abc import Callable, Iterator
from typing import Any

import pytest

pytest.importorskip("duckdb")

from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402

Call = Callable[[nivradb.Cursor], Any]
_names = itertools.count()

QUERY = "select id from v order by id"


def uneven_rows() -> Iterator[tuple[int, ...]]:
    yield (1,)
    yield (1, 2)


def failing_rows() -> Iterator[tuple[int]]:
    yield (1,)
    raise KeyError("the caller's rows")


# Every way a call fails, before anything is sent or at the server, with the error it
# raises: (call, error class, driver code or None for a server error).
FAILED_CALLS: dict[str, tuple[Call, type[Exception], str | None]] = {
    "server error": (lambda c: c.execute("select nothing from v"), nivradb.DatabaseError, None),
    "syntax error": (lambda c: c.execute("selec id fro v"), nivradb.DatabaseError, None),
    "too few parameters": (
        lambda c: c.execute("select id from v where id > ? and id < ?", (1,)),
        nivradb.ProgrammingError, "ERR_WRONG_PARAMETER_COUNT",
    ),
    "unsupported value": (
        lambda c: c.execute("select id from v where id > ?", (object(),)),
        nivradb.NotSupportedError, "ERR_PYTHON_VALUE_NOT_SUPPORTED",
    ),
    "executemany of a select": (
        lambda c: c.executemany("select id from v where id > ?", [(1,), (2,)]),
        nivradb.NotSupportedError, "ERR_EXECUTEMANY_NOT_SUPPORTED",
    ),
    "NaN refused before sending": (
        lambda c: c.execute("insert into t values (?, 'a')", (float("nan"),)),
        nivradb.DataError, "ERR_NUMBER_NOT_FINITE",
    ),
    "parameters not a sequence": (
        lambda c: c.execute("select id from v where id > ?", 1),
        nivradb.ProgrammingError, "ERR_WRONG_EXECUTE_PARAMETERS_TYPE",
    ),
    "empty statement": (lambda c: c.execute("  "), nivradb.ProgrammingError, "ERR_EMPTY_STATEMENT"),
    "uneven executemany rows": (
        lambda c: c.executemany("insert into t values (?, 'a')", uneven_rows()),
        nivradb.ProgrammingError, "ERR_WRONG_EXECUTEMANY_PARAMETERS_COUNT",
    ),
    "executemany rows that raise": (
        lambda c: c.executemany("insert into t values (?, 'a')", failing_rows()),
        KeyError, None,
    ),
    "NUL in the statement": (
        lambda c: c.execute("select id from v\x00 where id = 1"),
        nivradb.ProgrammingError, "ERR_STATEMENT_HOLDS_NUL",
    ),
    "NUL as a text value": (
        lambda c: c.execute("insert into t values (1, ?)", ("\x00",)),
        nivradb.DataError, "ERR_TEXT_IS_NULL_IMAGE",
    ),
}  # fmt: skip


@pytest.fixture
def conn(database_conn: nivradb.Connection) -> nivradb.Connection:
    database_conn.autocommit = True
    setup = database_conn.cursor()
    setup.execute("create table v (id integer)")
    setup.executemany("insert into v values (?)", [(1,), (2,), (3,)])
    setup.execute("create table t (id integer, s varchar(10))")
    setup.close()
    return database_conn


@pytest.mark.parametrize("had_result", [True, False], ids=["after a query", "fresh"])
@pytest.mark.parametrize("way", FAILED_CALLS)
def test_a_failed_call_leaves_the_cursor_without_a_result(
    conn: nivradb.Connection, way: str, had_result: bool
) -> None:
    call, error, code = FAILED_CALLS[way]
    cur = conn.cursor()
    if had_result:
        assert cur.execute(QUERY).fetchone() == (1,)
    with pytest.raises(error) as info:
        call(cur)
    if code is not None:
        assert info.value.code == code  # type: ignore[attr-defined]
    # What a fresh cursor says, never the old query's rows, description or count.
    assert cur.description is None
    assert cur.rowcount == -1
    for fetch in (cur.fetchone, cur.fetchmany, cur.fetchall, lambda: next(cur), lambda: iter(cur)):
        with pytest.raises(nivradb.InterfaceError) as info:
            fetch()
        assert info.value.code == "ERR_NOT_EXECUTED"  # type: ignore[attr-defined]
    # The cursor is whole: the next call runs, and its rows are all there.
    assert cur.execute(QUERY).fetchall() == [(1,), (2,), (3,)]


def test_a_refused_executemany_keeps_the_core_row_count(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.executemany("insert into t values (?, 'a')", [(1,), (2,)])
    assert cur.rowcount == 2
    with pytest.raises(nivradb.NotSupportedError):
        cur.executemany("select id from v where id > ?", [(1,)])
    # Nothing was sent: the core keeps the count the cursor had; the DB-API cursor reports
    # the state of a failed call.
    assert cur._cyobj.rowcount == 2 and not cur._cyobj.executed
    assert cur.rowcount == -1


def test_iteration_stops_at_a_close_and_at_a_failed_call(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.arraysize = 10  # every row waits in the buffer after the first
    assert next(cur.execute(QUERY)) == (1,)
    cur.close()
    with pytest.raises(nivradb.InterfaceError) as info:
        next(cur)
    assert info.value.code == "ERR_CURSOR_CLOSED"
    cur = conn.cursor()
    cur.arraysize = 10
    rows = iter(cur.execute(QUERY))
    assert rows is cur and next(rows) == (1,)
    with pytest.raises(nivradb.ProgrammingError):
        cur.execute("  ")
    with pytest.raises(nivradb.InterfaceError) as info:
        next(rows)
    assert info.value.code == "ERR_NOT_EXECUTED"


def test_a_statement_holding_nul_is_refused_before_anything_is_sent(
    conn: nivradb.Connection,
) -> None:
    cur = conn.cursor()
    cur.execute("insert into t values (3, 'a')")
    for statement, position in [("update t set s = 'b'\x00 where id = 9", 20), ("\x00", 0),
                                ("select 1; \x00drop table t", 10)]:  # fmt: skip
        for run in (cur.execute, lambda text: cur.executemany(text, [()])):
            with pytest.raises(nivradb.ProgrammingError) as info:
                run(statement)
            assert info.value.code == "ERR_STATEMENT_HOLDS_NUL"
            assert info.value.details == {"position": position}
            assert f"position {position}" in str(info.value)
    assert cur.execute("select id, s from t").fetchall() == [(3, "a")]


@pytest.mark.parametrize("write", ["execute", "new-batch", "put", "row-by-row"])
@pytest.mark.parametrize("column", ["CHAR(4)", "NCHAR(4)", "VARCHAR(4)"])
def test_a_text_value_with_the_bytes_of_null_is_refused_naming_its_parameter(
    database_server: SqliServer, write: str, column: str
) -> None:
    options = {"execute": "", "new-batch": "", "put": "USE_PUT=1;", "row-by-row": "USE_NEWBATCH=0;"}
    dsn = database_server.dsn(DATABASE=f"nul_{next(_names)}") + options[write]
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute(f"create table n (id integer, s {column})")
        insert = "insert into n values (?, ?)"
        for value in ["\x00", "\x00  ", b"\x00"]:
            with pytest.raises(nivradb.DataError) as info:
                if write == "execute":
                    cur.execute(insert, (1, value))
                else:
                    cur.executemany(insert, [(1, value), (2, "a")])
            assert info.value.code == "ERR_TEXT_IS_NULL_IMAGE"
            assert info.value.details["parameter"] == 2
            assert "parameter 2" in str(info.value)
        # A NUL among other characters is text, and NULL stays None.
        cur.executemany(insert, [(3, "\x00a"), (4, None)])
        rows = cur.execute("select id, s from n order by id").fetchall()
        assert [(i, s if s is None else s.rstrip()) for i, s in rows] == [(3, "\x00a"), (4, None)]
