"""What the errors a new user meets say: the range of the integer type a value missed, why a
NaN bound for text is refused, whether the connection was closed or its server went away,
and where in the statement a server error lies."""

from __future__ import annotations

import math
from collections.abc import Callable
from decimal import Decimal
from typing import Any

import pytest
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER
from sqliserver.faults import Close
from sqliserver.server import SqliServer

import nivradb

pytest.importorskip("duckdb")


@pytest.fixture
def conn(database_conn: nivradb.Connection) -> nivradb.Connection:
    database_conn.autocommit = True
    return database_conn


# Integer ranges ---------------------------------------------------------------------------

SMALLINT_RANGE = "out of the range of a SMALLINT ("
INTEGER_RANGE = "out of the range of an INTEGER, INT8 or BIGINT ("


@pytest.mark.parametrize(
    ("sql_type", "value", "said"),
    [("SMALLINT", 2**15, SMALLINT_RANGE),
     ("INTEGER", -(2**31), INTEGER_RANGE),
     ("SERIAL", 2**31, INTEGER_RANGE),
     ("BIGINT", 2**63, INTEGER_RANGE),
     ("BIGINT", -(2**63), INTEGER_RANGE),
     ("INT8", 2**64, INTEGER_RANGE)],
)  # fmt: skip
def test_an_integer_out_of_range_is_said_to_miss_a_range_its_type_has(
    conn: nivradb.Connection, sql_type: str, value: int, said: str
) -> None:
    cur = conn.cursor()
    cur.execute(f"create table t (v {sql_type})")
    runs = [lambda: cur.execute("insert into t values (?)", (value,))]
    if value > 0:  # the test server's engine takes its own smallest integers as literals
        runs.append(lambda: cur.execute(f"insert into t values ({value})"))
    for run in runs:
        with pytest.raises(nivradb.DataError) as info:
            run()
        assert said in str(info.value) and "characters)" not in str(info.value)  # not cut


# A NaN bound for text ----------------------------------------------------------------------

FOR_TEXT = (
    "the number is NaN or infinite, which the driver does not turn into text for a parameter "
    "that takes text: pass the text to store as a str (str(value), say), or None for NULL"
)
FOR_NUMBERS = (
    "the number is NaN or infinite: a column of numbers (integer, DECIMAL, MONEY or FLOAT) "
    "holds finite numbers only"
)


@pytest.mark.parametrize(
    ("sql_type", "described", "said"),
    [("VARCHAR(20)", "VARCHAR", FOR_TEXT), ("CHAR(5)", "CHAR(5)", FOR_TEXT),
     ("NCHAR(5)", "NCHAR(5)", FOR_TEXT), ("LVARCHAR(30)", "LVARCHAR", FOR_TEXT),
     ("FLOAT", "FLOAT", FOR_NUMBERS), ("DECIMAL(5,2)", "DECIMAL(5,2)", FOR_NUMBERS)],
)  # fmt: skip
def test_a_nan_bound_for_text_is_refused_as_no_text(
    conn: nivradb.Connection, sql_type: str, described: str, said: str
) -> None:
    cur = conn.cursor()
    cur.execute(f"create table t (n integer, v {sql_type})")
    for value in (math.nan, -math.inf, Decimal("NaN")):
        for rows, place in (([(1, value)], "parameter 2"),
                            ([(1, 1), (2, value)], "parameter 2, row 1")):  # fmt: skip
            with pytest.raises(nivradb.DataError) as info:
                if len(rows) == 1:
                    cur.execute("insert into t values (?, ?)", rows[0])
                else:
                    cur.executemany("insert into t values (?, ?)", rows)
            assert info.value.code == "ERR_NUMBER_NOT_FINITE"
            assert said in str(info.value)
            assert f"({place}, described as {described})" in str(info.value)
    cur.execute("select count(*) from t")
    assert cur.fetchone() == (0,)


# Closed or lost -----------------------------------------------------------------------------

CLOSED = (
    "not connected to a server: the connection was closed (by close() or at the end of its "
    "with block); open a new connection to go on"
)
LOST = (
    "not connected to a server: the session was lost in an earlier call (the server went away "
    "or ended it, a time-out, a reply that could not be read, Ctrl-C); open a new connection "
    "to go on"
)

# What a program may call on a connection after its session is over, given the connection,
# a cursor made while it was open and a large object.
LATER_CALLS: dict[str, Callable[[nivradb.Connection, nivradb.Cursor, Any], object]] = {
    "commit": lambda conn, cur, lob: conn.commit(),
    "ping": lambda conn, cur, lob: conn.ping(),
    "execute": lambda conn, cur, lob: cur.execute("select 1"),
    "large-object read": lambda conn, cur, lob: lob.read(),
}


def not_connected_texts(conn: nivradb.Connection, cur: nivradb.Cursor, lob: Any) -> set[str]:
    """What the later calls say (those of a large object when there is one)."""
    texts = set()
    for name, call in LATER_CALLS.items():
        if lob is None and name.startswith("large-object"):
            continue
        with pytest.raises(nivradb.InterfaceError) as info:
            call(conn, cur, lob)
        assert info.value.code == "ERR_NOT_CONNECTED"
        texts.add(str(info.value))
    return texts


def test_a_closed_connection_says_it_was_closed(database_server: SqliServer) -> None:
    dsn = database_server.dsn(DATABASE="texts_closed")
    conn = nivradb.connect(dsn, TEST_USER, TEST_PASSWORD)
    cur = conn.cursor()
    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    conn.close()
    assert not_connected_texts(conn, cur, lob) == {CLOSED}
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
    assert not_connected_texts(conn, cur, None) == {CLOSED}


def test_a_connection_whose_server_went_away_says_its_session_was_lost(
    sqli_server: SqliServer,
) -> None:
    conn = nivradb.connect(sqli_server.dsn(READ_TIMEOUT=5), "user", "secret")
    cur = conn.cursor()
    lob = None  # the scripted server keeps no large objects
    sqli_server.script("SQ_TXSTATE", fault=Close())  # no answer: the server goes away
    with pytest.raises(nivradb.OperationalError) as info:
        conn.ping()
    assert info.value.code == "ERR_CONNECTION_CLOSED"
    assert not_connected_texts(conn, cur, lob) == {LOST}
    conn.close()  # the session is over: nothing to do
    for call in (conn.commit, conn.ping):
        with pytest.raises(nivradb.InterfaceError) as closed:
            call()
        assert str(closed.value) == CLOSED


# Where a server error lies ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("statement", "values", "place"),
    [("select * frm t where v = ?", ("secret",),
      "(at position 14 of the statement, near 't where v = ?')"),
     ("selec v from t", (), "(at position 1 of the statement, near 'selec v from t')"),
     ("select v\nfrom t where v = 'x' and\n  v = = 'abcdefghijklmnopqrstuvwxyz0123456789'", (),
      "(at position 41 of the statement, near '= \\'abcdefghijklmnopqrstuvwxyz0'...)"),
     ("select nosuch from t", (), "(at position 8 of the statement, near 'nosuch from t')")],
    ids=["syntax after a marker", "syntax at the start", "long and on lines", "unknown name"],
)  # fmt: skip
def test_a_server_error_with_an_offset_says_where_it_lies(
    conn: nivradb.Connection, statement: str, values: tuple[Any, ...], place: str
) -> None:
    cur = conn.cursor()
    cur.execute("create table t (v varchar(40))")
    with pytest.raises(nivradb.ProgrammingError) as info:
        cur.execute(statement, values)
    assert info.value.offset == int(place.split()[2])
    assert str(info.value).endswith(place)
    assert "secret" not in str(info.value)  # a bound value is never shown
    # An error that lies nowhere in the text says nothing of a place.
    with pytest.raises(nivradb.DataError) as info:
        cur.execute("select 1 / 0")
        cur.fetchall()
    assert info.value.offset == 0 and "position" not in str(info.value)
