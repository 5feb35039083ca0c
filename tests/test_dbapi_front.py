"""The DB-API front as a user meets it: exception classes chosen by the server's error
code, blank statements, closing after failures, rowcount, fetching before any execute,
the forms that executemany and setinputsizes take, byte buffers as values, and how many
rows each fetch request asks for."""

from __future__ import annotations

import itertools
import math
import re
import sys
from collections.abc import Callable, Iterator
from typing import Any

import pytest

pytest.importorskip("duckdb")

from sqliserver.faults import Close  # noqa: E402
from sqliserver.scripted import server_error  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402
from nivradb import driver, errors  # noqa: E402


@pytest.fixture
def conn(database_conn: nivradb.Connection) -> nivradb.Connection:
    return database_conn


def scalar(conn: nivradb.Connection, sql: str) -> Any:
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


# Exception classes ----------------------------------------------------------------------

# Server error texts as the core hands them over, and the class and code they give.
WRAPPED = [
    ("ERROR: -268: Unique constraint (pk) violated.", nivradb.IntegrityError, -268),
    ("ERROR: -691: Missing key in referenced table.", nivradb.IntegrityError, -691),
    ("ERROR: -692: Key value is still referenced.", nivradb.IntegrityError, -692),
    ("ERROR: -201: A syntax error has occurred.", nivradb.ProgrammingError, -201),
    ("ERROR: -1202: An attempt was made to divide by zero.", nivradb.DataError, -1202),
    ("ERROR: -143: ISAM error: deadlock detected", nivradb.OperationalError, -143),
    ("ERROR: -746: anything the routine said", nivradb.DatabaseError, -746),
    ("ERROR: -4242: Unknown error code.", nivradb.DatabaseError, -4242),
    ("a text without a code", nivradb.DatabaseError, None),
]


@pytest.mark.parametrize(("text", "cls", "code"), WRAPPED)
def test_server_error_class_and_code_come_from_the_number(
    text: str, cls: type, code: int | None
) -> None:
    wrapper = errors.ErrorWrapper(message=text, offset=7)
    error = wrapper.exc_type(wrapper)
    assert type(error) is cls
    assert (error.code, error.offset, error.message, str(error)) == (code, 7, text, text)


def test_server_code_ranges_run_low_first_and_never_overlap() -> None:
    # A range written high end first holds no code, and its codes fall to DatabaseError.
    ranges = sorted(errors._SERVER_CODE_RANGES, key=lambda r: r[0])
    assert [r for r in ranges if r[0] > r[1]] == []
    assert [(a, b) for a, b in itertools.pairwise(ranges) if b[0] <= a[1]] == []


# What a catalogue text says decides the class of its code.
TEXT_CLASSES = [
    (re.compile(r"duplicate value|constraint \(%s\) violated|insert a null", re.I),
     nivradb.IntegrityError),
    (re.compile(r"syntax error|is not in the database|not found in any table|too many values"
                r"|not enough values", re.I), nivradb.ProgrammingError),
    (re.compile(r"deadlock|locks available|not enough core|no space left|connection refused"
                r"|connection is broken|connection does not exist|incorrect password", re.I),
     nivradb.OperationalError),
]  # fmt: skip


def test_catalogue_texts_decide_the_class_of_their_codes() -> None:
    matched = 0
    for code, text in driver.ERR_MSG_FORMAT.items():
        for pattern, cls in TEXT_CLASSES:
            if pattern.search(text):
                matched += 1
                assert errors.server_error_class(code) is cls, (code, text)
    assert matched >= 15


# Statements -----------------------------------------------------------------------------


@pytest.mark.parametrize("blank", ["", " \n\t "])
def test_a_blank_statement_is_refused_and_sends_nothing(
    database_server: SqliServer, conn: nivradb.Connection, blank: str
) -> None:
    cur = conn.cursor()
    cur.execute("create table t (n integer)")
    cur.execute("insert into t values (1)")
    sent = len(database_server.requests)
    for run in (
        lambda: cur.execute(blank),
        lambda: cur.executemany(blank, [(1,)]),
        lambda: conn.cursor().execute(blank),
    ):
        with pytest.raises(nivradb.ProgrammingError) as info:
            run()
        assert info.value.code == "ERR_EMPTY_STATEMENT"
        assert cur.rowcount == -1  # nothing ran: the insert's count is gone
    assert len(database_server.requests) == sent
    assert scalar(conn, "select count(*) from t") == 1
    # None runs the statement prepared on the cursor again; a new cursor has none.
    cur.execute("insert into t values (2)")
    assert cur.execute(None) is cur
    assert scalar(conn, "select count(*) from t where n = 2") == 2
    with pytest.raises(nivradb.ProgrammingError):
        conn.cursor().execute(None)


FETCHES: dict[str, Callable[[nivradb.Cursor], Any]] = {
    "fetchone": lambda cur: cur.fetchone(),
    "fetchmany": lambda cur: cur.fetchmany(2),
    "fetchall": lambda cur: cur.fetchall(),
    "iteration": lambda cur: list(cur),
}


@pytest.mark.parametrize("fetch", FETCHES)
def test_rowcount_of_a_query_is_known_once_its_rows_are_all_fetched(
    conn: nivradb.Connection, fetch: str
) -> None:
    cur = conn.cursor()
    assert cur.rowcount == -1
    with pytest.raises(nivradb.InterfaceError) as info:
        FETCHES[fetch](cur)
    assert info.value.code == "ERR_NOT_EXECUTED"
    cur.execute("create table t (n integer)")
    cur.executemany("insert into t values (?)", ((i,) for i in range(5)))  # a generator
    assert cur.rowcount == 5
    cur.execute("update t set n = n + 10 where n < 3")
    assert cur.rowcount == 3
    cur.execute("select n from t")
    assert cur.rowcount == -1
    cur.fetchone()
    assert cur.rowcount == -1
    while FETCHES[fetch](cur) not in (None, []):
        pass
    assert cur.rowcount == 5


def test_setinputsizes_takes_sizes_and_none_besides_types(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (n integer, s varchar(20))")
    assert cur.setinputsizes(None, 20) == [None, None]
    cur.execute("insert into t values (?, ?)", (1, "one"))
    declared = cur.setinputsizes([int, 20])  # one list of entries, as PEP 249 has it
    assert declared[0] is not None and declared[1] is None
    cur.execute("insert into t values (?, ?)", (2, "two"))
    cur.execute("select n, s from t order by n")
    assert cur.fetchall() == [(1, "one"), (2, "two")]


def test_bytearray_and_memoryview_bind_as_bytes(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (n integer, b byte)")
    values = [b"\x00ab", bytearray(b"cd\xff"), memoryview(b"xefx")[1:3]]
    cur.execute("insert into t values (?, ?)", (0, values[1]))
    cur.executemany("insert into t values (?, ?)", [(i + 1, v) for i, v in enumerate(values)])
    cur.execute("select b from t order by n")
    assert cur.fetchall() == [(b"cd\xff",), (b"\x00ab",), (b"cd\xff",), (b"ef",)]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_a_non_finite_number_for_a_decimal_says_so(conn: nivradb.Connection, value: float) -> None:
    cur = conn.cursor()
    cur.execute("create table t (d decimal(10,2))")
    with pytest.raises(nivradb.DataError, match="NaN or infinite"):
        cur.execute("insert into t values (?)", (value,))
    cur.execute("insert into t values (?)", (1.5,))  # the session goes on


# Closing --------------------------------------------------------------------------------


def connect_to(server: SqliServer) -> nivradb.Connection:
    return nivradb.connect(server.dsn(READ_TIMEOUT=2), "user", "password")


def chain(error: BaseException | None) -> Iterator[BaseException]:
    """The exceptions a traceback of ``error`` shows, each once (a cycle would hang it)."""
    seen: list[BaseException] = []
    while error is not None:
        assert all(error is not e for e in seen), "the chain of errors is a cycle"
        seen.append(error)
        yield error
        error = error.__cause__ or error.__context__


def test_closing_twice_or_after_the_server_is_gone_does_nothing(
    sqli_server: SqliServer,
) -> None:
    conn = connect_to(sqli_server)
    cur = conn.cursor()
    sqli_server.script("SQ_TXSTATE", fault=Close(0))
    with pytest.raises(nivradb.OperationalError):
        conn.ping()
    for close in (cur.close, cur.close, conn.close, conn.close):
        close()
    with pytest.raises(nivradb.InterfaceError):
        conn.ping()


class BlockError(Exception):
    """The error of a with block's own code."""


def lose_the_session(server: SqliServer, conn: nivradb.Connection) -> None:
    server.script("SQ_TXSTATE", fault=Close(0))
    conn.ping()


def fail_in_the_block(server: SqliServer, conn: nivradb.Connection) -> None:
    raise BlockError("the block's own error")


def refuse_the_rollback(server: SqliServer, conn: nivradb.Connection) -> None:
    server.script("SQ_ROLLBACK", [server_error(-255), ("SQ_EOT", {})])
    fail_in_the_block(server, conn)


def drop_at_the_rollback(server: SqliServer, conn: nivradb.Connection) -> None:
    server.script("SQ_ROLLBACK", fault=Close(0))
    fail_in_the_block(server, conn)


# How the block ends, its error, and the errors chained to it: a session lost in the block
# has nothing left to roll back or close, so only a rollback that did fail is chained (and
# the close after a rollback that lost the session says nothing).
WITH_BLOCK_ENDINGS = [
    (lose_the_session, nivradb.OperationalError, []),
    (fail_in_the_block, BlockError, []),
    (refuse_the_rollback, BlockError, [nivradb.DatabaseError]),
    (drop_at_the_rollback, BlockError, [nivradb.OperationalError]),
]


@pytest.mark.parametrize(("block", "raised", "chained"), WITH_BLOCK_ENDINGS)
def test_a_with_block_raises_its_own_error_with_only_real_failures_chained(
    sqli_server: SqliServer,
    block: Callable[[SqliServer, nivradb.Connection], None],
    raised: type[BaseException],
    chained: list[type[BaseException]],
) -> None:
    with pytest.raises(BaseException) as info, connect_to(sqli_server) as conn:
        block(sqli_server, conn)
    error = info.value
    assert type(error) is raised
    assert [type(e) for e in chain(error)][1:] == chained
    notes = getattr(error, "__notes__", [])
    assert len(notes) == (len(chained) if sys.version_info >= (3, 11) else 0)
    assert conn._impl is None  # closed all the same


# Fetch sizes ----------------------------------------------------------------------------


def fetch_sizes(server: SqliServer, since: int) -> list[int]:
    return [
        fields["fetch_array_size"]
        for request in server.requests[since:]
        for name, fields in request
        if name == "SQ_NFETCH"
    ]


def test_fetchall_and_iteration_fill_each_reply_at_the_default_arraysize(
    database_server: SqliServer, conn: nivradb.Connection
) -> None:
    rows = [(i,) for i in range(3000)]
    cur = conn.cursor()
    cur.execute("create table t (n integer)")
    cur.executemany("insert into t values (?)", rows)
    assert cur.arraysize == 1
    for fetch in (lambda: cur.fetchall(), lambda: list(cur)):
        cur.execute("select n from t order by n")
        mark = len(database_server.requests)
        assert fetch() == rows
        sizes = fetch_sizes(database_server, mark)
        assert len(sizes) < 10 and min(sizes) > 100
        assert cur.arraysize == 1  # as the user set it
    # fetchone still asks for arraysize rows; fetchmany for the rows it wants.
    cur.execute("select n from t order by n")
    mark = len(database_server.requests)
    assert cur.fetchone() == (0,) and cur.fetchmany(2) == [(1,), (2,)]
    assert fetch_sizes(database_server, mark) == [1, 2]
