"""Parameters end to end: values bound one row at a time and in batches (PUT batches,
NEW-BATCH batches and row by row), as the test server receives and records them."""

from __future__ import annotations

import io
import os
import struct
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from typing import Any

import pytest
from log_support import traced
from sqliserver.batches import BIND, NEWBATCH, PUT, STMT_INSERT_PUT, BatchStatement, session_factory
from sqliserver.catalogue import Catalogue
from sqliserver.rows import (
    DATETIME,
    INTEGER,
    INTERVAL,
    TIMESTAMP_TZ,
    VARCHAR,
    Column,
    describe,
    encode_value,
)
from sqliserver.scripted import EOT
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField
from test_bind_values import (
    CASES,
    PARAMETERS,
    b16,
    byte_frame,
    char_frame,
    head,
    int_frame,
    null_frame,
)

import nivradb
from nivradb import IntervalYM, driver
from nivradb import _testing as t
from nivradb.exceptions import Error

INSERT = "insert into t values (?, ?)"
STMT_UPDATE = 4  # a statement type that never takes the PUT path
TWO_PARAMS = [InputField(data_type=INTEGER, length=4), InputField(data_type=VARCHAR, length=32)]


@dataclass
class Setup:
    conn: nivradb.Connection
    catalogue: Catalogue
    server: SqliServer

    @property
    def session(self) -> Any:
        return self.catalogue.sessions[-1]

    def request_names(self, since: int = 0) -> list[list[str]]:
        return [[name for name, _ in r] for r in self.server.requests[since:]]


@pytest.fixture
def connect(start_server: Callable[..., SqliServer]) -> Iterator[Callable[..., Setup]]:
    made: list[nivradb.Connection] = []

    def start(statements: dict[str, Any], **dsn_pairs: object) -> Setup:
        catalogue = Catalogue(statements)
        server = start_server(session_factory(catalogue))
        conn = nivradb.connect(server.dsn(**dsn_pairs), "user", "secret")
        made.append(conn)
        return Setup(conn, catalogue, server)

    yield start
    for conn in made:
        conn.close()


def frame_request(stmt_id: int, frames: list[bytes], blobs: list[bytes]) -> bytes:
    """SQ_ID, SQ_BIND of the frames, the blob pieces of the values that have them, SQ_EOT."""
    out = struct.pack(">HHHH", 4, stmt_id, 5, len(frames)) + b"".join(frames)
    if blobs:
        out += struct.pack(">HH", 41, len(blobs))
        for data in blobs:
            for i in range(0, len(data), 1024):
                piece = data[i : i + 1024]
                out += struct.pack(">HH", 39, len(piece)) + piece + b"\0" * (len(piece) & 1)
            out += struct.pack(">HH", 39, 0)
    return out + struct.pack(">H", 12)


# The unit table's cases that need no temporary large object on the server.
E2E_CASES = [c for c in CASES if c[2] != (Error, "ERR_FEATURE_NOT_AVAILABLE")
             and c[2] != (Error, "ERR_NOT_CONNECTED")]


@pytest.mark.parametrize(("kind", "value", "expected", "blob"), E2E_CASES)
def test_each_value_reaches_the_server_in_its_bind_form(
    connect: Callable[..., Setup], kind: str, value: Any, expected: Any, blob: Any
) -> None:
    type_name, data_type, extended_id, name = PARAMETERS[kind]
    param = InputField(data_type=data_type, extended_id=extended_id, owner_name=b"nivra",
                       extended_name=name)
    s = connect({"update t set c = ?": BatchStatement(stmt_type=STMT_UPDATE, parameters=[param])})
    cursor = s.conn.cursor()
    var = cursor.var(getattr(driver, type_name))
    if isinstance(expected, bytes):
        var.setvalue(0, value)
        cursor.execute("update t set c = ?", [var])
        stmt_id = next(iter(s.session.prepared))
        sent = [r for r in s.server.request_bytes if r[:2] == b"\x00\x04" and r[4:6] == b"\x00\x05"]
        assert sent == [frame_request(stmt_id, [expected], [blob[0]] if blob else [])]
        return
    error, detail = expected
    with pytest.raises(nivradb.DataError if error is OverflowError else error) as caught:
        var.setvalue(0, value)
        cursor.execute("update t set c = ?", [var])
    if error is Error:
        assert caught.value.code == detail
    elif error is OverflowError:
        # The codec's OverflowError reaches the caller as a DataError chained to it.
        assert caught.value.code == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"
        assert isinstance(caught.value.__cause__, OverflowError)
        assert str(caught.value.__cause__) == detail
    else:
        assert str(caught.value) == detail
    # A value refused on the way is never sent.
    assert not [r for r in s.server.request_bytes if r[4:6] == b"\x00\x05"]


# A user-defined type name that a server describes a parameter with, as hostile as it may
# be: each message naming it shows it as every server text is shown, escaped and cut.
HOSTILE_NAME = b"evil\x1b[31m\r\n" + b"x" * 6000
HOSTILE_SHOWN = "'evil\\x1b[31m\\r\\n" + "x" * 189 + "'... (6011 characters)"
HOSTILE_CASES = [
    # (the value or a (variable type, value) pair, the message's start, where it runs on)
    (object(), "Python value of type object is not supported", "(parameter 1, described as "),
    (("DB_TYPE_BINARY_INTEGER", 2**63), "value is too long for database type " + HOSTILE_SHOWN,
     " (parameter 1, described as "),
    (float("nan"), "the number is NaN or infinite", "(parameter 1, row 1, described as "),
]  # fmt: skip


@pytest.mark.parametrize(("value", "starts", "note"), HOSTILE_CASES)
def test_a_hostile_type_name_is_shown_escaped_and_cut(
    connect: Callable[..., Setup], value: Any, starts: str, note: str
) -> None:
    param = InputField(data_type=40, extended_id=99, owner_name=b"o", extended_name=HOSTILE_NAME)
    s = connect({"update t set c = ?": BatchStatement(stmt_type=STMT_UPDATE, parameters=[param])})
    cursor = s.conn.cursor()
    with pytest.raises(Error) as caught:
        if isinstance(value, tuple):
            var = cursor.var(getattr(driver, value[0]))
            var.setvalue(0, value[1])
            cursor.execute("update t set c = ?", [var])
        elif "row" in note:
            cursor.executemany("update t set c = ?", [("fine",), (value,)])
        else:
            cursor.execute("update t set c = ?", [value])
    message = str(caught.value)
    assert message.startswith(starts)
    assert message.endswith(note + HOSTILE_SHOWN + ")")
    assert message.isprintable()


# ---- executemany on each path ----

PATHS = {
    # path: (statement type, connection-string pairs, the request of the batch itself)
    PUT: (STMT_INSERT_PUT, {"USE_PUT": 1}, ["SQ_ID", "SQ_OPEN", "SQ_NEWBATCH", "SQ_PUT"]),
    NEWBATCH: (STMT_UPDATE, {}, ["SQ_ID", "SQ_NEWBATCH", "SQ_BIND", "SQ_EXECUTE"]),
    BIND: (STMT_UPDATE, {"USE_NEWBATCH": 0}, ["SQ_ID", "SQ_BIND", "SQ_EOT"]),
}


def rows(n: int) -> list[tuple[int, str]]:
    return [(i, f"name {i}") for i in range(n)]


def batch_setup(connect: Callable[..., Setup], path: str, **statement: Any) -> Setup:
    stmt_type, pairs, _ = PATHS[path]
    stmt = BatchStatement(stmt_type=stmt_type, parameters=list(TWO_PARAMS), rowcount=1, **statement)
    return connect({INSERT: stmt}, **pairs)


@pytest.mark.parametrize("path", PATHS)
def test_lastrowid_after_executemany_is_the_row_id_of_its_last_exchange(
    connect: Callable[..., Setup], path: str
) -> None:
    s = batch_setup(connect, path, rowid=55)
    single = s.conn.cursor()
    single.execute(INSERT, (0, "a"))
    assert single.lastrowid == 55
    # Row by row the last row's; a NEW-BATCH or PUT request's the one its reply reports.
    cursor = s.conn.cursor()
    cursor.executemany(INSERT, rows(3))
    assert [e.path for e in s.session.executions[1:]] == [path] * 3
    assert cursor.lastrowid == 55


# A send-buffer flush limit below what a NEW-BATCH request of MANY_ROWS rows takes, and
# above the buffer's first size: the buffer both grows and is flushed mid-request.
SMALL_MAX_BUFFER_SIZE = 12_000
ROW_CASES = [
    (PUT, 3),
    (NEWBATCH, 3),
    (BIND, 3),
    # NEW-BATCH: every row in one request, sent in several flushes of a growing buffer.
    pytest.param(NEWBATCH, 600, id="newbatch-600-rows-small-buffer"),
    # Row by row: two exchanges per row, enough of them to show nothing is lost or cut.
    pytest.param(BIND, 300, id="bind-300-rows"),
]


@pytest.mark.parametrize(("path", "n"), ROW_CASES)
def test_every_row_arrives_on_every_path(
    connect: Callable[..., Setup], monkeypatch: pytest.MonkeyPatch, path: str, n: int
) -> None:
    s = batch_setup(connect, path)
    s.conn.autocommit = True
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)  # integers bound as INTEGER, not as DECIMAL numbers
    since = len(s.server.requests)
    if n > 3:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", SMALL_MAX_BUFFER_SIZE)
    cursor.executemany(INSERT, rows(n))
    assert cursor.rowcount == n
    expected = [(i, f"name {i}".encode()) for i in range(n)]
    assert s.session.rows_of(INSERT) == expected
    assert {e.path for e in s.session.executions} == {path}

    names = s.request_names(since)
    assert names[0][:2] == ["SQ_PREPARE", "SQ_NDESCRIBE"]
    assert names[1] == ["SQ_ID", "SQ_CIDESCRIBE", "SQ_EOT"]
    batch = names[2:]
    if path == PUT:
        # Its own BEGIN, one insert cursor for the rows, its own COMMIT.
        assert batch == [["SQ_BEGIN", "SQ_EOT"], batch[1], ["SQ_COMMIT", "SQ_EOT"]]
        assert batch[1][:4] == PATHS[PUT][2]
    elif path == NEWBATCH:
        assert len(batch) == 1 and batch[0][:4] == PATHS[NEWBATCH][2]
        assert batch[0].count("SQ_EXECUTE") == n
        if n > 3:
            assert driver.INIT_BUFFER_SIZE < SMALL_MAX_BUFFER_SIZE < len(s.server.request_bytes[-1])
    else:
        assert batch == [PATHS[BIND][2], ["SQ_ID", "SQ_EXECUTE", "SQ_EOT"]] * n


def test_put_rows_beyond_one_request_keep_the_transaction(connect: Callable[..., Setup]) -> None:
    """65,536 rows: one more than a PUT request's 16-bit row count holds."""
    s = batch_setup(connect, PUT)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    cursor.executemany(INSERT, rows(65536))
    put_requests = [r for r in s.server.requests if r[1][0] == "SQ_OPEN"]
    assert [r[2][1]["row_count"] for r in put_requests] == [65535, 1]
    assert s.session.rows_of(INSERT) == [(i, f"name {i}".encode()) for i in range(65536)]
    # Autocommit off: one BEGIN (the statement's own), no COMMIT.
    names = [r[0][0] for r in s.server.requests]
    assert names.count("SQ_BEGIN") == 1 and "SQ_COMMIT" not in names
    assert cursor.rowcount == 65536


@pytest.mark.parametrize("path", PATHS)
def test_a_server_error_at_a_row_keeps_the_rows_before_it(
    connect: Callable[..., Setup], path: str
) -> None:
    s = batch_setup(connect, path, error_at_row=2)
    s.conn.autocommit = True
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    with pytest.raises(nivradb.DatabaseError) as caught:
        cursor.executemany(INSERT, rows(5))
    assert "-239" in str(caught.value)
    assert s.session.rows_of(INSERT) == [(0, b"name 0"), (1, b"name 1")]
    # The rows executed before the error are counted and kept. The PUT batch's own
    # transaction is committed after it, as the other paths never open one: afterwards the
    # session is outside any transaction either way.
    assert cursor.rowcount == 2
    assert (s.request_names()[-1][0] == "SQ_COMMIT") == (path == PUT)
    assert t.connection_state(s.conn._impl)["in_transaction"] == 0


def test_newbatch_without_its_done_token_counts_no_rows(connect: Callable[..., Setup]) -> None:
    s = batch_setup(connect, NEWBATCH, newbatch_done=False)
    cursor = s.conn.cursor()
    cursor.executemany(INSERT, rows(3))
    assert len(s.session.rows_of(INSERT)) == 3
    assert cursor.rowcount == 0


# Replies to a batch of 3 rows whose counts are checked against the rows sent: (path, the
# reply's tokens before SQ_EOT, a part of the ERR_INVALID_REPLY message or None for a reply
# that holds, cursor.rowcount afterwards). A count that cannot be leaves no row counted; a
# reply short of answers keeps what its counts said.
DONE = ("SQ_DONE", {"rows": 1})
DONE3 = ("SQ_DONE", {"rows": 3})
STRAY_DESCRIBE = ("SQ_DESCRIBE", describe([Column("n", INTEGER, 4)], 2, 1))
STRAY_ROW = ("SQ_TUPLE", {"tuple_data": struct.pack(">i", 7)})
PUT_ERROR = {"code": -239, "isam_code": 0, "offset": 0, "error_info": b"t"}


def newbatch_done(*counts: int) -> tuple[str, dict[str, Any]]:
    return ("SQ_NEWBATCH_DONE", {"counts": list(counts)})


BATCH_REPLIES = [
    (PUT, [("SQ_PUTERR", {"rows_inserted": -1, **PUT_ERROR})],
     "PUT batch of 3 rows was answered with SQ_PUTERR claiming -1 rows inserted; "
     "cursor.rowcount counts none of its rows", 0),
    (PUT, [("SQ_PUTERR", {"rows_inserted": 2**31 - 1, **PUT_ERROR})],
     "SQ_PUTERR claiming 2147483647 rows inserted", 0),
    (PUT, [("SQ_PUTERR", {"rows_inserted": 4, **PUT_ERROR})], "claiming 4 rows inserted", 0),
    (PUT, [("SQ_INSERTDONE", {"rowcount": 3}), ("SQ_DONE", {"rows": 10})],
     "answered with counts of 10 rows inserted", 0),
    (PUT, [newbatch_done(*[1] * 10)], "SQ_NEWBATCH_DONE carrying 10 row counts for the 3 rows", 0),
    (PUT, [newbatch_done(3, 3, 3)], "SQ_NEWBATCH_DONE counting 9 rows inserted", 0),
    (PUT, [], "PUT batch of 3 rows was answered with only the end of the reply; "
     "cursor.rowcount keeps the 0 rows it counted", 0),
    (NEWBATCH, [newbatch_done(*[1] * 10), DONE, DONE, DONE],
     "NEW-BATCH batch of 3 rows was answered with SQ_NEWBATCH_DONE carrying 10 row counts", 0),
    (NEWBATCH, [newbatch_done(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), DONE, DONE, DONE],
     "SQ_NEWBATCH_DONE carrying the negative row count -1; cursor.rowcount counts none", 0),
    # Without counts for every row, the SQ_DONE tokens must answer the rows.
    (NEWBATCH, [DONE, DONE, DONE, DONE], "with 4 SQ_DONE tokens", 0),
    (NEWBATCH, [DONE, DONE], "with 2 SQ_DONE tokens; cursor.rowcount keeps the 0 rows", 0),
    (NEWBATCH, [newbatch_done(1, 1), DONE, DONE, DONE],
     "with SQ_NEWBATCH_DONE carrying 2 row counts; cursor.rowcount keeps the 2 rows", 2),
    (NEWBATCH, [], "with only the end of the reply; cursor.rowcount keeps the 0 rows", 0),
    (NEWBATCH, [newbatch_done(1, 1)], "with SQ_NEWBATCH_DONE carrying 2 row counts", 2),
    # Counts for every row answer the batch whatever the SQ_DONE tokens beside them: none,
    # one (a server that runs the batch as one statement), one per row, or one more.
    *[(NEWBATCH, reply, None, 3) for reply in (
        [newbatch_done(1, 1, 1)],
        [newbatch_done(1, 1, 1), DONE], [DONE, newbatch_done(1, 1, 1)],
        [newbatch_done(1, 1, 1), DONE, DONE, DONE], [DONE, DONE, DONE, newbatch_done(1, 1, 1)],
        [newbatch_done(1, 1, 1), *[DONE] * 4], [*[DONE] * 4, newbatch_done(1, 1, 1)],
        [DONE, DONE, newbatch_done(1, 1, 1), DONE, DONE],
    )],
    (NEWBATCH, [DONE, DONE, DONE], None, 0),
    # An UPDATE may change many rows at each execution.
    (NEWBATCH, [newbatch_done(5, 0, 7), DONE, DONE, DONE], None, 12),
    # The checks on the counts' values stay, wherever the SQ_DONE tokens stand.
    (NEWBATCH, [DONE, newbatch_done(1, 0xFFFFFFFF, 1)], "the negative row count -1", 0),
    # PUT: SQ_NEWBATCH_DONE's counts are the batch's, before or after an SQ_DONE.
    (PUT, [newbatch_done(1, 1, 1), DONE3], None, 3),
    (PUT, [DONE3, newbatch_done(1, 1, 1)], None, 3),
    (PUT, [newbatch_done(3, 3, 3), DONE3], "SQ_NEWBATCH_DONE counting 9 rows inserted", 0),
    (PUT, [DONE3, newbatch_done(3, 3, 3)], "SQ_NEWBATCH_DONE counting 9 rows inserted", 0),
    # A describe or a row has no place in a batch's reply: the cursor takes nothing of it.
    (NEWBATCH, [STRAY_DESCRIBE, STRAY_ROW, newbatch_done(1, 1, 1), DONE, DONE, DONE],
     "answered with SQ_DESCRIBE, a result no batch gives; cursor.rowcount counts none", 0),
    (NEWBATCH, [newbatch_done(1, 1, 1), STRAY_ROW], "with SQ_TUPLE, a result no batch gives", 0),
    (PUT, [STRAY_DESCRIBE, ("SQ_INSERTDONE", {"rowcount": 3}), DONE3],
     "PUT batch of 3 rows was answered with SQ_DESCRIBE, a result no batch gives", 0),
    (PUT, [STRAY_ROW, ("SQ_INSERTDONE", {"rowcount": 3}), DONE3],
     "PUT batch of 3 rows was answered with SQ_TUPLE, a result no batch gives", 0),
]  # fmt: skip


@pytest.mark.parametrize("first", ["SQ_PUTERR", "SQ_NEWBATCH_DONE"])
def test_put_counts_with_an_error_are_the_same_in_either_order(
    connect: Callable[..., Setup], first: str
) -> None:
    s = batch_setup(connect, PUT)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    tokens = [("SQ_PUTERR", {"rows_inserted": 1, **PUT_ERROR}), newbatch_done(1, 1)]
    reply = tokens if first == "SQ_PUTERR" else tokens[::-1]
    s.server.script(lambda reqs: any(name == "SQ_NEWBATCH" for name, _ in reqs), [*reply, EOT])
    with pytest.raises(nivradb.IntegrityError) as caught:
        cursor.executemany(INSERT, rows(3))
    assert caught.value.code == -239
    assert cursor.rowcount == 2


@pytest.mark.parametrize(("path", "reply", "named", "rowcount"), BATCH_REPLIES)
def test_batch_counts_are_checked_against_the_rows_sent(
    connect: Callable[..., Setup], path: str, reply: list[Any], named: str | None, rowcount: int
) -> None:
    s = batch_setup(connect, path)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    s.server.script(lambda reqs: any(name == "SQ_NEWBATCH" for name, _ in reqs), [*reply, EOT])
    if named is None:
        cursor.executemany(INSERT, rows(3))
    else:
        with pytest.raises(nivradb.OperationalError) as caught:
            cursor.executemany(INSERT, rows(3))
        assert caught.value.code == "ERR_INVALID_REPLY"
        assert named in str(caught.value)
    assert cursor.rowcount == rowcount
    assert cursor.description is None
    # The reply was read whole: the session goes on and the statement runs again.
    cursor.executemany(INSERT, rows(3))
    assert cursor.rowcount == 3


@pytest.mark.parametrize("path", PATHS)
def test_the_row_count_form_sends_the_values_bound_before(
    connect: Callable[..., Setup], path: str
) -> None:
    s = batch_setup(connect, path)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    cursor.executemany(INSERT, rows(3))
    cursor.executemany(None, 2)
    assert s.session.rows_of(INSERT) == [(0, b"name 0"), (1, b"name 1"), (2, b"name 2"),
                                         (0, b"name 0"), (1, b"name 1")]
    with pytest.raises(Error) as caught:
        cursor.executemany(None, 4)
    assert caught.value.code == "ERR_INCORRECT_VAR_ARRAYSIZE"


def test_a_batch_of_rows_without_values_on_a_statement_without_parameters(
    connect: Callable[..., Setup],
) -> None:
    s = connect({"delete from t": BatchStatement(stmt_type=STMT_UPDATE, rowcount=4)})
    cursor = s.conn.cursor()
    cursor.executemany("delete from t", [(), (), ()])
    assert s.request_names()[-1] == ["SQ_ID", "SQ_NEWBATCH", "SQ_EXECUTE", "SQ_EXECUTE",
                                     "SQ_EXECUTE", "SQ_EOT"]
    assert cursor.rowcount == 12


# ---- parameter counts ----


def test_a_wrong_number_of_values_is_refused_before_anything_is_sent(
    connect: Callable[..., Setup],
) -> None:
    s = batch_setup(connect, NEWBATCH)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    cursor.execute(INSERT, [1, "a"])
    for values in ([2], [2, "b", 3]):
        with pytest.raises(Error) as caught:
            cursor.execute(INSERT, values)
        assert caught.value.code == "ERR_WRONG_PARAMETER_COUNT"
    with pytest.raises(Error) as caught:
        cursor.execute(INSERT)
    assert caught.value.code == "ERR_WRONG_PARAMETER_COUNT"
    with pytest.raises(Error) as caught:
        cursor.executemany(INSERT, [(1,), (2,)])
    assert caught.value.code == "ERR_WRONG_PARAMETER_COUNT"
    # Only the first execution's values ever reached the server.
    assert s.session.rows_of(INSERT) == [(1, b"a")]


# ---- output parameters ----


def test_output_parameters_receive_the_returned_rows(connect: Callable[..., Setup]) -> None:
    params = [InputField(data_type=INTEGER, length=4),
              InputField(data_type=INTEGER, length=4, direction=1)]
    sql = "update t set n = ? returning id into ?"
    stmt = BatchStatement(stmt_type=STMT_UPDATE, parameters=params, rowcount=1,
                          columns=[Column("id", INTEGER, 4)], returning=[(10,)])
    s = connect({sql: stmt}, USE_NEWBATCH=0)
    cursor = s.conn.cursor()
    out = cursor.var(int)
    cursor.execute(sql, [5, out])
    assert out.getvalue() == [10]
    # Row by row, each execution's returned row goes to that row's element.
    out = cursor.var(int, 3)
    cursor.executemany(sql, [(6, out), (7, out), (8, out)])
    assert out.values == [[10], [10], [10]]
    assert s.session.rows_of(sql) == [(b"\xc1\x05", None), (b"\xc1\x06", None),
                                      (b"\xc1\x07", None), (b"\xc1\x08", None)]


# ---- input type handlers ----


def test_input_type_handlers_choose_the_variables(connect: Callable[..., Setup]) -> None:
    s = batch_setup(connect, NEWBATCH)
    calls: list[tuple[Any, int]] = []

    def as_integer(cursor: Any, value: Any, num_elements: int) -> Any:
        calls.append((value, num_elements))
        return cursor.var(int, num_elements) if isinstance(value, int) else None

    s.conn.inputtypehandler = as_integer
    cursor = s.conn.cursor()
    cursor.executemany(INSERT, [(1, "a"), (2, "b")])
    # Asked once per position, at its first value, with the row count.
    assert calls == [(1, 2), ("a", 2)]
    # The handler's variable sends INTEGER frames; the text is typed from its value.
    assert s.session.rows_of(INSERT) == [(1, b"a"), (2, b"b")]

    other = s.conn.cursor()
    other.inputtypehandler = lambda cursor, value, n: 5  # the cursor's own handler wins
    with pytest.raises(Error) as caught:
        other.execute(INSERT, [3, "c"])
    assert caught.value.code == "ERR_EXPECTING_VAR"
    assert caught.value.details == {
        "handler": "the input type handler "
        "test_input_type_handlers_choose_the_variables.<locals>.<lambda>",
        "returned_type": "int",
    }


# ---- temporary large objects ----


@pytest.mark.parametrize("fails", [False, True])
def test_temporary_large_objects_of_bound_values_close_after_their_exchange(
    connect: Callable[..., Setup], fails: bool
) -> None:
    clob = InputField(data_type=41, extended_id=11, owner_name=b"nivra", extended_name=b"clob")
    sql = "insert into docs values (?)"
    stmt = BatchStatement(stmt_type=STMT_UPDATE, parameters=[clob],
                          error_at_row=0 if fails else None)
    s = connect({sql: stmt}, USE_NEWBATCH=0)
    store = s.session.lobs
    cursor = s.conn.cursor()
    long_text = "x" * 70_000  # too long to bind inline: it goes through a large object
    cursor.setinputsizes(driver.DB_TYPE_CLOB)  # text into a CLOB variable: the same
    for values in ([long_text], ["short"]):
        if fails:
            with pytest.raises(nivradb.DatabaseError):
                cursor.execute(sql, values)
        else:
            cursor.execute(sql, values)
        assert store.open_descriptors() == {}
    made = sorted(bytes(v) for v in store.objects.values())
    # After the failure the statement is prepared again and its variables typed anew: the
    # short text then travels inline.
    assert made == ([] if fails else [b"short"]) + [long_text.encode()]


@pytest.mark.parametrize(
    ("params", "newbatch", "expected"),
    [
        # Fixed-size rows: one SQ_PUT whose header counts the rows.
        ([InputField(data_type=INTEGER, length=4)], 0, ["SQ_ID", "SQ_OPEN", "SQ_PUT", "SQ_EOT"]),
        ([InputField(data_type=INTEGER, length=4)], 1,
         ["SQ_ID", "SQ_OPEN", "SQ_NEWBATCH", "SQ_PUT", "SQ_EOT"]),
        # Rows of varying size without new batches: one SQ_PUT per row.
        (TWO_PARAMS, 0, ["SQ_ID", "SQ_OPEN", "SQ_PUT", "SQ_PUT", "SQ_PUT", "SQ_EOT"]),
    ],
)
def test_put_request_forms(
    connect: Callable[..., Setup], params: list[Any], newbatch: int, expected: list[str]
) -> None:
    stmt = BatchStatement(stmt_type=STMT_INSERT_PUT, parameters=params)
    s = connect({INSERT: stmt}, USE_PUT=1, USE_NEWBATCH=newbatch)
    cursor = s.conn.cursor()
    cursor.setinputsizes(*[int, str][: len(params)])
    data = [(i, f"row {i}")[: len(params)] for i in range(3)]
    cursor.executemany(INSERT, data)
    put = next(r for r in s.request_names() if "SQ_OPEN" in r)
    assert put == expected
    assert s.session.rows_of(INSERT) == [
        tuple(v.encode() if isinstance(v, str) else v for v in row) for row in data]
    assert cursor.rowcount == 3


@pytest.mark.parametrize("usenewbatch", [0, 1])
def test_a_file_sends_its_bytes_from_its_position(
    connect: Callable[..., Setup], tmp_path: Any, usenewbatch: int
) -> None:
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(256)) * 10)
    sql = "insert into files values (?)"
    s = connect({sql: BatchStatement(stmt_type=STMT_UPDATE,
                                     parameters=[InputField(data_type=11, length=56)])},
                USE_NEWBATCH=usenewbatch)
    cursor = s.conn.cursor()
    with path.open("rb") as f:
        f.seek(100)
        cursor.executemany(sql, [(f,)])
    assert s.session.rows_of(sql) == [((bytes(range(256)) * 10)[100:],)]


@pytest.mark.parametrize(
    ("statement", "rows", "code"),
    [
        (INSERT, [(1, "a"), 5], "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE"),
        (INSERT, [(1, "a"), (2,)], "ERR_WRONG_EXECUTEMANY_PARAMETERS_COUNT"),
        (INSERT, [(1, "a"), {"a": 1, "b": 2}], "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE"),
        (None, [(1, "a")], "ERR_NO_STATEMENT"),
        ("select n from t", [(1,)], "ERR_EXECUTEMANY_NOT_SUPPORTED"),
    ],
)
def test_batches_refused(connect: Callable[..., Setup], statement: Any, rows: Any,
                         code: str) -> None:
    s = connect({INSERT: BatchStatement(stmt_type=STMT_UPDATE, parameters=list(TWO_PARAMS)),
                 "select n from t": BatchStatement(parameters=[TWO_PARAMS[0]])})
    cursor = s.conn.cursor()
    with pytest.raises(Error) as caught:
        cursor.executemany(statement, rows)
    assert caught.value.code == code
    # No row reached the server.
    assert s.session.rows_of(INSERT) == []
    assert not [r for r in s.request_names() if "SQ_NEWBATCH" in r or "SQ_EXECUTE" in r]


def test_a_row_that_fails_to_type_after_a_flush_keeps_the_connection(
    connect: Callable[..., Setup], monkeypatch: pytest.MonkeyPatch
) -> None:
    s = batch_setup(connect, NEWBATCH)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    cursor.executemany(INSERT, rows(1))
    # A small buffer limit makes the rows before the failing one fill it several times.
    monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 1024)
    sent = len(s.server.requests)
    with pytest.raises(nivradb.DataError):
        cursor.executemany(INSERT, [*rows(200), (200, "a\udc80")])
    # No byte of the batch left (only its description went out), and the session goes on.
    assert s.request_names(sent) == [["SQ_ID", "SQ_CIDESCRIBE", "SQ_EOT"]]
    s.conn.ping()
    cursor.executemany(INSERT, rows(200))
    assert len(s.session.rows_of(INSERT)) == 201


@pytest.mark.parametrize("code", [19, 38, 42, 46, 47, 99, 200, 255])
def test_a_put_parameter_of_an_unknown_type_code_is_refused_naming_it(
    connect: Callable[..., Setup], code: int
) -> None:
    params = [TWO_PARAMS[0], InputField(data_type=code, length=4)]
    s = connect({INSERT: BatchStatement(stmt_type=STMT_INSERT_PUT, parameters=params)}, USE_PUT=1)
    cursor = s.conn.cursor()
    with pytest.raises(nivradb.NotSupportedError) as info:
        cursor.executemany(INSERT, [(1, 2), (3, 4)])
    assert info.value.code == "ERR_DATATYPE_NOT_SUPPORTED"
    assert (info.value.details["parameter"], info.value.details["row"]) == (2, 0)
    assert str(info.value).startswith(f"data type {code} is not supported (parameter 2, row 0")
    # No row reached the server, and the session goes on.
    assert s.session.rows_of(INSERT) == []
    s.conn.ping()


@pytest.mark.parametrize("count", [-1, 2**32, 2**40, True + 2**32, 1.0, "2"])
def test_a_row_count_outside_32_bits_is_refused_before_anything_is_sent(
    connect: Callable[..., Setup], count: object
) -> None:
    s = batch_setup(connect, BIND)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    cursor.executemany(INSERT, rows(2))
    sent = len(s.server.requests)
    # No variable holds a row at a negative position, nor past 2**32-1: a DB-API error.
    with pytest.raises(nivradb.ProgrammingError) as info:
        cursor.executemany(None, count)  # type: ignore[arg-type]
    assert info.value.code in ("ERR_INVALID_ROW_COUNT", "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE")
    assert s.request_names(sent) == []
    assert cursor.rowcount == -1
    # The core's own operation refuses it alike.
    with pytest.raises(nivradb.ProgrammingError, match="the row count must be an integer"):
        cursor._cyobj.executemany(cursor, -1)
    cursor.executemany(None, 2)  # the values bound run again
    assert cursor.rowcount == 2 and len(s.session.rows_of(INSERT)) == 4


def test_an_empty_batch_sends_nothing(connect: Callable[..., Setup]) -> None:
    s = batch_setup(connect, NEWBATCH)
    cursor = s.conn.cursor()
    cursor.executemany(INSERT, rows(2))
    sent = len(s.server.requests)
    cursor.executemany(INSERT, [])
    assert s.request_names(sent) == []
    assert cursor.rowcount == 0
    assert len(s.session.rows_of(INSERT)) == 2
    # Also on a fresh cursor, whose statement is never prepared.
    fresh = s.conn.cursor()
    fresh.executemany(INSERT, [])
    assert s.request_names(sent) == [] and fresh.rowcount == 0


def test_a_put_error_in_a_later_request_counts_every_row_inserted(
    connect: Callable[..., Setup],
) -> None:
    s = batch_setup(connect, PUT, error_at_row=65537)
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str)
    with pytest.raises(nivradb.DatabaseError):
        cursor.executemany(INSERT, rows(65540))
    # 65535 rows in the first request, 2 in the second before its failing row.
    assert cursor.rowcount == 65537
    assert len(s.session.rows_of(INSERT)) == 65537


@pytest.mark.parametrize(
    "boolean",
    [InputField(data_type=45, length=1),
     InputField(data_type=41, extended_id=5, owner_name=b"nivra", extended_name=b"boolean",
                length=1)],
    ids=["plain", "udt"],
)
def test_boolean_parameters_on_the_put_path(connect: Callable[..., Setup], boolean: Any) -> None:
    stmt = BatchStatement(stmt_type=STMT_INSERT_PUT,
                          parameters=[InputField(data_type=INTEGER, length=4), boolean])
    s = connect({INSERT: stmt}, USE_PUT=1)
    rows = [(1, True), (2, False), (3, None)]
    s.conn.cursor().executemany(INSERT, rows)
    assert "SQ_PUT" in next(r for r in s.request_names() if "SQ_OPEN" in r)
    assert s.session.rows_of(INSERT) == rows


# A DATETIME or INTERVAL parameter of a PUT row: (type code, qualifier, value, its image
# written by hand). The test server reads each at its qualifier's size and writes a fetched
# value of that qualifier in the same form.
TEMPORAL_PUT = [
    (DATETIME, 0x0828, datetime(2024, 2, 28, 10, 30), "C5021C0A1E"),  # MONTH TO MINUTE
    (DATETIME, 0x0468, datetime(2024, 2, 28, 10, 30), "C30A1E"),  # HOUR TO MINUTE
    (DATETIME, 0x110D, datetime(2020, 1, 15, 12, 34, 56, 789000), "C71414010F0C22384E5A"),
    (DATETIME, 0x0804, None, "0000000000"),
    (INTERVAL, 0x0602, IntervalYM(1, 2), "C6010200"),  # YEAR(4) TO MONTH
    (INTERVAL, 0x0322, IntervalYM(1, 2), "C50E00"),  # MONTH(3) TO MONTH: 14 months
    (INTERVAL, 0x0568, timedelta(days=1, hours=2, minutes=3), "C31A0300"),  # HOUR(3) TO MINUTE
    (INTERVAL, 0x0D4F, timedelta(days=1, seconds=7384, microseconds=567890), "C401020304384E5A"),
]


@pytest.mark.parametrize(("code", "length", "value", "image"), TEMPORAL_PUT)
def test_datetime_and_interval_parameters_on_the_put_path(
    connect: Callable[..., Setup], code: int, length: int, value: Any, image: str
) -> None:
    param = InputField(data_type=code, length=length)
    stmt = BatchStatement(stmt_type=STMT_INSERT_PUT, parameters=[param])
    s = connect({"insert into t values (?)": stmt}, USE_PUT=1)
    s.conn.cursor().executemany("insert into t values (?)", [(value,), (value,)])
    assert "SQ_PUT" in next(r for r in s.request_names() if "SQ_OPEN" in r)
    assert s.session.rows_of("insert into t values (?)") == [(bytes.fromhex(image),)] * 2
    if value is not None:
        assert encode_value(Column("c", code, length), value) == bytes.fromhex(image)


# A DATETIME or TIMESTAMP WITH TIME ZONE parameter of a PUT batch whose described digit
# count is not the one its units spell: (type code, described length, what the refusal
# says, or None for a description that holds).
QUALIFIER_PUTS = [
    (DATETIME, 0x0E08, "a DATETIME YEAR TO MINUTE parameter described with 14 digits (8 bytes), "
     "where its units spell 12 (7 bytes)"),
    (DATETIME, 0x0000, "YEAR TO YEAR parameter described with 0 digits (1 byte), where its "
     "units spell 4 (3 bytes)"),
    (DATETIME, 0x1406, "YEAR TO HOUR parameter described with 20 digits (11 bytes)"),
    (TIMESTAMP_TZ, 0x1F0F, "a TIMESTAMP WITH TIME ZONE YEAR TO FRACTION(5) parameter described "
     "with 31 digits (17 bytes), where its units spell 19 (11 bytes)"),
    (DATETIME, 0x0C08, None),
    (DATETIME, 0x07AF, None),  # SECOND TO FRACTION(5): 2 and 5 digits
    (TIMESTAMP_TZ, 0x130F, None),
]  # fmt: skip


@pytest.mark.parametrize(("code", "length", "named"), QUALIFIER_PUTS)
def test_a_put_parameter_whose_length_contradicts_its_qualifier_is_refused_before_sending(
    connect: Callable[..., Setup], code: int, length: int, named: str | None
) -> None:
    params = [InputField(data_type=INTEGER, length=4), InputField(data_type=code, length=length)]
    stmt = BatchStatement(stmt_type=STMT_INSERT_PUT, parameters=params)
    s = connect({INSERT: stmt}, USE_PUT=1)
    moment = datetime(2024, 2, 28, 10, 30, tzinfo=timezone.utc if code == TIMESTAMP_TZ else None)
    cursor = s.conn.cursor()
    if named is None:
        cursor.executemany(INSERT, [(1, moment), (2, None)])
        digits = length >> 8
        size = (digits + 1) // 2 + 1 + (2 if code == TIMESTAMP_TZ else 0)
        assert [len(image) for _, image in s.session.rows_of(INSERT)] == [size, size]
        return
    with pytest.raises(nivradb.OperationalError) as caught:
        cursor.executemany(INSERT, [(1, moment), (2, None)])
    assert caught.value.code == "ERR_INVALID_REPLY"
    assert caught.value.details["parameter"] == 2
    assert named in str(caught.value) and "(parameter 2, described as " in str(caught.value)
    # Nothing of the batch was sent, and the session goes on.
    assert not [r for r in s.request_names() if "SQ_PUT" in r]
    s.conn.ping()


# ---- the protocol trace of bind requests ----


@pytest.fixture(params=[False, True], ids=["trace-off", "trace-on"])
def trace_records(request: pytest.FixtureRequest) -> Iterator[list[str] | None]:
    """The messages of the trace's "C->S" records while it is switched on; None while off."""
    if not request.param:
        yield None
        return
    with traced() as messages:
        yield messages


def sent_records(messages: list[str], first: str) -> list[str]:
    """The "C->S" records from the first one that starts with `first` on."""
    sent = [m.removeprefix("C->S\n    ") for m in messages if m.startswith("C->S")]
    start = next(i for i, m in enumerate(sent) if m.startswith(first))
    return sent[start:]


def bind_text(*values: tuple[str, str]) -> str:
    """The text of an SQ_BIND token: its count, then each value's class and data."""
    indent = "\n            "
    lines = "".join(f"{indent}type: {name}{indent}data: {data}" for name, data in values)
    return f"SQ_BIND(5)\n        count: {len(values)}{lines}"


BLOB_PARAMS = [InputField(data_type=INTEGER, length=4), InputField(data_type=VARCHAR, length=32),
               InputField(data_type=11, length=56), InputField(data_type=5, length=0x0802)]
BLOB_SQL = "update t set a = ?, b = ?, c = ?, d = ?"
BLOB_ROWS = [(1, "a", b"x" * 1500, 2.5), (None, "é", None, Decimal("7.10"))]
# The rows' SQ_BIND tokens, their blob pieces, and how the trace shows them.
BLOB_ROW_BYTES = [
    struct.pack(">HH", 5, 4) + int_frame(1) + char_frame(b"a") + byte_frame(1500)
    + head(5, 0x0201) + b16(bytes.fromhex("c10232"))
    + struct.pack(">HH", 41, 1) + struct.pack(">HH", 39, 1024) + b"x" * 1024
    + struct.pack(">HH", 39, 476) + b"x" * 476 + struct.pack(">HH", 39, 0),
    struct.pack(">HH", 5, 4) + null_frame(2) + char_frame("é".encode()) + null_frame(11)
    + head(5, 0x0302) + b16(bytes.fromhex("c1070a")),
]  # fmt: skip
BLOB_ROW_RECORDS = [
    [bind_text(("SQLINT", "1"), ("SQLCHAR", "b'a'"),
               ("SQLBYTE", repr(b"x" * 100 + b"...")), ("SQLDECIMAL", "Decimal('2.5')")),
     "SQ_BBIND(41)\n        count: 1", "SQ_BLOB(39)", "SQ_BLOB(39)", "SQ_BLOB(39)"],
    [bind_text(("SQLINT", "<NULL>"), ("SQLCHAR", repr("é".encode())), ("SQLBYTE", "<NULL>"),
               ("SQLDECIMAL", "Decimal('7.10')"))],
]  # fmt: skip


def blob_statement(connect: Callable[..., Setup]) -> tuple[Setup, Any]:
    """A session that knows BLOB_SQL, and a cursor with its four input types set."""
    s = connect({BLOB_SQL: BatchStatement(stmt_type=STMT_UPDATE, parameters=BLOB_PARAMS,
                                          rowcount=1)})
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, str, bytes, Decimal)
    return s, cursor


@pytest.mark.parametrize("request_form", ["execute", "executemany"])
def test_bind_requests_send_the_same_bytes_with_the_trace_on_or_off(
    connect: Callable[..., Setup], monkeypatch: pytest.MonkeyPatch,
    trace_records: list[str] | None, request_form: str,
) -> None:
    # A send buffer smaller than the request: the values are typed and written into it
    # past its flush limit. The trace shows each token list as it stood written.
    s, cursor = blob_statement(connect)
    monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 1024)
    if request_form == "execute":
        cursor.execute(BLOB_SQL, BLOB_ROWS[0])
        rows, row_bytes, row_records = BLOB_ROWS[:1], BLOB_ROW_BYTES[0], BLOB_ROW_RECORDS[0]
        stmt_id = next(iter(s.session.prepared))
        head_bytes = struct.pack(">HH", 4, stmt_id)
        expected = head_bytes + row_bytes + struct.pack(">H", 12)
        records = [f"SQ_ID(4)\n        id: {stmt_id}\n    {row_records[0]}", *row_records[1:]]
    else:
        cursor.executemany(BLOB_SQL, BLOB_ROWS)
        rows = BLOB_ROWS
        stmt_id = next(iter(s.session.prepared))
        execute = struct.pack(">H", 7)
        expected = (struct.pack(">HHHIHH", 4, stmt_id, 149, 2, 1, 1)
                    + b"".join(r + execute for r in BLOB_ROW_BYTES) + struct.pack(">H", 12))
        records = [f"SQ_ID(4)\n        id: {stmt_id}\n    SQ_NEWBATCH(149)\n        row count: 2"
                   "\n        data type: 1\n        batch type: 1"]
        for row_records in BLOB_ROW_RECORDS:
            records += [*row_records, "SQ_EXECUTE(7)"]
    assert s.server.request_bytes[-1 if request_form == "executemany" else -2] == expected
    assert len(s.session.rows_of(BLOB_SQL)) == len(rows)
    if trace_records is not None:
        first = "SQ_BIND" if request_form == "execute" else "SQ_NEWBATCH"
        assert sent_records(trace_records, f"SQ_ID(4)\n        id: 1\n    {first}") == [
            *records, "SQ_EOT(12)", *(["SQ_ID(4)\n        id: 1\n    SQ_EXECUTE(7)\n    SQ_EOT(12)"]
                                      if request_form == "execute" else [])]


@pytest.mark.parametrize("request_form", ["execute", "executemany"])
def test_a_value_that_fails_to_type_leaves_no_byte_sent_and_no_trace_record(
    connect: Callable[..., Setup], monkeypatch: pytest.MonkeyPatch,
    trace_records: list[str] | None, request_form: str,
) -> None:
    s, cursor = blob_statement(connect)
    cursor.executemany(BLOB_SQL, BLOB_ROWS)
    monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 1024)
    sent = len(s.server.requests)
    if trace_records is not None:
        trace_records.clear()
    bad = (3, "a\udc80", b"y", 1)
    with pytest.raises(nivradb.DataError):
        if request_form == "execute":
            cursor.execute(BLOB_SQL, bad)
        else:  # after rows that fill the send buffer several times
            cursor.executemany(BLOB_SQL, [*BLOB_ROWS * 3, bad])
    # Nothing of the values went out (a batch sends its statement's description first),
    # and the trace shows nothing of them.
    described = [["SQ_ID", "SQ_CIDESCRIBE", "SQ_EOT"]] if request_form == "executemany" else []
    assert s.request_names(sent) == described
    assert not [m for m in trace_records or [] if "SQ_NEWBATCH" in m or "SQ_BIND" in m]
    s.conn.ping()
    cursor.executemany(BLOB_SQL, BLOB_ROWS)
    assert len(s.session.rows_of(BLOB_SQL)) == 4


def test_values_through_temporary_large_objects_are_typed_before_the_batch_is_written(
    connect: Callable[..., Setup], trace_records: list[str] | None,
) -> None:
    clob = InputField(data_type=41, extended_id=11, owner_name=b"nivra", extended_name=b"clob")
    sql = "insert into docs values (?, ?)"
    stmt = BatchStatement(stmt_type=STMT_UPDATE, parameters=[TWO_PARAMS[0], clob], rowcount=1)
    s = connect({sql: stmt})
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, driver.DB_TYPE_CLOB)
    long_text = "x" * 70_000
    cursor.executemany(sql, [(1, long_text), (2, "short")])
    assert cursor.rowcount == 2
    assert sorted(bytes(v) for v in s.session.lobs.objects.values()) == [b"short",
                                                                          long_text.encode()]
    assert s.session.lobs.open_descriptors() == {}
    assert [n[:2] for n in s.request_names()].count(["SQ_ID", "SQ_NEWBATCH"]) == 1
    if trace_records is not None:
        # Every large object's exchanges come before the batch's first record.
        batch = sent_records(trace_records, "SQ_ID(4)\n        id: 1\n    SQ_NEWBATCH")
        assert [r.split("(")[0] for r in batch][:6] == ["SQ_ID", "SQ_BIND", "SQ_EXECUTE",
                                                        "SQ_BIND", "SQ_EXECUTE", "SQ_EOT"]
        assert "SQLSENDRECV" in batch[1] and "SQLSENDRECV" in batch[3]


class ShrinkingFile(io.FileIO):
    """A file opened "rb" that another writer cuts to `keep` bytes once its first piece has
    been read: it gives fewer bytes than were announced for it."""

    def __init__(self, path: Any, keep: int) -> None:
        super().__init__(path, "rb")
        self.keep = keep

    def read(self, size: int = -1) -> bytes:
        data = super().read(size)
        os.truncate(self.name, self.keep)
        return data


CLOB = InputField(data_type=41, extended_id=11, owner_name=b"nivra", extended_name=b"clob")


@pytest.mark.parametrize("request_form", ["execute", "executemany"])
def test_a_value_failing_after_a_temporary_large_object_keeps_the_session(
    connect: Callable[..., Setup], request_form: str
) -> None:
    # The temporary object that the long text becomes is made, with exchanges of its own,
    # before the request writes a byte: the text after it that fails to type costs the
    # request, not the session.
    sql = "insert into docs values (?, ?)"
    stmt = BatchStatement(stmt_type=STMT_UPDATE, parameters=[CLOB, TWO_PARAMS[1]], rowcount=1)
    s = connect({sql: stmt})
    cursor = s.conn.cursor()
    bad = ("x" * 70_000, "a\udc80")  # the second text cannot be encoded
    with pytest.raises(nivradb.DataError):
        if request_form == "execute":
            cursor.execute(sql, bad)
        else:
            cursor.executemany(sql, [bad])
    assert len(s.session.lobs.objects) == 1
    s.conn.ping()
    cursor.execute(sql, ("short", "b"))
    assert cursor.rowcount == 1


@pytest.mark.parametrize("with_clob", [False, True], ids=["plain", "temporary-lob-parameter"])
@pytest.mark.parametrize("streamed", [False, True], ids=["held", "streamed"])
def test_a_file_that_shrinks_in_a_batch(
    connect: Callable[..., Setup],
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Any,
    trace_records: list[str] | None,
    with_clob: bool,
    streamed: bool,
) -> None:
    # A batch that fits one flush of the send buffer is held until its last piece is
    # written: the failure costs the request, not the session. One larger than that (a
    # flush limit below a row, here) streams its rows once all are typed: pieces have left
    # when the file ends early, so the session ends instead of going on out of step. Both
    # with the trace on and with a parameter that may go through a temporary large object
    # (its values are typed before the request is written).
    params = [InputField(data_type=INTEGER, length=4), InputField(data_type=11, length=56)]
    sql = "update t set n = ?, b = ?" + (", c = ?" if with_clob else "")
    s = connect(
        {
            sql: BatchStatement(
                stmt_type=STMT_UPDATE, parameters=params + [CLOB] * with_clob, rowcount=1
            )
        }
    )
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, bytes, *[driver.DB_TYPE_CLOB] * with_clob)
    extra = ("short",) * with_clob
    good = [(i, bytes([i]) * 1500, *extra) for i in range(4)]
    cursor.executemany(sql, good[:1])
    if streamed:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 1024)  # the rows before fill it 6 times
    path = tmp_path / "data.bin"
    path.write_bytes(b"z" * 3000)
    sent = len(s.server.requests)
    if trace_records is not None:
        trace_records.clear()
    with ShrinkingFile(path, keep=1500) as f, pytest.raises(Error) as caught:
        cursor.executemany(sql, [*good, (4, f, *extra)])
    assert caught.value.code == "ERR_BLOB_FILE_CHANGED"
    assert caught.value.details == {"read": 1500, "size": 3000}
    # The server never got a whole batch to run (only the statement's description and the
    # large objects' exchanges).
    assert not [r for r in s.request_names(sent) if "SQ_NEWBATCH" in r]
    assert [r[:2] for r in s.session.rows_of(sql)] == [good[0][:2]]
    records = [m.removeprefix("C->S\n    ") for m in trace_records or [] if m.startswith("C->S")]
    batch_records = [
        m for m in records if "SQ_NEWBATCH" in m or m.startswith(("SQ_BIND", "SQ_BLOB"))
    ]
    if streamed:
        server_side = s.server.connections[-1]
        assert server_side.ended.wait(5)
        assert bytes(server_side.pending)[4:6] == struct.pack(">H", 149)  # SQ_NEWBATCH
        with pytest.raises(nivradb.InterfaceError) as later:
            s.conn.ping()
        assert later.value.code == "ERR_NOT_CONNECTED"
        return
    # Nothing of the batch left, and the trace shows nothing of it either.
    assert not batch_records
    assert s.session.lobs.open_descriptors() == {}
    s.conn.ping()
    cursor.executemany(sql, good)
    assert [r[:2] for r in s.session.rows_of(sql)] == [good[0][:2]] + [r[:2] for r in good]


def test_a_file_that_shrinks_while_a_single_bind_streams_it_ends_the_session(
    connect: Callable[..., Setup],
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Any,
) -> None:
    # One row sends its blob pieces as they are read: once the buffer has been flushed the
    # request cannot be taken back, so the session ends instead of going on out of step.
    params = [InputField(data_type=INTEGER, length=4), InputField(data_type=11, length=56)]
    sql = "update t set n = ?, b = ?"
    s = connect({sql: BatchStatement(stmt_type=STMT_UPDATE, parameters=params, rowcount=1)})
    cursor = s.conn.cursor()
    cursor.setinputsizes(int, bytes)
    cursor.execute(sql, (0, b"a"))
    stmt_id = next(iter(s.session.prepared))
    monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 1024)
    path = tmp_path / "data.bin"
    path.write_bytes(b"z" * 3000)
    sent = len(s.server.requests)
    with ShrinkingFile(path, keep=1500) as f, pytest.raises(Error) as caught:
        cursor.execute(sql, (4, f))
    assert caught.value.code == "ERR_BLOB_FILE_CHANGED"
    assert caught.value.details == {"read": 1500, "size": 3000}
    # The server got the request up to its first piece, the one flush before the short
    # read, and never a whole request to run.
    server_side = s.server.connections[-1]
    assert server_side.ended.wait(5)
    assert bytes(server_side.pending) == (
        struct.pack(">HHHH", 4, stmt_id, 5, 2) + int_frame(4) + byte_frame(3000)
        + struct.pack(">HHHH", 41, 1, 39, 1024) + b"z" * 1024)  # fmt: skip
    assert s.request_names(sent) == []
    with pytest.raises(nivradb.InterfaceError) as later:
        s.conn.ping()
    assert later.value.code == "ERR_NOT_CONNECTED"
    assert s.session.rows_of(sql) == [(0, b"a")]
