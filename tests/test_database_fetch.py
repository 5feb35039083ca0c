"""How rows are fetched, against the test server's database mode: where a scroll cursor's
next fetch starts after each kind of move, how many rows each fetch request asks for, and
the cursor's arraysize setting."""

from __future__ import annotations

import itertools
import re
from typing import Any

import pytest

pytest.importorskip("duckdb")

from log_support import traced  # noqa: E402
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402

_names = itertools.count()


def connect(server: SqliServer, settings: str = "") -> nivradb.Connection:
    dsn = server.dsn(DATABASE=f"fetch_{next(_names)}") + settings
    return nivradb.connect(dsn, TEST_USER, TEST_PASSWORD)


def run_steps(cur: nivradb.Cursor, steps: list[tuple]) -> list[Any]:
    """Runs fetch calls and moves on `cur`; what each gave, rows as their first value."""
    got: list[Any] = []
    for name, *args in steps:
        if name == "scroll":
            try:
                cur.scroll(*args)
            except IndexError as e:
                got.append(str(e))
            continue
        if name == "iter":
            got.append([row[0] for row in cur])
            continue
        result = getattr(cur, name)(*args)
        if isinstance(result, list):
            got.append([row[0] for row in result])
        else:
            got.append(None if result is None else result[0])
    return got


ONE, ALL, ITER = ("fetchone",), ("fetchall",), ("iter",)


def many(n: int) -> tuple:
    return ("fetchmany", n)


def scroll(value: int, mode: str = "relative") -> tuple:
    return ("scroll", value, mode)


# Fetch calls and moves on a scroll cursor over the rows 0 to 9, then what each call gave.
# After a move the next fetch returns the row at the target, whatever was received before;
# "relative" counts from the row after the last one handed out.
SCROLLS = [
    ([ONE, ONE, scroll(5, "absolute"), ONE], [0, 1, 5]),
    ([many(3), scroll(7, "absolute"), many(2)], [[0, 1, 2], [7, 8]]),
    ([many(3), scroll(1), ONE], [[0, 1, 2], 4]),
    ([many(4), scroll(-1), ONE, ONE], [[0, 1, 2, 3], 3, 4]),
    ([ONE, ONE, scroll(-2), ALL], [0, 1, list(range(10))]),
    ([ONE, scroll(0), ONE, scroll(0, "absolute"), ONE], [0, 1, 0]),
    ([ALL, scroll(2, "absolute"), many(2), scroll(-3), ITER],
     [list(range(10)), [2, 3], list(range(1, 10))]),
    ([scroll(3, "absolute"), ONE, scroll(2), many(10)], [3, list(range(6, 10))]),
    ([ONE, scroll(10, "absolute"), ONE, many(2), ALL, ITER], [0, None, [], [], []]),
    ([scroll(20, "absolute"), ONE, scroll(9, "absolute"), ALL], [None, [9]]),
    ([scroll(50), ONE, scroll(-45), ONE], [None, 5]),
    ([many(2), scroll(-3), ONE], [[0, 1], "scroll target out of range: position 0", 2]),
    ([ONE, scroll(-1, "absolute"), ONE], [0, "scroll target out of range: position 0", 1]),
]  # fmt: skip


@pytest.mark.parametrize("tuple_size", [4096, 24], ids=["one-reply", "three-rows-a-reply"])
@pytest.mark.parametrize(("steps", "expected"), SCROLLS)
def test_the_fetch_after_a_scroll_returns_the_row_at_the_target(
    database_server: SqliServer, tuple_size: int, steps: list[tuple], expected: list[Any]
) -> None:
    with connect(database_server, f"TUPLE_SIZE={tuple_size};") as conn:
        cur = conn.cursor(scrollable=True)
        cur.execute("select i from range(10) t(i) order by i")
        assert run_steps(cur, steps) == expected


def fetch_array_sizes(trace: list[str]) -> list[int]:
    """The row count of every fetch request in the trace's records."""
    pattern = re.compile(r"SQ_NFETCH\(9\)\n.*\n\s*fetch array size: (\d+)")
    return [int(n) for record in trace for n in pattern.findall(record)]


# arraysize, TUPLE_SIZE, the fetch calls on 100 rows of one BIGINT (8 bytes a row), the rows
# each fetch request asked for. fetchone asks for arraysize rows; the other calls for the
# rows they want, as many as fill a reply at most (and 65,535), never fewer than arraysize.
FETCH_SIZES = [
    (1, 4096, [ONE, ONE], [1, 1]),
    (1, 4096, [many(5), many(5)], [5, 5]),
    (1, 4096, [many(5000)], [512, 512]),
    (1, 40, [many(12)], [5, 5, 5]),
    (1, 40, [many(4), many(4)], [4, 4]),
    (7, 4096, [many(3), many(3), ONE], [7]),
    (1, 4096, [ALL], [512, 512]),
    (1, 80, [ITER], [10] * 11),
    (70_000, 1 << 20, [many(1)], [65_535]),
]  # fmt: skip


@pytest.mark.parametrize(("arraysize", "tuple_size", "steps", "asked"), FETCH_SIZES)
def test_fetch_requests_ask_for_the_rows_the_call_wants(
    database_server: SqliServer, arraysize: int, tuple_size: int, steps: list[tuple],
    asked: list[int],
) -> None:  # fmt: skip
    with connect(database_server, f"TUPLE_SIZE={tuple_size};") as conn:
        cur = conn.cursor()
        cur.arraysize = arraysize
        cur.execute("select i from range(100) t(i) order by i")
        with traced() as trace:
            got = run_steps(cur, steps)
        assert fetch_array_sizes(trace) == asked
    rows = iter(range(100))
    for step, result in zip(steps, got, strict=True):
        if step == ONE:
            assert result == next(rows)
        else:
            count = step[1] if step[0] == "fetchmany" else 100
            assert result == list(itertools.islice(rows, count))


def test_arraysize_above_the_rows_of_one_request_returns_arraysize_rows(
    database_server: SqliServer,
) -> None:
    with connect(database_server, "TUPLE_SIZE=1048576;") as conn:
        cur = conn.cursor()
        cur.arraysize = 70_000
        cur.execute("select i from range(70001) t(i) order by i")
        with traced() as trace:
            assert [r[0] for r in cur.fetchmany()] == list(range(70_000))
        assert fetch_array_sizes(trace) == [65_535, 65_535]
        assert cur.fetchmany() == [(70_000,)]


@pytest.mark.parametrize("value", [0, -1, 2**32, 2.0, "5", None])
def test_arraysize_below_1_or_not_an_integer_is_refused(
    database_server: SqliServer, value: object
) -> None:
    with connect(database_server) as conn:
        cur = conn.cursor()
        cur.arraysize = 3
        with pytest.raises(nivradb.ProgrammingError, match="^arraysize must be an integer") as e:
            cur.arraysize = value
        assert e.value.code == "ERR_INVALID_ROW_COUNT"
        assert cur.arraysize == 3
        cur.arraysize = 2**32 - 1
        assert cur.arraysize == 2**32 - 1


@pytest.mark.parametrize("size", [-1, 2.5, "3"])
def test_a_fetchmany_size_that_is_not_a_count_is_refused(
    database_server: SqliServer, size: object
) -> None:
    with connect(database_server) as conn:
        cur = conn.cursor()
        cur.execute("select i from range(3) t(i)")
        with pytest.raises(nivradb.ProgrammingError, match="^size must be an integer"):
            cur.fetchmany(size)
        assert cur.fetchmany(0) == [] and cur.fetchall() == [(0,), (1,), (2,)]


@pytest.mark.parametrize("fetch", [ONE, many(2), ALL, ITER], ids=lambda step: step[0])
def test_the_row_factory_makes_every_row_of_each_fetch(
    database_server: SqliServer, fetch: tuple
) -> None:
    with connect(database_server) as conn:
        cur = conn.cursor()
        cur.execute("select i, 'n' || i from range(3) t(i)")
        cur.rowfactory = lambda i, name: {"i": i, "name": name}
        first = {"i": 0, "name": "n0"}
        if fetch is ITER:
            assert next(iter(cur)) == first
        else:
            result = getattr(cur, fetch[0])(*fetch[1:])
            assert (result[0] if isinstance(result, list) else result) == first
        # A new statement's rows are tuples again.
        cur.execute("select i from range(2) t(i)")
        assert cur.rowfactory is None and cur.fetchall() == [(0,), (1,)]


def test_a_row_factory_that_raises_loses_no_row(database_server: SqliServer) -> None:
    with connect(database_server) as conn:
        cur = conn.cursor()
        cur.execute("select i from range(5) t(i)")
        calls = []

        def factory(i: int) -> int:
            calls.append(i)
            if len(calls) == 3:
                raise ValueError("refused")
            return i

        cur.rowfactory = factory
        with pytest.raises(ValueError, match="refused"):
            cur.fetchall()
        assert cur.fetchall() == [0, 1, 2, 3, 4]
        with pytest.raises(TypeError, match="rowfactory must be callable or None, not int"):
            cur.rowfactory = 5
        assert cur.rowfactory is factory
        cur.close()
        with pytest.raises(nivradb.InterfaceError, match="closed"):
            cur.rowfactory = None
