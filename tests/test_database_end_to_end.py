"""The package's public API end to end against the test server's database mode: values of
every column type written with parameters and read back, transactions, server errors,
batches on each of their paths, scrolling and large objects."""

from __future__ import annotations

import datetime as dt
import enum
import itertools
import numbers
import os
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest

duckdb = pytest.importorskip("duckdb")

from sqliserver.database import DatabaseConfig, DatabaseSession  # noqa: E402
from sqliserver.database import session as db_session  # noqa: E402
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.fixtures import ServerStarter  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402

UTC = dt.timezone.utc
PLUS_2 = dt.timezone(dt.timedelta(hours=2))
_names = itertools.count()


@dataclass(frozen=True)
class As:
    """A value that reads back in another form than it was written."""

    sent: Any
    back: Any


def midnight(day: dt.date) -> As:
    return As(day, dt.datetime(day.year, day.month, day.day))  # DATE reads as a datetime


MOMENT = dt.datetime(2024, 2, 29, 13, 14, 15, 123456)


def kept(*fields: int) -> As:
    """MOMENT written into a DATETIME column that keeps only the leading `fields`."""
    return As(MOMENT, dt.datetime(*fields, *[1] * (3 - len(fields))))  # month, day from 1


# Column type, then the values written into it and read back. Every row also writes NULL.
ROUND_TRIPS: list[tuple[str, list[Any]]] = [
    ("SMALLINT", [0, -32767, 32767]),
    ("INTEGER", [1, -2147483647, 2147483647]),
    ("BIGINT", [-(2**63) + 1, 2**63 - 1]),
    ("DECIMAL(32,10)", [Decimal("9" * 22 + "." + "9" * 10), Decimal("0.0000000001"),
                        Decimal("-1234567890123456789012.1234567890")]),
    ("DECIMAL(32,0)", [Decimal("-" + "9" * 32)]),
    ("DECIMAL(12,2)", [Decimal("1.00"), Decimal("-0.05"), Decimal("1234567890.12")]),
    ("DECIMAL(16)", [Decimal("3.141592653589793"), Decimal("-12.5"), Decimal("1.5E+10")]),
    ("MONEY", [Decimal("1.25"), Decimal("-99999999999999.99")]),
    ("MONEY(8,3)", [Decimal("12345.678"), As(Decimal("0.5"), Decimal("0.500"))]),
    ("FLOAT", [0.1, -1.5e100, 0.0]),
    ("SMALLFLOAT", [0.25, -3.5]),
    ("CHAR(6)", ["abcdef", As("grü ", "grü  ")]),  # padded to six bytes
    ("VARCHAR(40)", ["", "a", "grüße, ½ € ✓ 日本"]),
    ("LVARCHAR(5000)", ["x" * 4000, "ünï"]),
    ("TEXT", ["", "text ✓ " * 5000]),
    ("BYTE", [b"", b"\x00\xff" * 3, bytes(range(256)) * 2000]),
    ("BOOLEAN", [True, False]),
    ("DATE", [midnight(dt.date(2024, 2, 29)), midnight(dt.date(1, 1, 1)),
              midnight(dt.date(9999, 12, 31))]),
    ("DATETIME YEAR TO SECOND", [dt.datetime(2024, 5, 6, 7, 8, 9)]),
    ("DATETIME YEAR TO FRACTION(5)", [dt.datetime(1999, 12, 31, 23, 59, 59, 123450)]),
    ("DATETIME YEAR TO FRACTION(3)", [dt.datetime(2000, 1, 1, 0, 0, 0, 5000)]),
    # A column keeps the fields of its qualifier; the finer ones read as zero.
    ("DATETIME YEAR TO YEAR", [kept(2024)]),
    ("DATETIME YEAR TO MONTH", [kept(2024, 2)]),
    ("DATETIME YEAR TO DAY", [kept(2024, 2, 29)]),
    ("DATETIME YEAR TO HOUR", [kept(2024, 2, 29, 13)]),
    ("DATETIME YEAR TO MINUTE", [kept(2024, 2, 29, 13, 14)]),
    ("DATETIME YEAR TO FRACTION(1)", [kept(2024, 2, 29, 13, 14, 15, 100000)]),
    ("DATETIME YEAR TO FRACTION(2)", [kept(2024, 2, 29, 13, 14, 15, 120000)]),
    ("DATETIME YEAR TO FRACTION(4)", [kept(2024, 2, 29, 13, 14, 15, 123400)]),
    # A column that starts after YEAR reads its fields before the start as 1900-01-01.
    ("DATETIME HOUR TO SECOND", [As(MOMENT, dt.datetime(1900, 1, 1, 13, 14, 15))]),
    ("DATETIME HOUR TO MINUTE", [As(MOMENT, dt.datetime(1900, 1, 1, 13, 14))]),
    ("DATETIME MONTH TO DAY", [As(dt.datetime(2024, 5, 6, 7, 8), dt.datetime(1900, 5, 6))]),
    ("DATETIME MONTH TO MINUTE",
     [As(dt.datetime(2024, 2, 28, 10, 30, 9), dt.datetime(1900, 2, 28, 10, 30))]),
    ("DATETIME DAY TO FRACTION(3)", [As(MOMENT, dt.datetime(1900, 1, 29, 13, 14, 15, 123000))]),
    ("TIMESTAMP WITH TIME ZONE", [dt.datetime(2024, 5, 6, 7, 8, 9, 123450, tzinfo=UTC),
                                  # the engine keeps the instant, in UTC
                                  As(dt.datetime(2024, 5, 6, 9, 8, 9, tzinfo=PLUS_2),
                                     dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC))]),
    ("INTERVAL YEAR TO MONTH", [nivradb.IntervalYM(3, 5), nivradb.IntervalYM(-1, -2)]),
    # A column that starts at MONTH counts the years in its months.
    ("INTERVAL MONTH(3) TO MONTH", [nivradb.IntervalYM(1, 2), nivradb.IntervalYM(-12, -6)]),
    ("INTERVAL DAY TO FRACTION(5)",
     [dt.timedelta(days=3, seconds=4, microseconds=120), dt.timedelta(seconds=-1)]),
]  # fmt: skip


@pytest.fixture
def dsn(database_server: SqliServer) -> str:
    # Named in-memory databases outlive a test's server: each test takes a name of its own.
    return database_server.dsn(DATABASE=f"e2e_{next(_names)}")


@pytest.fixture
def conn(dsn: str) -> Iterator[nivradb.Connection]:
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as connection:
        yield connection


def scalar(conn: nivradb.Connection, sql: str, *params: Any) -> Any:
    cur = conn.cursor()
    cur.execute(sql, params)
    return cur.fetchone()[0]


@pytest.fixture
def decimals() -> Iterator[None]:
    saved = nivradb.DEFAULTS.fetch_decimals
    nivradb.DEFAULTS.fetch_decimals = True
    yield
    nivradb.DEFAULTS.fetch_decimals = saved


def sent(v: Any) -> Any:
    return v.sent if isinstance(v, As) else v


# How the rows go in: one execute each, or executemany on each batch path (the connection
# settings choose it; BYTE and TEXT values never go through an insert cursor).
WRITES = {
    "execute": None,
    "new-batch": "",
    "put": "USE_PUT=1;",
    "row-by-row": "USE_NEWBATCH=0;",
}


def write_connection(server: SqliServer, settings: str | None) -> nivradb.Connection:
    """A connection to a database of its own on `server`, with the connection-string pairs
    of a WRITES entry."""
    dsn = server.dsn(DATABASE=f"e2e_{next(_names)}") + (settings or "")
    return nivradb.connect(dsn, TEST_USER, TEST_PASSWORD)


def insert_rows(cur: nivradb.Cursor, settings: str | None, rows: list[Any]) -> None:
    """Inserts `rows` into t as WRITES[...] == `settings` says: one execute per row (None),
    or one executemany."""
    sql = f"insert into t values ({', '.join('?' * len(rows[0]))})"
    if settings is None:
        for row in rows:
            cur.execute(sql, row)
    else:
        cur.executemany(sql, rows)


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize(("sql_type", "values"), ROUND_TRIPS, ids=[t for t, _ in ROUND_TRIPS])
def test_values_round_trip(
    database_server: SqliServer, decimals: None, sql_type: str, values: list[Any], write: str
) -> None:
    settings = WRITES[write]
    conn = write_connection(database_server, settings)
    cur = conn.cursor()
    cur.execute(f"create table t (id integer, v {sql_type})")
    values = [*values, None]
    rows = [(i, sent(v)) for i, v in enumerate(values)]
    if settings is None:
        for row in rows:
            cur.execute("insert into t values (?, ?)", row)
    else:
        cur.executemany("insert into t values (?, ?)", rows)
        assert cur.rowcount == len(rows)
    cur.execute("select id, v from t order by id")
    got = [v for _, v in cur.fetchall()]
    expected = [v.back if isinstance(v, As) else v for v in values]
    assert got == expected
    for want, back in zip(expected, got, strict=True):
        assert type(back) is type(want)
        if isinstance(want, Decimal) and "," in sql_type:
            assert str(back) == str(want)  # the column's scale survives
        if isinstance(want, dt.datetime):
            assert back.utcoffset() == want.utcoffset()
    assert cur.description[1][6]  # nullable
    conn.close()


# Column type, a value, and what reads back (None: the value is longer than the column
# holds, in bytes, and is refused). A CHAR value's trailing blanks are its padding.
SIZED_TEXT = [
    ("CHAR(6)", "abcdef", "abcdef"),
    ("CHAR(6)", "abcde ", "abcde "),
    ("CHAR(6)", "abcdef  ", "abcdef"),
    ("CHAR(6)", "abcdeü", None),  # ü takes bytes 6 and 7
    ("NCHAR(3)", "abcd", None),
    ("VARCHAR(3)", "abc", "abc"),
    ("VARCHAR(3)", "abc ", None),
    ("NVARCHAR(4)", "üü", "üü"),
    ("NVARCHAR(4)", "üüx", None),
]


@pytest.mark.parametrize("write", ["execute", "new-batch", "put"])
@pytest.mark.parametrize(("sql_type", "value", "back"), SIZED_TEXT)
def test_character_values_longer_than_their_column_are_refused(
    database_server: SqliServer, write: str, sql_type: str, value: str, back: str | None
) -> None:
    dsn = database_server.dsn(DATABASE=f"e2e_{next(_names)}") + (WRITES[write] or "")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute(f"create table t (v {sql_type})")

        def insert() -> None:
            if write == "execute":
                cur.execute("insert into t values (?)", [value])
            else:
                cur.executemany("insert into t values (?)", [(value,)])

        if back is None:
            with pytest.raises(nivradb.DataError) as info:
                insert()
            # An insert cursor's row image has room for a CHAR value of the column's size
            # only: the driver refuses a longer one before the server sees it.
            assert info.value.code in (-1279, "ERR_DATA_TOO_LONG_FOR_DB_TYPE")
            conn.rollback()  # the batch's transaction
        else:
            insert()
        cur.execute("select v from t")
        assert cur.fetchall() == ([] if back is None else [(back,)])


class CountedTen:
    """An Integral by registration with an __index__ and a text that spells no number."""

    def __index__(self) -> int:
        return 10

    def __str__(self) -> str:
        return "ten"


class TextOnlyIntegral:
    """An Integral by registration with neither an __index__ nor a number for its text."""

    def __str__(self) -> str:
        return "not a number"


class RaisingIndex:
    def __index__(self) -> int:
        raise LookupError("the value's own failure")


class PosingAsInt:
    """A class whose __class__ answers int, which it is not."""

    @property  # type: ignore[misc]
    def __class__(self) -> type:
        return int


class TextOnlyReal:
    def __str__(self) -> str:
        return "nope"


for _integral in (CountedTen, TextOnlyIntegral, RaisingIndex):
    numbers.Integral.register(_integral)
numbers.Real.register(TextOnlyReal)

# A value typed as an integer: stored as its __index__, else a package error naming its
# parameter (and its row in a batch), or the exception of its own method; never its text.
INTEGRAL_VALUES: list[tuple[Any, Any]] = [
    (CountedTen(), 10),
    (TextOnlyIntegral(), nivradb.NotSupportedError),
    (PosingAsInt(), nivradb.NotSupportedError),
    (RaisingIndex(), LookupError),
    (TextOnlyReal(), nivradb.NotSupportedError),
]


@pytest.mark.parametrize("write", WRITES)
def test_a_value_typed_as_an_integer_is_bound_by_its_integer_value(
    database_server: SqliServer, write: str
) -> None:
    settings = WRITES[write]
    with write_connection(database_server, settings) as conn:
        cur = conn.cursor()
        cur.execute("create table t (n bigint)")
        for value, outcome in INTEGRAL_VALUES:
            rows = [[value]] if settings is None else [[1], [value]]
            if isinstance(outcome, int):
                insert_rows(cur, settings, rows)
                cur.execute("select n from t")
                assert cur.fetchall() == [tuple(r) for r in rows[:-1]] + [(outcome,)]
                cur.execute("delete from t")
                continue
            with pytest.raises(outcome) as caught:
                insert_rows(cur, settings, rows)
            if outcome is nivradb.NotSupportedError:
                assert ("(parameter 1, described" if settings is None else
                        "(parameter 1, row 1, described") in str(caught.value)
            conn.rollback()
            cur.execute("select count(*) from t")
            assert cur.fetchall() == [(0,)]


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("serial_type", ["SERIAL", "SERIAL8", "BIGSERIAL"])
def test_serial_columns_are_numbered_by_the_server(
    database_server: SqliServer, serial_type: str, write: str
) -> None:
    settings = WRITES[write]
    with write_connection(database_server, settings) as conn:
        cur = conn.cursor()
        cur.execute(f"create table t (id {serial_type}, name varchar(10))")
        cur.execute("insert into t (name) values (?)", ["absent"])
        assert cur.lastrowid == 1
        # 0 takes the next number; a larger value given moves the numbering on.
        rows = [(0, "zero"), (10, "ten"), (0, "after ten"), (5, "five"), (0, "last")]
        if settings is None:
            for row in rows:
                cur.execute("insert into t values (?, ?)", row)
            assert cur.lastrowid == 12
        else:
            cur.executemany("insert into t values (?, ?)", rows)
            # Row by row the last row's; the batch replies of this server report none.
            assert cur.lastrowid == (12 if write == "row-by-row" else 0)
        cur.execute("select id, name from t order by id")
        assert cur.fetchall() == [(1, "absent"), (2, "zero"), (5, "five"), (10, "ten"),
                                  (11, "after ten"), (12, "last")]  # fmt: skip


def test_a_parameter_in_the_select_list_has_the_type_of_its_value(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (n integer)")
    cur.execute("insert into t values (1)")
    # The same statement again with values of other types is described anew.
    for sql, params, row, types in [
        ("select ?, ?, ?, ? from t", (1, "a", 1.5, dt.date(2024, 5, 6)),
         (1, "a", 1.5, dt.datetime(2024, 5, 6)),
         [nivradb.NUMBER, nivradb.STRING, nivradb.NUMBER, nivradb.DATETIME]),
        ("select ?, ?, ?, ? from t", ("b", 2, None, "c"), ("b", 2, None, "c"),
         [nivradb.STRING, nivradb.NUMBER, nivradb.STRING, nivradb.STRING]),
        # A parameter of the select list beside a column and one of the WHERE clause.
        ("select n, ? from t where n = ?", ("x", 1), (1, "x"), [nivradb.NUMBER, nivradb.STRING]),
        ("select n, ? from t where n = ?", (None, 1), (1, None), [nivradb.NUMBER, nivradb.STRING]),
    ]:  # fmt: skip
        cur.execute(sql, params)
        assert cur.fetchall() == [row]
        assert [d[1] for d in cur.description] == types


def test_floats_declared_with_setinputsizes_keep_their_range(conn: nivradb.Connection) -> None:
    # Float values go as decimals unless declared: a decimal cannot carry 1.5e300.
    cur = conn.cursor()
    cur.execute("create table t (i integer, f float, s smallfloat)")
    cur.setinputsizes(int, float, float)
    cur.execute("insert into t values (?, ?, ?)", [1, -1.5e300, 0.5])
    cur.setinputsizes(int, float, float)
    cur.executemany("insert into t values (?, ?, ?)", [(2, 1e-300, None), (3, 2.0, -4.0)])
    cur.execute("select i, f, s from t order by i")
    assert cur.fetchall() == [(1, -1.5e300, 0.5), (2, 1e-300, None), (3, 2.0, -4.0)]


# Floats of every magnitude, the DECIMAL form's limits (10**126, 10**-130) among them: a
# float that DECIMAL cannot hold goes as a FLOAT.
FLOAT_MAGNITUDES = [0.1, -2.5, 9.89e125, 9.99e125, 1e126, -1.5e300, 1.7976931348623157e308,
                    1e-130, 9e-131, -1e-300, 5e-324]  # fmt: skip


@pytest.mark.parametrize("value", FLOAT_MAGNITUDES)
def test_floats_of_every_magnitude_reach_a_float_column_and_a_where_clause(
    conn: nivradb.Connection, value: float
) -> None:
    cur = conn.cursor()
    cur.execute("create table t (id integer, f float)")
    cur.execute("insert into t values (?, ?)", [1, value])
    cur.executemany("insert into t values (?, ?)", [(2, value), (3, -value)])
    cur.execute("select id, f from t where f = ? order by id", [value])
    assert cur.fetchall() == [(1, value), (2, value)]


# Values of DECIMAL columns with more fraction digits than the column keeps: every path
# stores them rounded half away from zero, as a server rounds them.
ROUNDED = [
    # value, DECIMAL(8,2), DECIMAL(10,3)
    (1 / 3, Decimal("0.33"), Decimal("0.333")),
    (0.1 + 0.2, Decimal("0.30"), Decimal("0.300")),
    (Decimal(1) / 7, Decimal("0.14"), Decimal("0.143")),
    (Decimal("-2.0045"), Decimal("-2.00"), Decimal("-2.005")),
    (Decimal("0.125"), Decimal("0.13"), Decimal("0.125")),
    (-0.0049, Decimal("0.00"), Decimal("-0.005")),
    (99999.995, Decimal("100000.00"), Decimal("99999.995")),
    (12345, Decimal("12345.00"), Decimal("12345.000")),
]


@pytest.mark.parametrize("write", WRITES)
def test_decimal_values_are_rounded_alike_on_every_path(
    database_server: SqliServer, decimals: None, write: str
) -> None:
    settings = WRITES[write]
    rows = [(i, v, v) for i, (v, _, _) in enumerate(ROUNDED)]
    with write_connection(database_server, settings) as conn:
        cur = conn.cursor()
        cur.execute("create table t (id integer, a decimal(8,2), b decimal(10,3))")
        insert_rows(cur, settings, rows)
        cur.execute("select a, b from t order by id")
        got = cur.fetchall()
    assert got == [(a, b) for _, a, b in ROUNDED]
    assert [str(a) for a, _ in got] == [str(a) for _, a, _ in ROUNDED]  # the column's scale


def test_a_value_that_cannot_be_sent_names_its_parameter(database_server: SqliServer) -> None:
    dsn = database_server.dsn(DATABASE=f"e2e_{next(_names)}")
    with nivradb.connect(dsn + "USE_PUT=1;", TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute("create table t (id integer, a decimal(8,2))")
        # Integer digits the column cannot hold are refused, never cut.
        with pytest.raises(nivradb.DataError) as info:
            cur.executemany("insert into t values (?, ?)", [(1, 5), (2, Decimal("1234567"))])
        assert info.value.code == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"
        assert "(parameter 2, row 1, described as DECIMAL(8,2))" in str(info.value)
        # A number no DECIMAL form holds.
        with pytest.raises(nivradb.DataError) as info:
            cur.execute("insert into t values (?, ?)", [1, Decimal("1E+200")])
        assert info.value.code == "ERR_NUMBER_WITH_INVALID_EXPONENT"
        assert info.value.details["parameter"] == 2
        assert info.value.details["described_as"] == "DECIMAL(8,2)"
        # Named, the error keeps its cause.
        with pytest.raises(nivradb.DataError) as info:
            cur.execute("insert into t values (?, ?)", ["a\udc80", 1])
        assert info.value.code == "ERR_UNENCODABLE_TEXT"
        assert "(parameter 1, described as INTEGER)" in str(info.value)
        assert isinstance(info.value.__cause__, UnicodeEncodeError)
        # A number too long for any image the codec writes, on both ways of sending it.
        huge = Decimal("1" + "0" * 300)
        for send, note in [
            (lambda: cur.execute("insert into t values (?, ?)", [1, huge]), ""),
            (lambda: cur.executemany("insert into t values (?, ?)", [(1, huge)]), "row 0, "),
        ]:
            with pytest.raises(nivradb.DataError) as info:
                send()
            assert info.value.code == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"
            assert f"(parameter 2, {note}described as DECIMAL(8,2))" in str(info.value)
        assert scalar(conn, "select count(*) from t") == 0


@dataclass(frozen=True)
class Refused:
    """Every path refuses the value with a DB-API error of this class (the server's on the
    paths that send it, the driver's naming the parameter and row on the PUT path)."""

    error: type[nivradb.Error]
    put_code: str | None = None  # the driver's code on the PUT path, where it matters


@dataclass(frozen=True)
class PutRefuses:
    """Stored as `stored` on the bind paths; the PUT path, which must write the column's
    own form, refuses it naming the parameter and row: the server's reading of the value
    (its text form in a text column, a date in text) is its own."""

    stored: Any


PLUS_5 = dt.timezone(dt.timedelta(hours=5))
NOT_A_NUMBER = Refused(nivradb.DataError, "ERR_INVALID_NUMBER")


class Weekday(enum.IntEnum):
    MONDAY = 1
    TUESDAY = 2

    def __str__(self) -> str:
        return self.name


# Column type, a value of another type than the column's, and what every path stores.
CONVERSIONS: list[tuple[str, Any, Any]] = [
    # numbers into integer columns, rounded half away from zero
    ("INTEGER", 1.7, 2),
    ("INTEGER", 2.5, 3),
    ("INTEGER", -2.5, -3),
    ("INTEGER", Decimal("3.9"), 4),
    ("SMALLINT", 1.7, 2),
    ("BIGINT", 2.5, 3),
    # text into numbers, blanks around the number allowed
    ("INTEGER", "12", 12),
    ("INTEGER", " 13 ", 13),
    ("INTEGER", "1.5", 2),
    ("SMALLINT", "12", 12),
    ("DECIMAL(5,2)", "1.5", Decimal("1.50")),
    ("FLOAT", "1.5", 1.5),
    ("DECIMAL(5,2)", "abc", Refused(nivradb.DataError)),
    ("INTEGER", "x1", Refused(nivradb.DataError)),
    ("INTEGER", "\u0661\u0662", Refused(nivradb.DataError)),  # digits of another script
    # a number no integer column holds, refused at once however many digits it spells
    ("INTEGER", "1e999999", Refused(nivradb.DataError)),
    ("BIGINT", Decimal("-1E+999999"), Refused(nivradb.DataError)),
    ("DECIMAL(5,2)", "é".encode("latin-1"), Refused(nivradb.DatabaseError)),
    # number text as the server reads it: one sign, digits, one point, an exponent, blanks
    # around; digit separators, radix prefixes and the names of NaN and the infinities are
    # no numbers, although Decimal (and the test server's engine) would take them
    ("INTEGER", "\t+1e2 ", 100),
    ("DECIMAL(5,2)", "-.5", Decimal("-0.50")),
    ("FLOAT", "5.E-1", 0.5),
    ("INTEGER", "1_000", NOT_A_NUMBER),
    ("DECIMAL(5,2)", "1_0", NOT_A_NUMBER),
    ("FLOAT", "1_000.5", NOT_A_NUMBER),
    ("INTEGER", "0x10", NOT_A_NUMBER),
    ("FLOAT", "Infinity", NOT_A_NUMBER),
    ("FLOAT", "NaN", NOT_A_NUMBER),
    ("FLOAT", "+-1", NOT_A_NUMBER),
    ("INTEGER", "1 000", NOT_A_NUMBER),
    ("INTEGER", "1e", NOT_A_NUMBER),
    ("DECIMAL(5,2)", ".", NOT_A_NUMBER),
    # booleans into numbers and text
    ("INTEGER", True, 1),
    ("DECIMAL(5,2)", True, Decimal("1.00")),
    ("FLOAT", False, 0.0),
    ("VARCHAR(10)", True, "1"),
    # numbers into text: integers as their digits
    ("VARCHAR(10)", 42, "42"),
    ("VARCHAR(10)", -7, "-7"),
    # an int of a subclass whose text is a name: the number it holds
    ("VARCHAR(10)", Weekday.TUESDAY, "2"),
    ("DECIMAL(5,2)", Weekday.TUESDAY, Decimal("2.00")),
    ("INTEGER", Weekday.TUESDAY, 2),
    ("CHAR(4)", 12, "12  "),
    ("VARCHAR(10)", 1.5, PutRefuses("1.50")),
    ("VARCHAR(10)", Decimal("2.25"), PutRefuses("2.25")),
    # an aware datetime into a DATETIME column: its UTC time
    ("DATETIME YEAR TO SECOND", dt.datetime(2024, 1, 2, 12, 0, tzinfo=PLUS_5),
     dt.datetime(2024, 1, 2, 7, 0)),
    ("DATE", dt.datetime(2024, 1, 2, 3, 4), dt.datetime(2024, 1, 2)),
    ("DATE", dt.datetime(2024, 1, 2, 3, 0, tzinfo=PLUS_5), dt.datetime(2024, 1, 1)),
    # text into dates: the server reads it; a PUT row cannot carry it
    ("DATE", "2024-01-02", PutRefuses(dt.datetime(2024, 1, 2))),
    ("DATETIME YEAR TO SECOND", "2024-01-02 03:04:05",
     PutRefuses(dt.datetime(2024, 1, 2, 3, 4, 5))),
]  # fmt: skip


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize(
    ("sql_type", "value", "stored"), CONVERSIONS, ids=[f"{t}-{v!r}" for t, v, _ in CONVERSIONS]
)
def test_a_value_means_the_same_on_every_path(
    database_server: SqliServer, decimals: None, write: str, sql_type: str, value: Any,
    stored: Any,
) -> None:  # fmt: skip
    settings = WRITES[write]
    with write_connection(database_server, settings) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute(f"create table t (id integer, v {sql_type})")
        rows = [(0, None), (1, value)]  # the value in a later row of a batch
        refused = stored.error if isinstance(stored, Refused) else None
        if isinstance(stored, PutRefuses):
            refused = nivradb.NotSupportedError if write == "put" else None
            stored = stored.stored
        if refused is None:
            insert_rows(cur, settings, rows)
            cur.execute("select v from t where id = 1")
            assert cur.fetchall() == [(stored,)]
            return
        with pytest.raises(refused) as info:
            insert_rows(cur, settings, rows)
        if write == "put":  # the driver's own refusal says where the value is
            assert isinstance(info.value.code, str)
            if isinstance(stored, Refused) and stored.put_code is not None:
                assert info.value.code == stored.put_code
            assert info.value.details["parameter"] == 2
            assert info.value.details["row"] == 1
            described = sql_type.split("(")[0].split()[0]
            assert f"(parameter 2, row 1, described as {described}" in str(info.value)
        cur.execute("select count(*) from t where id = 1")
        assert cur.fetchone() == (0,)


class Rounded(Decimal):
    """A Decimal that shows itself otherwise than the number it holds."""

    def __str__(self) -> str:
        return str(round(self))


@pytest.mark.parametrize("write", WRITES)
def test_numbers_of_subclasses_are_the_numbers_they_hold(
    database_server: SqliServer, write: str
) -> None:
    # The float in the first row types the parameter as a number; a bool, an IntEnum whose
    # text is a name and a Decimal that shows itself rounded are read by their value, not
    # by their text.
    settings = WRITES[write]
    with write_connection(database_server, settings) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("create table t (id integer, v decimal(5,2), n integer)")
        rows = [
            (0, 1.5, 1.5),
            (1, True, True),
            (2, Weekday.TUESDAY, Weekday.TUESDAY),
            (3, Rounded("3.25"), Rounded("3.5")),
        ]
        insert_rows(cur, settings, rows)
        cur.execute("select v, n from t order by id")
        assert cur.fetchall() == [(1.5, 2), (1, 1), (2, 2), (3.25, 4)]


@pytest.fixture
def local_zone_east_of_utc(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    # A local zone that is not UTC, so that a naive value read as local time would move.
    monkeypatch.setenv("TZ", "IST-5:30")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("write", ["new-batch", "put", "row-by-row"])
def test_values_after_an_aware_datetime_keep_their_time(
    database_server: SqliServer, local_zone_east_of_utc: None, write: str
) -> None:
    # The first row types the parameter as a datetime with a zone; a naive datetime or a
    # date in a later row carries no zone and is stored as it reads, not as local time.
    dsn = database_server.dsn(DATABASE=f"e2e_{next(_names)}") + WRITES[write]
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("create table t (id integer, v datetime year to second)")
        rows = [
            (0, dt.datetime(2024, 1, 2, 12, 0, tzinfo=PLUS_5)),
            (1, dt.datetime(2024, 1, 2, 12, 0)),
            (2, dt.date(2024, 1, 2)),
        ]
        cur.executemany("insert into t values (?, ?)", rows)
        cur.execute("select v from t order by id")
        assert [v for (v,) in cur.fetchall()] == [
            dt.datetime(2024, 1, 2, 7, 0),
            dt.datetime(2024, 1, 2, 12, 0),
            dt.datetime(2024, 1, 2),
        ]


@dataclass(frozen=True)
class InBatch:
    """Stored as `alone` by one execute per row, and as `batched` in a batch whose earlier
    rows typed the parameter as text: a number there goes as its own text, where alone the
    server chooses the text of the number it is sent (the PUT path refuses it alone)."""

    alone: Any
    batched: Any


# Column type, the values of the rows in order (the first one types the parameter in a
# batch), and what each row stores, on every path.
MIXED_ROWS: list[tuple[str, list[Any], Any]] = [
    ("DATETIME YEAR TO SECOND",
     [dt.datetime(2024, 1, 2, 12, 0), dt.datetime(2024, 1, 2, 12, 0, tzinfo=PLUS_5)],
     [dt.datetime(2024, 1, 2, 12, 0), dt.datetime(2024, 1, 2, 7, 0)]),
    ("DATETIME YEAR TO SECOND", [dt.date(2024, 1, 2), dt.datetime(2024, 1, 3, 4, 5)],
     [dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3, 4, 5)]),
    ("DATE", [dt.date(2024, 1, 2), dt.datetime(2024, 1, 3, 4, 5),
              dt.datetime(2024, 1, 5, 3, 0, tzinfo=PLUS_5)],
     [dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3), dt.datetime(2024, 1, 4)]),
    ("VARCHAR(10)", ["a", 42, True, Weekday.TUESDAY], ["a", "42", "1", "2"]),
    ("VARCHAR(10)", [-7, "abc"], ["-7", "abc"]),
    ("VARCHAR(10)", ["a", 1.5], ["a", InBatch("1.50", "1.5")]),
    ("INTEGER", [1, "7", 2.5], [1, 7, 3]),
    ("INTEGER", [" 8 ", 9, Decimal("3.9")], [8, 9, 4]),
    ("DECIMAL(5,2)", [1, 2.5, Decimal("3.9"), True],
     [Decimal("1.00"), Decimal("2.50"), Decimal("3.90"), Decimal("1.00")]),
    ("FLOAT", [Decimal("1.5"), 2, 2.5], [1.5, 2.0, 2.5]),
    # A value the column cannot take: refused alone by the server, in a batch by the driver.
    ("INTEGER", [1, dt.date(2024, 1, 2)], Refused(nivradb.DatabaseError)),
    ("DATE", [dt.date(2024, 1, 2), 5], Refused(nivradb.DatabaseError)),
]  # fmt: skip


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize(
    ("sql_type", "values", "stored"),
    MIXED_ROWS,
    ids=[f"{t}-{'-'.join(type(v).__name__ for v in vs)}" for t, vs, _ in MIXED_ROWS],
)
def test_values_whose_type_changes_after_the_first_row_mean_what_they_mean_alone(
    database_server: SqliServer, decimals: None, write: str, sql_type: str, values: list[Any],
    stored: Any,
) -> None:  # fmt: skip
    settings = WRITES[write]
    with write_connection(database_server, settings) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute(f"create table t (id integer, v {sql_type})")
        rows = list(enumerate(values))
        if isinstance(stored, Refused):
            with pytest.raises(stored.error) as info:
                insert_rows(cur, settings, rows)
            if settings is not None:  # the driver's refusal names the row and both types
                assert info.value.code == "ERR_BATCH_VALUE_OF_OTHER_TYPE"
                later, first = type(values[1]).__name__, type(values[0]).__name__
                assert (
                    f"Python type {later} cannot go with the values of Python type {first}"
                    in str(info.value)
                )
                assert str(info.value).endswith(f"(parameter 2, row 1, described as {sql_type})")
            cur.execute("select count(*) from t where id > 0")
            assert cur.fetchone() == (0,)
            return
        expected = [v if not isinstance(v, InBatch) else v.alone if settings is None
                    else v.batched for v in stored]  # fmt: skip
        insert_rows(cur, settings, rows)
        cur.execute("select v from t order by id")
        assert [v for (v,) in cur.fetchall()] == expected


@pytest.mark.parametrize("column", ["BYTE", "BLOB"])
def test_bytes_after_a_null_are_bound_as_bytes(conn: nivradb.Connection, column: str) -> None:
    cur = conn.cursor()
    cur.execute(f"create table t (id integer, b {column})")
    data = b"\xff\x00\xfe"  # not text in any sense
    cur.execute("insert into t values (?, ?)", (0, None))
    cur.execute("insert into t values (?, ?)", (1, data))
    cur.executemany("insert into t values (?, ?)", [(2, None), (3, data)])
    cur.execute("insert into t values (?, ?)", (4, None))
    cur.executemany("insert into t values (?, ?)", [(5, data)])
    cur.execute("select id, b from t order by id")
    got = [(i, b.read() if hasattr(b, "read") else b) for i, b in cur.fetchall()]
    assert got == [(0, None), (1, data), (2, None), (3, data), (4, None), (5, data)]


def test_character_columns_describe_their_declared_size(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (a char(7), b nchar(5), c varchar(30), d nvarchar(20),"
                " e lvarchar(2000), f lvarchar)")  # fmt: skip
    cur.execute("select * from t")
    # (name, type, display size, internal size, precision, scale): never the length's
    # bytes read as a precision and a scale
    assert [d[:6] for d in cur.description] == [
        ("a", nivradb.DB_TYPE_CHAR, 7, 42, None, None),
        ("b", nivradb.DB_TYPE_NCHAR, 5, 30, None, None),
        ("c", nivradb.DB_TYPE_VARCHAR, 30, 180, None, None),
        ("d", nivradb.DB_TYPE_NVARCHAR, 20, 120, None, None),
        ("e", nivradb.DB_TYPE_LVARCHAR, 2000, 12000, None, None),
        ("f", nivradb.DB_TYPE_LVARCHAR, 2048, 12288, None, None),
    ]


def test_empty_string_is_not_null(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (a varchar(10), b lvarchar, c text)")
    cur.execute("insert into t values (?, ?, ?)", ["", "", ""])
    cur.execute("insert into t values (?, ?, ?)", [None, None, None])
    cur.execute("select count(*) from t where a is null")
    assert cur.fetchone() == (1,)
    cur.execute("select a, b, c from t")
    assert cur.fetchall() == [("", "", ""), (None, None, None)]


def test_commit_rollback_and_autocommit(dsn: str) -> None:
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute("create table t (n integer)")
        conn.commit()
        cur.execute("insert into t values (?)", [1])
        assert conn.transaction_in_progress
        conn.commit()
        cur.execute("insert into t values (?)", [2])
        conn.rollback()
        assert not conn.transaction_in_progress
        assert scalar(conn, "select count(*) from t") == 1
        conn.autocommit = True
        cur.execute("insert into t values (?)", [3])
        assert not conn.transaction_in_progress
        conn.rollback()  # nothing to undo: the insert is committed
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as other:
        assert scalar(other, "select sum(n) from t") == 4


def test_a_transaction_sees_other_commits_until_it_first_changes_data(dsn: str) -> None:
    # A transaction that has only read sees what others commit, as on a real server; from
    # its first change on it reads from the engine's snapshot until it ends (the README
    # states the difference).
    with (
        nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as writer,
        nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as reader,
    ):
        writer.autocommit = True
        writer.cursor().execute("create table t (n integer)")
        writer.cursor().execute("create table u (n integer)")
        assert scalar(reader, "select count(*) from t") == 0
        writer.cursor().execute("insert into t values (1)")
        assert reader.transaction_in_progress
        assert scalar(reader, "select count(*) from t") == 1
        reader.cursor().execute("insert into u values (1)")
        writer.cursor().execute("insert into t values (2)")
        assert scalar(reader, "select count(*) from t") == 1
        reader.rollback()
        assert scalar(reader, "select count(*) from t") == 2
        assert scalar(reader, "select count(*) from u") == 0


def test_a_failed_with_block_rolls_back(dsn: str) -> None:
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.cursor().execute("create table t (n integer)")
    with pytest.raises(ZeroDivisionError), nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.cursor().execute("insert into t values (1)")
        1 / 0  # noqa: B018
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        assert scalar(conn, "select count(*) from t") == 0


# Statement, then the server error code, the exception class it gives, the start of its
# text (with the server's detail in its place) and the position in the statement (counted
# from 1) at which the server found the fault.
SERVER_ERRORS = [
    ("selec * from t", -201, nivradb.ProgrammingError, "A syntax error has occurred.", 1),
    ("select * from missing", -206, nivradb.ProgrammingError,
     "The specified table (missing) is not in the database.", 15),
    ("select nosuch from t", -217, nivradb.ProgrammingError,
     "Column (nosuch) not found in any table in the query", 8),
    ("insert into t values (1, 'dup')", -268, nivradb.IntegrityError,
     "Unique constraint (id: 1) violated.", 0),
    ("insert into t values (2, NULL)", -391, nivradb.IntegrityError,
     "Cannot insert a null into column", 0),
    ("insert into c values (-1)", -530, nivradb.IntegrityError,
     "A check constraint refused the row ((n > 0)).", None),
    ("select cast(name as integer) from t", -1213, nivradb.DataError,
     "A character value could not be converted to a number (Could not convert string 'x'", None),
    ("select id / 0 from t", -1202, nivradb.DataError,
     "The statement divided by zero (Division by zero", None),
    ("select 1 / 0", -1202, nivradb.DataError, "The statement divided by zero (Division by zero",
     None),
    ("insert into t values (2147483648, 'x')", -1215, nivradb.DataError,
     "The value is out of the range of an INTEGER, INT8 or BIGINT (Type INT64 with value "
     "2147483648", None),
    ("insert into t values (2, 'abcdefghijk')", -1279, nivradb.DataError,
     "The value is too long for character column (name).", None),
    ("create table t (n integer)", -310, nivradb.ProgrammingError,
     "Cannot create table (t): a table of that name exists already.", None),
    ("create index t_name on c (n)", -316, nivradb.ProgrammingError,
     "Cannot create index (t_name): an index of that name exists already.", None),
    ("create table d (a integer, a integer)", -324, nivradb.ProgrammingError,
     "Column name (a) is ambiguous", None),
    ("select id from t, k", -324, nivradb.ProgrammingError, "Column name (id) is ambiguous", 8),
    ("insert into k values (2)", -691, nivradb.IntegrityError,
     "No row of the referenced table has this key (id: 2)", None),
    ("update k set id = 3", -691, nivradb.IntegrityError,
     "No row of the referenced table has this key (id: 3)", None),
    ("delete from t", -692, nivradb.IntegrityError,
     "Rows of another table refer to this key (id: 1)", None),
]  # fmt: skip


@pytest.mark.parametrize(
    ("sql", "code", "cls", "text", "offset"),
    SERVER_ERRORS,
    ids=[str(getattr(e, "values", e)[1]) for e in SERVER_ERRORS],
)
def test_server_errors_carry_class_code_and_text(
    conn: nivradb.Connection, sql: str, code: int, cls: type, text: str, offset: int | None
) -> None:
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("create table t (id integer primary key, name varchar(10) not null)")
    cur.execute("create table c (n integer check (n > 0))")
    cur.execute("create index t_name on t (name)")
    cur.execute("create table k (id integer references t (id))")
    cur.execute("insert into t values (?, ?)", [1, "x"])
    cur.execute("insert into k values (1)")
    with pytest.raises(nivradb.DatabaseError) as info:
        cur.execute(sql)
        cur.fetchall()
    assert type(info.value) is cls and info.value.code == code
    assert info.value.message.startswith(f"ERROR: {code}: {text}")
    if offset is not None:
        assert info.value.offset == offset
    # The session goes on.
    cur.execute("select id, name from t")
    assert cur.fetchall() == [(1, "x")]


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize(
    ("sql_type", "value", "code"),
    [("SMALLINT", -(2**15), -1214), ("INTEGER", -(2**31), -1215), ("BIGINT", -(2**63), -1215),
     ("INTEGER", 2**31, -1215), ("SMALLINT", 2**15, -1214), ("INTEGER", Decimal(2**31), -1215),
     ("INTEGER", 1e19, -1215), ("BIGINT", 2**64, -1215)],
)  # fmt: skip
def test_integers_a_column_cannot_hold_are_refused(
    database_server: SqliServer, write: str, sql_type: str, value: Any, code: int
) -> None:
    dsn = database_server.dsn(DATABASE=f"e2e_{next(_names)}") + (WRITES[write] or "")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute(f"create table t (v {sql_type})")
        with pytest.raises(nivradb.DataError) as info:
            if write == "execute":
                cur.execute("insert into t values (?)", [value])
            else:
                cur.executemany("insert into t values (?)", [(1,), (value,)])
        # The PUT path, which writes the column's own form, refuses the value itself in the
        # words of the server's refusal on the other paths.
        if write == "put":
            assert info.value.code == "ERR_VALUE_OUT_OF_RANGE"
            assert str(info.value).startswith(
                f"value is out of the range of database type {sql_type} (parameter 1, row 1,"
            )
        else:
            assert info.value.code == code and info.value.message.startswith(f"ERROR: {code}:")
            assert "out of the range" in info.value.message
        assert scalar(conn, "select count(*) from t where v is null") == 0


NAN = float("nan")
TWO_INTS = "insert into t values (?, ?)"


def nan_converter(value: Any) -> Any:
    return NAN


# Ways a NaN reaches an integer target; each takes the cursor and the batch rows.
NAN_FORMS: dict[str, Any] = {
    "setvalue": lambda cur, rows: cur.var(int).setvalue(0, NAN),
    "setvalue-decimal": lambda cur, rows: cur.var(int).setvalue(0, Decimal("NaN")),
    "setinputsizes-execute": lambda cur, rows: (
        cur.setinputsizes(int, int), cur.execute(TWO_INTS, (1, NAN))),
    "inconverter-execute": lambda cur, rows: (
        cur.setinputsizes(None, cur.var(int, inconverter=nan_converter)),
        cur.execute(TWO_INTS, rows[0])),
    "inconverter-executemany": lambda cur, rows: (
        cur.setinputsizes(None, cur.var(int, len(rows), inconverter=nan_converter)),
        cur.executemany(TWO_INTS, rows)),
    "setinputsizes-executemany": lambda cur, rows: (
        cur.setinputsizes(int, int), cur.executemany(TWO_INTS, [*rows, (9, NAN)])),
    # A signaling NaN has no float either: a float variable refuses it as it is set.
    "float-variable-signaling": lambda cur, rows: (
        cur.setinputsizes(int, float), cur.execute(TWO_INTS, (1, Decimal("sNaN")))),
}  # fmt: skip


@pytest.mark.parametrize(
    ("form", "write"),
    [(form, write) for form in NAN_FORMS
     for write in (["new-batch", "put", "row-by-row"] if "executemany" in form else ["execute"])],
)  # fmt: skip
def test_nan_into_an_integer_target_is_a_data_error(
    database_server: SqliServer, write: str, form: str
) -> None:
    dsn = database_server.dsn(DATABASE=f"e2e_{next(_names)}") + (WRITES[write] or "")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("create table t (id integer, v integer)")
        with pytest.raises(nivradb.DataError) as info:
            NAN_FORMS[form](cur, [(1, 5), (2, 6)])
        assert info.value.code == "ERR_NUMBER_NOT_FINITE"
        assert scalar(conn, "select count(*) from t") == 0


@pytest.mark.parametrize("write", ["new-batch", "put", "row-by-row"])
def test_an_input_handler_variable_smaller_than_the_batch_grows(
    database_server: SqliServer, write: str
) -> None:
    dsn = database_server.dsn(DATABASE=f"e2e_{next(_names)}") + WRITES[write]
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        conn.inputtypehandler = lambda cursor, value, n: cursor.var(int, 1)
        cur = conn.cursor()
        cur.execute("create table t (id integer, v integer)")
        cur.executemany(TWO_INTS, [(1, 10), (2, 20), (3, 30)])
        cur.execute("select id, v from t order by id")
        assert cur.fetchall() == [(1, 10), (2, 20), (3, 30)]


@pytest.mark.parametrize("sql_type", ["FLOAT", "SMALLFLOAT", "DECIMAL(5,2)", "INTEGER"])
@pytest.mark.parametrize(
    "value", [float("nan"), float("inf"), -float("inf"), Decimal("NaN"), Decimal("-Infinity")]
)
def test_nan_and_infinity_are_refused_alike_on_every_path(
    database_server: SqliServer, sql_type: str, value: Any
) -> None:
    refusals = {}
    for write, settings in WRITES.items():
        with write_connection(database_server, settings) as conn:
            cur = conn.cursor()
            cur.execute(f"create table t (v {sql_type})")
            with pytest.raises(nivradb.DataError) as info:
                if settings is None:
                    cur.execute("insert into t values (?)", [value])
                else:
                    cur.executemany("insert into t values (?)", [(1,), (value,)])
            refusals[write] = (type(info.value), info.value.code)
            assert scalar(conn, "select count(*) from t where v <> 1") == 0
    assert len(set(refusals.values())) == 1, refusals


class RecordingSession(DatabaseSession):
    """A database session that notes the name of every request token it is sent."""

    def __init__(self, seen: list[str]) -> None:
        super().__init__(DatabaseConfig(user=TEST_USER, password=TEST_PASSWORD))
        self.seen = seen

    def answer(self, requests: list[Any], state: Any) -> list[Any]:
        self.seen.extend(name for name, _ in requests)
        return super().answer(requests, state)


# Connection settings, then the batch tokens that path sends.
BATCH_PATHS = [
    ("", {"SQ_NEWBATCH"}),
    ("USE_PUT=1;", {"SQ_NEWBATCH", "SQ_PUT"}),  # rows through an insert cursor
    ("USE_NEWBATCH=0;", set()),  # one execution per row
]


@pytest.mark.parametrize(("settings", "tokens"), BATCH_PATHS, ids=["new-batch", "put", "rows"])
def test_executemany_on_each_path(
    start_server: ServerStarter, settings: str, tokens: set[str]
) -> None:
    seen: list[str] = []
    server = start_server(session_factory=lambda: RecordingSession(seen))
    dsn = server.dsn(DATABASE=f"e2e_{next(_names)}") + settings
    rows = [(i, f"name {i}", Decimal(i) / 4, dt.date(2024, 1, i), None if i % 2 else "ü" * i)
            for i in range(1, 26)]  # fmt: skip
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute(
            "create table t (id integer, name varchar(20), d decimal(8,2), day date, u lvarchar)"
        )
        seen.clear()
        cur.executemany("insert into t values (?, ?, ?, ?, ?)", rows)
        assert cur.rowcount == len(rows)
        assert {"SQ_NEWBATCH", "SQ_PUT"} & set(seen) == tokens
        cur.executemany("update t set name = ? where id > ?", [("many", 20), ("few", 23)])
        assert cur.rowcount == 5 + 2
        cur.execute("select id, name, d, day, u from t order by id")
        got = cur.fetchall()
    assert [r[0] for r in got] == list(range(1, 26))
    assert [r[1] for r in got] == [f"name {i}" for i in range(1, 21)] + ["many"] * 3 + ["few"] * 2
    assert [(r[2], r[3].date(), r[4]) for r in got] == [(r[2], r[3], r[4]) for r in rows]


def test_fetch_forms_and_scrolling(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (n integer)")
    cur.executemany("insert into t values (?)", [(i,) for i in range(10)])
    cur.arraysize = 3
    cur.execute("select n from t order by n")
    assert cur.description[0][0] == "n"
    assert cur.fetchone() == (0,)
    assert cur.fetchmany() == [(1,), (2,), (3,)]
    assert cur.fetchmany(2) == [(4,), (5,)]
    assert list(cur) == [(6,), (7,), (8,), (9,)]
    assert cur.fetchone() is None and cur.rowcount == 10

    # A scrollable cursor moves from the row after the last one the server sent; rows
    # already received are handed out first.
    scroll = conn.cursor(scrollable=True)
    scroll.execute("select n from t order by n")
    assert len(scroll.fetchall()) == 10
    scroll.scroll(-3)
    assert scroll.fetchone() == (7,)
    scroll.fetchall()
    scroll.scroll(4, mode="absolute")
    assert scroll.fetchmany(2) == [(4,), (5,)]
    scroll.fetchall()
    scroll.scroll(20, mode="absolute")
    assert scroll.fetchone() is None  # past the end
    with pytest.raises(IndexError):
        scroll.scroll(-1, mode="absolute")
    with pytest.raises(nivradb.NotSupportedError):
        cur.scroll(1)


def test_large_objects(conn: nivradb.Connection) -> None:
    photo = bytes(range(256)) * 1000  # several transfer pieces
    story = "Once upon a time… ✓ " * 3000
    cur = conn.cursor()
    cur.execute("create table t (id integer, img blob, doc clob)")
    cur.execute("insert into t values (?, ?, ?)", [1, photo, story])  # values into LOB columns
    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    lob.write(b"made on the client")
    cur.execute("insert into t values (?, ?, ?)", [2, lob, None])  # a LOB object bound
    lob.close()
    cur.execute("select id, img, doc from t order by id")
    (_, img, doc), (_, img2, doc2) = cur.fetchall()
    assert isinstance(img, nivradb.LOB) and img.type == nivradb.DB_TYPE_BLOB
    assert img.size() == len(photo) and img.read() == photo
    assert doc.read() == story and doc.read(1, 4) == "Once"
    assert img2.read() == b"made on the client" and doc2 is None
    img.write(b"PNG", 2)
    img.trim(10)
    assert img.read() == photo[:1] + b"PNG" + photo[4:10]
    # A fetched object is the row's value as a copy: an update stores the changed one.
    cur.execute("update t set img = ? where id = 1", [img])
    for value in (img, doc, img2):
        value.close()
    cur.execute("select img from t where id = 1")
    assert cur.fetchone()[0].read() == photo[:1] + b"PNG" + photo[4:10]


def test_a_fetched_large_object_reads_while_its_row_holds_the_value(
    dsn: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The session keeps 1,000 bytes of closed objects here: the values fetched hold more.
    monkeypatch.setattr(db_session, "CLOSED_LOB_BYTES", 1000)
    values = [bytes([i]) * 600 for i in range(3)]
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute("create table t (id integer, b blob)")
        cur.executemany("insert into t values (?, ?)", list(enumerate(values)))
        conn.commit()
        cur.execute("select b from t order by id")
        fetched = [lob for (lob,) in cur.fetchall()]
        cur.execute("delete from t where id = 0")
        conn.commit()
        made = conn.createlob(nivradb.DB_TYPE_BLOB)  # more closed objects than the bound
        made.write(bytes(1500))
        made.close()
        # The rows still there read in full; the deleted row's object was given back.
        assert [lob.read() for lob in fetched[1:]] == values[1:]
        with pytest.raises(nivradb.DatabaseError, match="no such large object"):
            fetched[0].read()


def test_the_demo_runs_its_session(database_server: SqliServer) -> None:
    # Twice against one server: the second run finds the first run's table.
    demo = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
    for _ in range(2):
        result = subprocess.run(
            [sys.executable, str(demo), "--host", database_server.host,
             "--port", str(database_server.port), "--user", TEST_USER],
            capture_output=True, text=True, timeout=60,
            env={**os.environ, "NIVRADB_DEMO_PASSWORD": TEST_PASSWORD},
        )  # fmt: skip
        assert result.returncode == 0, result.stderr
    for line in (
        "inserted 1 row, then 3 in one batch",
        "price      Decimal('1.25')",
        "fetchall:  [(4, 'grüne Feige', None)]",
        "scrolled to the second row: ('pear',)",
        "deleted 2 rows, then rolled back: 4 rows again",
        "server error caught: ERROR: -268: Unique constraint",
        "a large object of 102400 bytes",
        "closed",
    ):
        assert line in result.stdout
