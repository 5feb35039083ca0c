"""Counts and lengths that the caller's input sizes, against the request fields that carry
them: the largest value a field takes runs (or is built, where the test server cannot run
it), one more is refused with the package error that names the field, the value and the
limit, nothing of its request is sent, and the next statement on the same connection runs."""

from __future__ import annotations

import struct
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest
from sqliserver.batches import BIND, NEWBATCH, PUT, STMT_INSERT_PUT, BatchStatement, session_factory
from sqliserver.catalogue import Catalogue
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import INTEGER
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField

import nivradb
from nivradb import _testing as t
from nivradb import driver

MOST = 0xFFFF  # the largest count of a 16-bit field
MOST_32 = 0xFFFFFFFF
INT = InputField(data_type=INTEGER, length=4)
# 65,535 markers: as many parameters as a prepare announces, values as a bind token counts.
WIDE = "insert into t values (" + ", ".join(["?"] * MOST) + ")"
WIDE_ROW = list(range(MOST))
ONE = "insert into t values (?)"
NO_MARKERS = "update t set n = 0"
STMT_UPDATE = 4  # never takes the PUT path
PATH_PAIRS = {BIND: {"USE_NEWBATCH": 0}, NEWBATCH: {}, PUT: {"USE_PUT": 1}}


@dataclass
class Setup:
    path: str
    conn: nivradb.Connection
    catalogue: Catalogue
    server: SqliServer

    @property
    def impl(self) -> Any:
        return self.conn._impl

    def rows_of(self, sql: str) -> list[tuple[Any, ...]]:
        return self.catalogue.sessions[-1].rows_of(sql)

    def paths(self) -> set[str]:
        return {e.path for e in self.catalogue.sessions[-1].executions}

    def message(self, cursor: nivradb.Cursor, cls: Any, **fields: int) -> Any:
        """A request of the cursor's, its fields set, not yet run."""
        message = t.cursor_message(cursor._cyobj, cls, cursor)
        for name, value in fields.items():
            setattr(message, name, value)
        return message


@pytest.fixture
def connect(start_server: ServerStarter) -> Iterator[Callable[..., Setup]]:
    catalogue = Catalogue({
        WIDE: BatchStatement(stmt_type=STMT_INSERT_PUT, parameters=[INT] * MOST, rowcount=1),
        ONE: BatchStatement(stmt_type=STMT_INSERT_PUT, parameters=[INT], rowcount=1),
        NO_MARKERS: BatchStatement(stmt_type=STMT_UPDATE, rowcount=1),
    })  # fmt: skip
    server = start_server(session_factory(catalogue))
    made: list[nivradb.Connection] = []

    def start(path: str) -> Setup:
        # A request that the server misread would fail the read, not hang it.
        conn = nivradb.connect(server.dsn(READ_TIMEOUT=60, **PATH_PAIRS[path]), "user", "secret")
        made.append(conn)
        return Setup(path, conn, catalogue, server)

    yield start
    for conn in made:
        conn.close()


def wide_cursor(s: Setup) -> nivradb.Cursor:
    cursor = s.conn.cursor()
    cursor.setinputsizes(*[int] * MOST)  # INTEGER values, as the parameters are described
    return cursor


# Each case runs (or builds) the largest value of its field and returns the calls that
# ask one more, in the order the table lists their refusals.
Calls = list[Callable[[], object]]
Largest = Callable[[Setup], Calls]


def wide_batch(s: Setup) -> Calls:
    """65,535 values on the connection's batch path: the prepare announces as many
    parameters, each bind token (or PUT row) carries as many values."""
    cursor = wide_cursor(s)
    cursor.executemany(WIDE, [WIDE_ROW])
    assert s.rows_of(WIDE) == [tuple(WIDE_ROW)] and s.paths() == {s.path}
    prepare = next(r for r in s.server.requests if r[0][0] == "SQ_PREPARE")
    assert prepare[0][1]["inputs_count"] == MOST
    if s.path == NEWBATCH:  # after SQ_ID and SQ_NEWBATCH, the bind token's count
        assert s.server.request_bytes[-1][14:18] == struct.pack(">HH", 5, MOST)
    # The statement as if the server had described one parameter more.
    fields = t.cursor_state(cursor._cyobj)["input_fields"]
    fields.append(fields[0])
    one_more = [*WIDE_ROW, MOST]
    calls: Calls = [
        # One value more, bound and sent by execute (row by row, the same request) ...
        lambda: cursor.execute(WIDE, one_more),
        # ... and the same values, now bound, as a batch of one row on the path.
        lambda: cursor.executemany(None, 1),
    ]
    if s.path == NEWBATCH:
        # A new statement given one value more than a prepare can announce.
        calls.append(lambda: s.conn.cursor().execute(WIDE[:-1] + ", ?)", one_more))
    return calls


def row_number(s: Setup) -> Calls:
    # A row's element of the bind variables; the message carries it signed, so no row
    # beyond 32 bits exists, and the one below the field is refused.
    cursor = s.conn.cursor()
    cursor.executemany(ONE, [[1], [2]])
    message = s.message(cursor, driver.BindOneMessage, row_num=-1)
    return [lambda: t.exchange(s.impl, message)]


def batch_row_count_of_the_request(s: Setup) -> Calls:
    cursor = s.conn.cursor()
    cursor.executemany(ONE, [[1], [2]])
    message = s.message(cursor, driver.BindBatchWithBindMessage, row_num=-1)
    return [lambda: t.exchange(s.impl, message)]


def batch_row_count_of_the_cursor(s: Setup) -> Calls:
    # The count of a NEW-BATCH request is signed: its largest would send 2**31 - 1 rows.
    cursor = s.conn.cursor()
    cursor.executemany(NO_MARKERS, 2)
    return [lambda: cursor.executemany(None, 2**31)]


def put_row_count(s: Setup) -> Calls:
    cursor = s.conn.cursor()
    cursor.setinputsizes(int)
    cursor.executemany(ONE, [[i] for i in range(MOST)])
    puts = [r for r in s.server.requests if r[1][0] == "SQ_OPEN"]
    assert [r[2][1]["row_count"] for r in puts] == [MOST]
    # A larger batch goes as several requests (test_batch_execution.py); one request
    # asked to carry one row more is refused.
    message = s.message(cursor, driver.BindBatchWithPutMessage, count=MOST + 1)
    return [lambda: t.exchange(s.impl, message)]


def database_name_length(s: Setup) -> Calls:
    # The name of a connection string is held to the login's shorter field before any
    # socket opens; the open request checks its own.
    t.set_connection_state(s.impl, dbname="d" * MOST)
    sent = len(s.server.requests)
    t.exchange(s.impl, t.create_message(s.impl, driver.OpenDBMessage))
    assert s.server.request_bytes[sent][:6] == struct.pack(">HH", 36, MOST) + b"dd"
    t.set_connection_state(s.impl, dbname="d" * (MOST + 1))
    return [lambda: t.exchange(s.impl, t.create_message(s.impl, driver.OpenDBMessage))]


def return_type_count(s: Setup) -> Calls:
    # No request has more descriptors than bind values, which the rows above refuse
    # first: the token is packed and refused by itself.
    col = driver.ColDesc(2, 0, None, None, 4)
    buf = driver.SendBuffer()
    t.pack_token(driver.SQ_RET_TYPE([col] * MOST), buf)
    assert t.buffer_data(buf)[:6] == bytes.fromhex("0064 0001 FFFF")

    def one_more() -> None:
        buf = driver.SendBuffer()
        try:
            t.pack_token(driver.SQ_RET_TYPE([col] * (MOST + 1)), buf)
        finally:
            assert t.buffer_data(buf) == b""

    return [one_more]


def length_32(field: str) -> Largest:
    # A 4 GiB statement or row image cannot be written out in a test: the check its
    # request makes, on the same field width and kind.
    def largest(s: Setup) -> Calls:
        assert t.checked_field(field, MOST_32, 32, True) == MOST_32
        return [lambda: t.checked_field(field, MOST_32 + 1, 32, True)]

    return largest


def fits(field: str, value: int, limit: int) -> Refusal:
    kind = LENGTH if field.endswith(("length", "size")) else COUNT
    return kind, {"field": field, "value": value, "limit": limit}


COUNT = (nivradb.ProgrammingError, "ERR_COUNT_OUT_OF_RANGE")
LENGTH = (nivradb.DataError, "ERR_LENGTH_OUT_OF_RANGE")
Refusal = tuple[tuple[type[Exception], str], dict[str, object]]
BIND_VALUES = fits("bind value count", MOST + 1, MOST)
# (path, case, the refusals of its calls). Not here: the fetch row count, which no caller
# reaches (a larger arraysize asks 65,535 rows per fetch, test_database_fetch.py), and the
# large-object fields (test_lob_requests.py; the LOB checks its offset and size first).
CASES: list[tuple[str, Largest, list[Refusal]]] = [
    (BIND, wide_batch, [BIND_VALUES, BIND_VALUES]),
    (NEWBATCH, wide_batch, [BIND_VALUES, BIND_VALUES, fits("parameter count", MOST + 1, MOST)]),
    (PUT, wide_batch, [BIND_VALUES, BIND_VALUES]),
    (BIND, row_number, [fits("row number", -1, MOST_32)]),
    (NEWBATCH, batch_row_count_of_the_request, [fits("batch row count", -1, MOST_32)]),
    (NEWBATCH, batch_row_count_of_the_cursor, [(
        (nivradb.ProgrammingError, "ERR_INVALID_ROW_COUNT"),
        {"name": "the row count", "low": 0, "high": 2**31 - 1, "value": 2**31})]),
    (PUT, put_row_count, [(
        (nivradb.ProgrammingError, "ERR_TOO_MANY_BATCH_ROWS"),
        {"count": MOST + 1, "limit": MOST})]),
    (NEWBATCH, database_name_length, [fits("database name length", MOST + 1, MOST)]),
    (NEWBATCH, return_type_count, [fits("return type count", MOST + 1, MOST)]),
    (NEWBATCH, length_32("statement length"), [fits("statement length", 2**32, MOST_32)]),
    (NEWBATCH, length_32("row image size"), [fits("row image size", 2**32, MOST_32)]),
]  # fmt: skip


@pytest.mark.parametrize(
    ("path", "largest", "refusals"),
    CASES,
    ids=[f"{c[2][-1][1].get('field', c[2][-1][0][1])}-{c[0]}" for c in CASES],
)
def test_the_largest_value_runs_and_one_more_is_refused_before_anything_is_sent(
    connect: Callable[..., Setup], path: str, largest: Largest, refusals: list[Refusal]
) -> None:
    s = connect(path)
    calls = largest(s)
    for one_more, ((error, code), details) in zip(calls, refusals, strict=True):
        sent = len(s.server.requests)
        with pytest.raises(error) as caught:
            one_more()
        assert caught.value.code == code  # type: ignore[attr-defined]
        assert caught.value.details == details  # type: ignore[attr-defined]
        if "field" in details:
            assert str(caught.value) == (
                f"the {details['field']} {details['value']} does not fit the request, whose "
                f"field carries 0 to {details['limit']}")
        assert s.server.requests[sent:] == []
    # The next statement on the same connection runs.
    cursor = s.conn.cursor()
    cursor.setinputsizes(int)
    cursor.execute(ONE, [7])
    assert s.rows_of(ONE)[-1] == (7,)
