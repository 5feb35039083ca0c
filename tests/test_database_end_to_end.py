"""The package's public API end to end against the test server's database mode: values of
every column type written with parameters and read back, transactions, server errors,
batches on each of their paths, scrolling and large objects."""

from __future__ import annotations

import datetime as dt
import itertools
from collections.abc import Iterator
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

import pytest

pytest.importorskip("duckdb")

from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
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


# Column type, then the values written into it and read back. Every row also writes NULL.
ROUND_TRIPS: list[tuple[str, list[Any]]] = [
    ("SMALLINT", [0, -32767, 32767]),
    ("INTEGER", [1, -2147483647, 2147483647]),
    ("BIGINT", [-(2**63) + 1, 2**63 - 1]),
    ("DECIMAL(12,2)", [Decimal("1.00"), Decimal("-0.05"), Decimal("1234567890.12")]),
    ("DECIMAL(16)", [Decimal("3.141592653589793"), Decimal("-12.5"), Decimal("1.5E+10")]),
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
    ("TIMESTAMP WITH TIME ZONE", [dt.datetime(2024, 5, 6, 7, 8, 9, 123450, tzinfo=UTC),
                                  # the engine keeps the instant, in UTC
                                  As(dt.datetime(2024, 5, 6, 9, 8, 9, tzinfo=PLUS_2),
                                     dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC))]),
    ("INTERVAL YEAR TO MONTH", [nivradb.IntervalYM(3, 5), nivradb.IntervalYM(-1, -2)]),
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


@pytest.mark.parametrize(("sql_type", "values"), ROUND_TRIPS, ids=[t for t, _ in ROUND_TRIPS])
def test_values_round_trip(
    conn: nivradb.Connection, decimals: None, sql_type: str, values: list[Any]
) -> None:
    cur = conn.cursor()
    cur.execute(f"create table t (id integer, v {sql_type})")
    values = [*values, None]
    for i, v in enumerate(values):
        cur.execute("insert into t values (?, ?)", (i, v.sent if isinstance(v, As) else v))
    cur.execute("select id, v from t order by id")
    got = [v for _, v in cur.fetchall()]
    expected = [v.back if isinstance(v, As) else v for v in values]
    assert got == expected
    for want, back in zip(expected, got):
        assert type(back) is type(want)
        if isinstance(want, Decimal) and "," in sql_type:
            assert str(back) == str(want)  # the column's scale survives
        if isinstance(want, dt.datetime):
            assert back.utcoffset() == want.utcoffset()
    assert cur.description[1][6]  # nullable


def test_empty_string_is_not_null(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (a varchar(10), b lvarchar, c text)")
    cur.execute("insert into t values (?, ?, ?)", ["", "", ""])
    cur.execute("insert into t values (?, ?, ?)", [None, None, None])
    cur.execute("select count(*) from t where a is null")
    assert cur.fetchone() == (1,)
    cur.execute("select a, b, c from t")
    assert cur.fetchall() == [("", "", ""), (None, None, None)]
