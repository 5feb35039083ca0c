"""Fetching through the package cursor against the test server: values and descriptions of
every column type, the fetch requests each fetch style makes, replies cut anywhere, BYTE
and TEXT values, cursors returned as column values, RETURNING rows and scrolling."""

from __future__ import annotations

import signal
import struct
import threading
from collections.abc import Iterator
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from types import SimpleNamespace
from typing import Any

import pytest
from cursor_support import Serve
from log_support import reference_dump, traced
from sqliserver.catalogue import Statement
from sqliserver.faults import Split, Stall
from sqliserver.rows import (
    BIGINT,
    BIGSERIAL,
    BOOLEAN,
    BYTE,
    CHAR,
    DATE,
    DATETIME,
    DAY,
    DECIMAL,
    FLOAT,
    INT8,
    INTEGER,
    INTERVAL,
    LVARCHAR,
    MONTH,
    NCHAR,
    NVARCHAR,
    SECOND,
    SERIAL,
    SERIAL8,
    SMALLFLOAT,
    SMALLINT,
    TEXT,
    TIMESTAMP_TZ,
    UDTVAR,
    VARCHAR,
    XID_CURSOR,
    XID_JSON,
    YEAR,
    Column,
    qualifier,
)
from sqliserver.scripted import EOT
from tokens_support import read_reply

import nivradb
from nivradb import IntervalYM, driver
from nivradb import _testing as t

INTERVAL_DS = qualifier(13, DAY, SECOND + 5)
INTERVAL_YM = qualifier(6, YEAR, MONTH)
TS_FRACTION = qualifier(19, YEAR, SECOND + 5)
TS_SECOND = qualifier(14, YEAR, SECOND)
WEST = timezone(-timedelta(hours=3, minutes=30))

# column, value sent, value fetched, description after the name: (type, display size,
# internal size, precision, scale, null_ok)
TYPES: list[tuple[Column, Any, Any, tuple]] = [
    (Column("c_smallint", SMALLINT, 2), -7, -7, ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_integer", INTEGER, 4), 123456, 123456, ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_serial", SERIAL, 4), 9, 9, ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_bigint", BIGINT, 8), -(2**40), -(2**40), ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_bigserial", BIGSERIAL, 8), 2**50, 2**50, ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_int8", INT8, 10), -(2**33 + 5), -(2**33 + 5),
     ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_serial8", SERIAL8, 10), 2**33, 2**33, ("BINARY_INTEGER", None, None, None, None)),
    (Column("c_float", FLOAT, 8), 2.5, 2.5, ("BINARY_FLOAT", None, None, 50, 0)),
    (Column("c_smallfloat", SMALLFLOAT, 4), -0.5, -0.5, ("BINARY_FLOAT", None, None, 50, 0)),
    # DECIMAL columns arrive as floats, or as ints when they have no fraction digits.
    (Column("c_decimal", DECIMAL, 0x0C02), Decimal("-1234.50"), -1234.5,
     ("NUMBER", None, None, 12, 2)),
    (Column("c_decimal0", DECIMAL, 0x0A00), 42, 42, ("NUMBER", None, None, 10, 0)),
    (Column("c_date", DATE, 4), date(2020, 1, 15), datetime(2020, 1, 15),
     ("DATE", None, None, None, None)),
    (Column("c_datetime", DATETIME, TS_FRACTION), datetime(2021, 2, 3, 4, 5, 6, 789010),
     datetime(2021, 2, 3, 4, 5, 6, 789010), ("TIMESTAMP", None, None, 5, 5)),
    (Column("c_datetime_s", DATETIME, TS_SECOND), datetime(1999, 12, 31, 23, 59, 58),
     datetime(1999, 12, 31, 23, 59, 58), ("TIMESTAMP", None, None, None, None)),
    (Column("c_ts_tz", TIMESTAMP_TZ, TS_SECOND), datetime(2020, 1, 15, 12, 34, 56, tzinfo=WEST),
     datetime(2020, 1, 15, 12, 34, 56, tzinfo=WEST), ("TIMESTAMP_TZ", None, None, None, None)),
    (Column("c_interval_ds", INTERVAL, INTERVAL_DS),
     timedelta(days=1, seconds=7384, microseconds=567890),
     timedelta(days=1, seconds=7384, microseconds=567890),
     ("INTERVAL_DS", None, None, None, None)),
    (Column("c_interval_ym", INTERVAL, INTERVAL_YM), IntervalYM(1, 2), IntervalYM(1, 2),
     ("INTERVAL_YM", None, None, None, None)),
    (Column("c_char", CHAR, 300), "ab", "ab" + " " * 298, ("CHAR", 300, 1800, None, None)),
    (Column("c_nchar", NCHAR, 4), "xy", "xy  ", ("NCHAR", 4, 24, None, None)),
    (Column("c_varchar", VARCHAR, 20), "hello", "hello", ("VARCHAR", 20, 120, None, None)),
    (Column("c_nvarchar", NVARCHAR, 30), "wörld", "wörld", ("NVARCHAR", 30, 180, None, None)),
    (Column("c_lvarchar", LVARCHAR, 0x800), "long text", "long text",
     ("LVARCHAR", 2048, 12288, None, None)),  # its declared size, as CHAR and VARCHAR
    (Column("c_boolean", BOOLEAN, 1), True, True, ("BOOLEAN", None, None, None, None)),
    (Column("c_json", UDTVAR, 0, xid=XID_JSON), '{"a": 1}', '{"a": 1}',
     ("JSON", None, None, None, None)),
]
COLUMNS = [c for c, *_ in TYPES]
ALL_TYPES = "select * from all_types"
ROWS = [tuple(v for _, v, _, _ in TYPES), (None,) * len(TYPES)]
EXPECTED = [tuple(v for _, _, v, _ in TYPES), (None,) * len(TYPES)]


def fetch_by(style: str, cur: nivradb.Cursor) -> list[Any]:
    if style == "fetchone":
        return list(iter(cur.fetchone, None))
    if style == "fetchmany":
        rows = []
        while batch := cur.fetchmany(1):
            rows += batch
        return rows
    if style == "fetchall":
        return cur.fetchall()
    return list(cur)


def fetch_sizes(requests: list[list[tuple[str, dict]]]) -> list[int]:
    return [fields["fetch_array_size"] for request in requests for name, fields in request
            if name == "SQ_NFETCH"]


@pytest.mark.parametrize("style", ["fetchone", "fetchmany", "fetchall", "iteration"])
def test_every_column_type_with_nulls_in_every_fetch_style(serve: Serve, style: str) -> None:
    s = serve({ALL_TYPES: Statement(columns=COLUMNS, rows=ROWS)})
    cur = s.conn.cursor()
    assert cur.execute(ALL_TYPES) is cur
    rows = fetch_by(style, cur)
    assert rows == EXPECTED
    assert [type(v) for v in rows[0]] == [type(v) for _, _, v, _ in TYPES]
    assert rows[0][14].utcoffset() == -timedelta(hours=3, minutes=30)
    assert cur.rowcount == 2
    expected = [(c.name, getattr(driver, "DB_TYPE_" + d[0]), *d[1:], True)
                for c, _, _, d in TYPES]
    assert [tuple(col) for col in cur.description] == expected
    assert cur.fetchone() is None


def test_decimals_and_nullability_follow_the_defaults_and_the_description(serve: Serve) -> None:
    cols = [Column("d", DECIMAL, 0x0C02, nullable=False)]
    s = serve({"select d from t": Statement(columns=cols, rows=[(Decimal("-1234.50"),)])})
    cur = s.conn.cursor()
    saved = nivradb.DEFAULTS.fetch_decimals
    nivradb.DEFAULTS.fetch_decimals = True
    try:
        cur.execute("select d from t")
        assert cur.fetchall() == [(Decimal("-1234.50"),)]
    finally:
        nivradb.DEFAULTS.fetch_decimals = saved
    assert cur.description[0].null_ok is False


def test_each_execution_of_a_statement_sees_the_settings_of_its_time(serve: Serve) -> None:
    # Re-running a prepared query may keep its column metadata and fetch variables, but
    # never where that would show: a default changed, a handler set, a variable handed out.
    cols = [Column("d", DECIMAL, 0x0C02), Column("n", INTEGER, 4)]
    s = serve({"select d, n from t": Statement(columns=cols, rows=[(Decimal("2.50"), 7)])})
    cur = s.conn.cursor()
    impl = cur._cyobj

    def run() -> str:  # the text shows the value types (Decimal("2.50") == 2.5)
        cur.execute("select d, n from t")
        return repr(cur.fetchall())

    assert run() == run() == "[(2.5, 7)]"
    saved = nivradb.DEFAULTS.fetch_decimals
    nivradb.DEFAULTS.fetch_decimals = True
    try:
        assert run() == "[(Decimal('2.50'), 7)]"
    finally:
        nivradb.DEFAULTS.fetch_decimals = saved
    assert run() == "[(2.5, 7)]"

    handed_out = impl.get_fetch_vars()
    assert run() == "[(2.5, 7)]"
    again = impl.get_fetch_vars()
    assert [v is w for v, w in zip(handed_out, again, strict=True)] == [False, False]
    assert handed_out[1].getvalue(0) == 7

    calls: list[str] = []
    impl.outputtypehandler = lambda cursor, metadata: calls.append(metadata.name)
    assert run() == run() == "[(2.5, 7)]"
    assert calls == ["d", "n", "d", "n"]


def test_running_a_statement_again_drops_every_value_of_the_last_result(serve: Serve) -> None:
    # The fetch variables are kept for the new result: none of the old rows may show in it.
    cols = [Column("n", INTEGER, 4)]
    s = serve({"select n from t": Statement(columns=cols, rows=[(1,), (2,), (3,)])})
    cur = s.conn.cursor()
    cur.arraysize = 5
    cur.execute("select n from t")
    assert cur.fetchall() == [(1,), (2,), (3,)]
    cur.execute("select n from t")
    (var,) = cur._cyobj.get_fetch_vars()
    assert [var.getvalue(i) for i in range(5)] == [None] * 5
    assert cur.fetchone() == (1,)


# rows, arraysize, rows the server puts in one reply, fetch array sizes asked, reply sizes
ROUND_TRIPS = [
    (7, 3, None, [3, 3, 3, 3], [3, 3, 1, 0]),
    (6, 3, None, [3, 3, 3], [3, 3, 0]),
    (5, 10, 2, [10, 10, 10, 10], [2, 2, 1, 0]),
    (0, 4, None, [4], [0]),
]


@pytest.mark.parametrize("total, arraysize, per_reply, asked, replies", ROUND_TRIPS)
def test_many_rows_take_arraysize_rows_per_round_trip(
    serve: Serve, total: int, arraysize: int, per_reply: int | None, asked: list[int],
    replies: list[int],
) -> None:
    cols = [Column("n", INTEGER, 4)]
    stmt = Statement(columns=cols, rows=[(i,) for i in range(total)], rows_per_reply=per_reply)
    s = serve({"select n from t": stmt})
    cur = s.conn.cursor()
    cur.arraysize = arraysize
    cur.execute("select n from t")
    mark = s.mark()
    assert cur.fetchall() == [(i,) for i in range(total)]
    assert fetch_sizes(s.server.requests[mark:]) == asked
    reply_rows = [r.count(b"\x00\x0e") for r in s.server.replies[-len(asked):]]  # SQ_TUPLEs
    assert reply_rows == replies
    # The result has ended: no further fetch request goes out.
    assert cur.fetchone() is None and cur.fetchmany(5) == [] and cur.fetchall() == []
    assert len(s.server.requests) == mark + len(asked)


def test_fetchmany_hands_out_its_size_while_fetching_arraysize_rows(serve: Serve) -> None:
    cols = [Column("n", INTEGER, 4)]
    s = serve({"q": Statement(columns=cols, rows=[(i,) for i in range(10)])})
    cur = s.conn.cursor()
    cur.arraysize = 4
    cur.execute("q")
    mark = s.mark()
    assert cur.fetchmany(3) == [(0,), (1,), (2,)]
    assert cur.fetchmany() == [(3,), (4,), (5,), (6,)]
    assert cur.fetchone() == (7,)
    cur.arraysize = 2  # takes effect at the next fetch request
    assert list(cur) == [(8,), (9,)]
    assert fetch_sizes(s.server.requests[mark:]) == [4, 4, 2, 2]
    assert cur.rowcount == 10


# A query whose execute fails after its statement was prepared: the result's description
# cannot be taken, or the server refuses to open its cursor.
FAILED_EXECUTES = {
    "undecodable column name": Statement(columns=[Column(b"\xffn", INTEGER, 4)], rows=[(1,)]),
    "open refused": Statement(
        columns=[Column("n", INTEGER, 4)], rows=[(1,)], errors={"open": (-206, b"t")}
    ),
}


@pytest.mark.parametrize("name", FAILED_EXECUTES)
def test_a_failed_execute_leaves_no_rows_to_fetch(serve: Serve, name: str) -> None:
    s = serve({"q": FAILED_EXECUTES[name], "ok": Statement(columns=[Column("n", INTEGER, 4)])})
    cur = s.conn.cursor()
    cur.execute("ok")
    with pytest.raises(nivradb.DatabaseError):
        cur.execute("q")
    mark = s.mark()
    # No cursor is open on the server: nothing is asked of it, and the cursor holds no
    # result, as before its first execute.
    for fetch in (cur.fetchone, cur.fetchmany, cur.fetchall, lambda: list(cur)):
        with pytest.raises(nivradb.InterfaceError) as info:
            fetch()
        assert info.value.code == "ERR_NOT_EXECUTED"
    assert s.mark() == mark
    assert cur.rowcount == -1 and cur.description is None
    cur.execute("ok")
    assert cur.fetchall() == []


def test_an_interrupt_while_waiting_for_a_reply_ends_the_session(serve: Serve) -> None:
    # The server may still answer the request: the session cannot go on in step with it.
    s = serve({"q": Statement(columns=[Column("n", INTEGER, 4)], rows=[(1,)])})
    cur = s.conn.cursor()
    cur.execute("q")
    s.server.script(lambda requests: requests[-2][0] == "SQ_NFETCH", fault=Stall())
    # Sent to this thread, whose wait it interrupts, as Ctrl-C interrupts the main thread. A
    # process started in the background of a shell ignores SIGINT: Python's handler is set
    # for the test.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, signal.pthread_kill, (threading.get_ident(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            cur.fetchone()
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    for call in (lambda: cur.execute("q"), s.conn.commit):
        with pytest.raises(nivradb.InterfaceError, match="not connected"):
            call()


def test_replies_cut_at_every_byte_offset_give_the_same_rows(serve: Serve) -> None:
    cols = [Column("n", INTEGER, 4), Column("s", VARCHAR, 20), Column("d", DECIMAL, 0x0C02),
            Column("t", DATETIME, TS_FRACTION)]
    rows = [(1, "one", Decimal("1.5"), datetime(2020, 1, 2, 3, 4, 5, 600000)),
            (None, None, None, None), (3, "three", Decimal("-3.25"), datetime(1900, 1, 1))]
    s = serve({"q": Statement(columns=cols, rows=rows)})
    cur = s.conn.cursor()
    cur.arraysize = 5
    cur.execute("q")
    expected = cur.fetchall()
    assert expected[0] == (1, "one", 1.5, datetime(2020, 1, 2, 3, 4, 5, 600000))
    size = len(s.server.replies[-2])  # the reply that carried the rows
    for offset in range(1, size):
        cur.execute("q")
        s.server.script(lambda requests: requests[-2][0] == "SQ_NFETCH",
                        fault=Split(offset, pause=0.001))
        assert cur.fetchall() == expected, offset


def test_a_row_that_cannot_be_decoded_fails_in_its_turn(serve: Serve) -> None:
    # The third row's text is not UTF-8 and the server error follows the rows: its decode
    # error wins, the rows before it are still handed out, the session goes on.
    cols = [Column("n", INTEGER, 4), Column("s", VARCHAR, 20)]
    rows = [(1, "one"), (2, "two"), (3, b"\xff\xfe"), (4, "four")]
    s = serve({"q": Statement(columns=cols, rows=rows, errors={"fetch": (-206, b"t")}),
               "ok": Statement(columns=cols, rows=rows[:2])})
    cur = s.conn.cursor()
    cur.arraysize = 10
    cur.execute("q")
    with pytest.raises(nivradb.DataError):
        cur.fetchall()
    assert cur.fetchall() == rows[:2]
    assert cur.rowcount == 2
    cur.execute("ok")
    assert cur.fetchall() == rows[:2]


def int_text_image(n: int, text: bytes) -> bytes:
    return struct.pack(">iH", n, len(text)) + text


# rows the scripted reply brings for a fetch of 2 rows (their texts, one not UTF-8), the
# rows handed out before the decode error
MORE_ROWS_THAN_ASKED = [
    ([b"r%d" % i for i in range(9)], 9),
    ([b"r0", b"r1", b"\xff", b"r3", b"r4", b"r5"], 2),  # among the first rows
    ([b"r%d" % i for i in range(6)] + [b"\xff", b"r7"], 6),  # among the rows beyond
]


@pytest.mark.parametrize("texts, good", MORE_ROWS_THAN_ASKED)
def test_a_reply_with_far_more_rows_than_asked(serve: Serve, texts: list[bytes], good: int) -> None:
    # A server may fill a reply beyond the rows asked for: every row is handed out in its
    # order, a row that cannot be decoded fails in its turn wherever it stands, and the next
    # result shows none of the values of this one.
    cols = [Column("n", INTEGER, 4), Column("s", VARCHAR, 20)]
    s = serve(
        {
            "q": Statement(columns=cols, rows=[]),
            "next": Statement(columns=cols, rows=[(100, "next")]),
        }
    )
    cur = s.conn.cursor()
    cur.arraysize = 2
    cur.execute("q")
    rows = [(i, text) for i, text in enumerate(texts)]
    reply = [("SQ_TUPLE", {"tuple_data": int_text_image(i, text)}) for i, text in rows]
    s.server.script(lambda requests: requests[-2][0] == "SQ_NFETCH", [*reply, EOT])
    handed_out = []
    if good < len(texts):
        with pytest.raises(nivradb.DataError):
            while batch := cur.fetchmany(2):
                handed_out += batch
    else:
        while batch := cur.fetchmany(2):
            handed_out += batch
    assert handed_out == [(i, text.decode()) for i, text in rows[:good]]
    cur.execute("next")
    assert cur.fetchall() == [(100, "next")]


@pytest.fixture
def trace_records() -> Iterator[list[str]]:
    """The trace switched on; the messages of its records."""
    with traced() as messages:
        yield messages


def test_the_trace_shows_the_rows_of_a_fetch_reply_as_tokens(
    serve: Serve, trace_records: list[str]
) -> None:
    # Rows are decoded straight from the receive buffer, the trace on or off. The trace
    # still shows the reply as the token reader reads it: every row's SQ_TUPLE (an odd
    # image and one that cannot be decoded among them) in its place before the server's
    # error, in one record.
    cols = [Column("n", INTEGER, 4), Column("s", VARCHAR, 20)]
    rows = [(1, "one"), (2, "two"), (3, b"\xff\xfe"), (4, "four")]
    s = serve({"q": Statement(columns=cols, rows=rows, errors={"fetch": (-206, b"t")})})
    cur = s.conn.cursor()
    cur.arraysize = 10
    cur.execute("q")
    with pytest.raises(nivradb.DataError):
        cur.fetchall()
    assert cur.fetchall() == rows[:2]
    (fetch_reply,) = [r for r in s.server.replies if r[:2] == b"\x00\x0e"]  # starts with rows
    tokens = read_reply(fetch_reply)
    assert [type(tok).__name__ for tok in tokens] == ["SQ_TUPLE"] * 4 + ["SQ_ERR", "SQ_EOT"]
    second = struct.pack(">iH", 2, 3) + b"two"
    assert str(tokens[1]) == (
        f"SQ_TUPLE(14)\n        Warning: 0\n        tuple size: {len(second)}\n"
        f"        tuple data: \n{reference_dump(second)}")
    expected = "S->C\n    " + "\n    ".join(str(tok) for tok in tokens)
    assert trace_records.count(expected) == 1


def test_byte_and_text_values_are_fetched_in_pieces(serve: Serve) -> None:
    byte_desc, text_desc = b"BYTE-1".ljust(56, b"\x01"), b"TEXT-1".ljust(56, b"\x02")
    cols = [Column("b", BYTE, 56), Column("x", TEXT, 56)]
    stmt = Statement(columns=cols, rows=[(byte_desc, text_desc), (None, None)])
    s = serve({"select b, x from t": stmt},
              blobs={byte_desc: b"\x00\x01\x02\xff" * 3, text_desc: "grüße".encode()},
              blob_piece=4)
    cur = s.conn.cursor()
    cur.execute("select b, x from t")
    mark = s.mark()
    assert cur.fetchall() == [(b"\x00\x01\x02\xff" * 3, "grüße"), (None, None)]
    blob_requests = [r for r in s.server.requests[mark:] if r[1][0] == "SQ_FETCHBLOB"]
    # One request per value that is not NULL, each naming its descriptor in 64 bytes.
    assert [r[1][1]["blob_descriptor"] for r in blob_requests] == [
        byte_desc.ljust(64, b"\0"), text_desc.ljust(64, b"\0")]
    assert cur.description[0].type is driver.DB_TYPE_BYTE


@pytest.mark.parametrize("stmt_id, message", [
    (-1, "can't convert negative value to uint16_t"),
    (65536, "value too large to convert to uint16_t"),
])
def test_a_blob_fetch_for_a_statement_id_beyond_its_field(serve: Serve, stmt_id: int,
                                                          message: str) -> None:
    cur = serve({}).conn.cursor()
    descriptor = b"BYTE-1".ljust(56, b"\x01")
    request = t.build_cursor_request(cur._cyobj, driver.FetchBlobMessage, 7, descriptor)
    assert request[:4] == bytes.fromhex("0004 0007")
    with pytest.raises(OverflowError, match=f"^{message}$"):
        t.build_cursor_request(cur._cyobj, driver.FetchBlobMessage, stmt_id, descriptor)


def test_blob_descriptor_longer_than_its_field_is_refused(serve: Serve) -> None:
    cols = [Column("b", BYTE, 70)]
    s = serve({"q": Statement(columns=cols, rows=[(b"\x01" * 70,)])})
    cur = s.conn.cursor()
    cur.execute("q")
    with pytest.raises(nivradb.OperationalError, match="longer than 64 bytes"):
        cur.fetchone()
    cur.execute("q")  # the session is in step: the cursor goes on


def test_a_text_value_that_does_not_decode_names_its_column(serve: Serve) -> None:
    bad, good = b"TEXT-1".ljust(56, b"\x01"), b"TEXT-2".ljust(56, b"\x02")
    stmt = Statement(columns=[Column("x", TEXT, 56)], rows=[(bad,), (good,)])
    s = serve({"q": stmt}, blobs={bad: b"caf\xe9", good: b"cafe"})
    cur = s.conn.cursor()
    cur.execute("q")
    with pytest.raises(nivradb.DataError, match="^a TEXT value in column 'x' is not valid") as e:
        cur.fetchone()
    assert e.value.code == "ERR_UNDECODABLE_TEXT"
    assert cur.fetchone() == ("cafe",)  # the value arrived whole: the session goes on


def test_cursor_column_arrives_as_a_described_cursor(serve: Serve) -> None:
    inner = Statement(columns=[Column("name", VARCHAR, 10)], rows=[("a",), ("b",)])
    outer = Statement(columns=[Column("id", INTEGER, 4), Column("c", BIGINT, 8, xid=XID_CURSOR)],
                      rows=[(1, 77), (2, None)])
    s = serve({"select id, c from t": outer, "select name from u": inner},
              cursors={77: "select name from u"})
    cur = s.conn.cursor()
    cur.execute("select id, c from t")
    (one, returned), (two, missing) = cur.fetchall()
    assert (one, two, missing) == (1, 2, None)
    assert isinstance(returned, nivradb.Cursor) and returned.connection is s.conn
    assert t.cursor_state(returned._cyobj)["cur_id"] == 77
    assert [col.name for col in returned.description] == ["name"]
    assert returned.fetchall() == [("a",), ("b",)]
    describe = [r for r in s.server.requests if r[0][0] == "SQ_CURID"]
    assert describe == [[("SQ_CURID", {"cur_id": 77}), ("SQ_NDESCRIBE", {}),
                         ("SQ_WANTDONE", {}), ("SQ_EOT", {})]]
    mark = s.mark()
    returned.close()  # its server cursor goes too
    assert s.names_since(mark) == [["SQ_ID", "SQ_CLOSE", "SQ_EOT"],
                                   ["SQ_ID", "SQ_RELEASE", "SQ_EOT"]]


def test_returning_rows_go_to_the_output_parameters(serve: Serve) -> None:
    text = "insert into t values (1) returning id, name"
    cols = [Column("id", INTEGER, 4), Column("name", VARCHAR, 20)]
    stmt = Statement(stmt_type=4, columns=cols, returning=[(7, "x"), (8, None)], rowcount=2)
    s = serve({text: stmt})
    cur = s.conn.cursor()
    impl = cur._cyobj
    t.prepare_for_execute(impl, cur, text)
    out = [cur.var(int)._cyobj, cur.var(str)._cyobj, cur.var(str)._cyobj]
    for var in out:
        t.var_internals(var)["_values"][0] = []
        t.var_internals(var)["_values"].append([])
    bind_vars = [SimpleNamespace(var_impl=v) for v in out]
    t.set_output_parameters(impl, bind_vars, [0, 2])  # the first and third parameters
    message = t.run_cursor_request(impl, driver.ExecuteMessage, cur)
    assert message.row_index == 2 and message.rowcount == 2
    assert t.var_internals(out[0])["_values"][:2] == [[7], [8]]
    assert t.var_internals(out[2])["_values"][:2] == [["x"], [None]]
    assert t.var_internals(out[1])["_values"][0] == []
    assert t.var_internals(out[0])["_column_metadata"].name == "return_col"


@pytest.mark.parametrize("out_param_indexes, fault", [
    ([3], "parameter the statement does not have"),
    (None, "statement without output parameters"),  # no parameter was described
])  # fmt: skip
def test_returning_row_for_an_unknown_parameter_is_a_clean_error(
    serve: Serve, out_param_indexes: list[int] | None, fault: str
) -> None:
    text = "update t set n = 1 returning n"
    stmt = Statement(stmt_type=6, columns=[Column("n", INTEGER, 4)], returning=[(1,)])
    s = serve({text: stmt})
    cur = s.conn.cursor()
    t.prepare_for_execute(cur._cyobj, cur, text)
    t.set_output_parameters(cur._cyobj, [], out_param_indexes)
    with pytest.raises(nivradb.OperationalError, match=fault):
        t.run_cursor_request(cur._cyobj, driver.ExecuteMessage, cur)


class TestScroll:
    TEXT = "select n from ten"

    @pytest.fixture
    def scrolled(self, serve: Serve) -> tuple[Any, nivradb.Cursor]:
        stmt = Statement(columns=[Column("n", INTEGER, 4)], rows=[(i,) for i in range(10)],
                         rows_per_reply=2)
        s = serve({self.TEXT: stmt})
        cur = s.conn.cursor(scrollable=True)
        cur.execute(self.TEXT)
        return s, cur

    @staticmethod
    def offsets(s: Any, mark: int) -> list[int]:
        return [f["offset"] for r in s.server.requests[mark:] for n, f in r if n == "SQ_SFETCH"]

    # moves, then the rows of the next fetchmany(3), then the start rows of the fetches
    MOVES = [
        ([], [0, 1, 2], [1, 3]),
        ([(4, "absolute")], [4, 5, 6], [5, 7]),
        ([(0, "absolute")], [0, 1, 2], [1, 3]),
        ([(2, "relative")], [2, 3, 4], [3, 5]),
        ([(9, "absolute")], [9], [10, 11]),
        ([(30, "absolute")], [], [31]),  # beyond the end: the server sends no rows
        ([(5, "absolute"), (-3, "relative")], [2, 3, 4], [3, 5]),
    ]

    @pytest.mark.parametrize("moves, rows, starts", MOVES)
    def test_scroll_lands_on_the_right_rows(self, scrolled: tuple, moves: list,
                                            rows: list[int], starts: list[int]) -> None:
        s, cur = scrolled
        for value, mode in moves:
            cur.scroll(value, mode)
        mark = s.mark()
        assert cur.fetchmany(3) == [(n,) for n in rows]
        assert self.offsets(s, mark) == starts

    def test_a_scroll_moves_inside_the_buffer_or_fetches_from_the_target(
        self, serve: Serve
    ) -> None:
        stmt = Statement(
            columns=[Column("n", INTEGER, 4)], rows=[(i,) for i in range(10)], rows_per_reply=4
        )
        s = serve({self.TEXT: stmt})
        cur = s.conn.cursor(scrollable=True)
        cur.execute(self.TEXT)
        assert cur.fetchone() == (0,)  # rows 0 to 3 came: the next start is row 5
        assert t.cursor_state(cur._cyobj)["scroll_position"] == 5
        mark = s.mark()
        cur.scroll(2, "relative")  # from row 1, the next to hand out: row 3, in the buffer
        assert cur.fetchone() == (3,)
        assert self.offsets(s, mark) == []
        cur.scroll(-1, "relative")  # back to the row handed out last: fetched again
        assert cur.fetchmany(2) == [(3,), (4,)]
        assert self.offsets(s, mark) == [4]
        cur.scroll(30, "absolute")
        assert cur.fetchall() == [] and cur.fetchone() is None  # past the end, no rows
        cur.scroll(8, "absolute")  # a scroll cursor can still be moved back
        assert cur.fetchall() == [(8,), (9,)]
        assert self.offsets(s, mark) == [4, 31, 31, 9, 11]

    # value, mode, target refused
    OUT_OF_RANGE = [
        (-1, "absolute", 0),
        (-5, "relative", -4),
        (2147483647, "absolute", 2147483648),
    ]

    @pytest.mark.parametrize("value, mode, target", OUT_OF_RANGE)
    def test_targets_outside_the_result_are_refused(self, scrolled: tuple, value: int, mode: str,
                                                    target: int) -> None:
        _, cur = scrolled
        cur.scroll(0, "relative")
        with pytest.raises(IndexError, match=f"^scroll target out of range: position {target}$"):
            cur.scroll(value, mode)
        assert t.cursor_state(cur._cyobj)["scroll_position"] == 1

    def test_scroll_arguments_are_checked(self, scrolled: tuple) -> None:
        _, cur = scrolled
        with pytest.raises(nivradb.ProgrammingError, match="scroll mode first"):
            cur.scroll(1, "first")
        with pytest.raises(TypeError, match="mode"):
            cur.scroll(1, 5)  # type: ignore[arg-type]
        with pytest.raises(TypeError, match="mode"):
            cur.scroll(2**40, 5)  # type: ignore[arg-type]

    # A position no row can have is IndexError; a value that is not an integer is refused,
    # never cut to one.
    @pytest.mark.parametrize(
        "value, mode, error",
        [
            (2**31, "absolute", IndexError),
            (2**31, "relative", IndexError),
            (2**63, "relative", IndexError),
            (-(2**63), "relative", IndexError),
            (-(2**31) - 1, "absolute", IndexError),
            (-1, "absolute", IndexError),
            (1.7, "relative", nivradb.ProgrammingError),
            (6.9, "absolute", nivradb.ProgrammingError),
            (float("nan"), "absolute", nivradb.ProgrammingError),
            ("2", "absolute", nivradb.ProgrammingError),
        ],
    )
    def test_scroll_values_out_of_range_or_not_integers(
        self, scrolled: tuple, value: Any, mode: str, error: type
    ) -> None:
        _, cur = scrolled
        cur.scroll(2, "absolute")
        with pytest.raises(error):
            cur.scroll(value, mode)
        assert cur.fetchone() == (2,)  # the position stays where it was

    def test_a_new_execute_starts_again_at_the_first_row(self, scrolled: tuple) -> None:
        s, cur = scrolled
        cur.scroll(6, "absolute")
        assert cur.fetchone() == (6,)
        cur.execute(self.TEXT)
        mark = s.mark()
        assert cur.fetchone() == (0,)
        assert self.offsets(s, mark) == [1]

    def test_a_forward_only_cursor_does_not_scroll(self, serve: Serve) -> None:
        s = serve({self.TEXT: Statement(columns=[Column("n", INTEGER, 4)], rows=[(1,)])})
        cur = s.conn.cursor()
        cur.execute(self.TEXT)
        with pytest.raises(nivradb.NotSupportedError):
            cur.scroll(0, "absolute")
        assert t.cursor_state(cur._cyobj)["scroll_position"] == 1


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def test_statement_requests_are_byte_exact(serve: Serve) -> None:
    text = "select n from t"  # 15 bytes: padded to an even length
    udt = Column("u", UDTVAR, 0x800, xid=1, owner_name=b"owner_01", type_name=b"lvchar01")
    blob = b"B" * 56
    s = serve({text: Statement(columns=[Column("n", INTEGER, 4), udt], rows=[(1, "a")]),
               "select b from t": Statement(columns=[Column("b", BYTE, 56)], rows=[(blob,)]),
               "update t set n = 1": Statement(stmt_type=6, rowcount=1)},
              blobs={blob: b"xy"}, cursors={77: text})
    cur = s.conn.cursor()
    cur.execute(text)
    cur.fetchall()
    cur.execute("update t set n = 1")
    impl = cur._cyobj
    t.run_cursor_request(impl, driver.InputDescMessage, cur)
    impl.close()
    scroll = s.conn.cursor(scrollable=True)
    scroll.execute("select b from t")
    scroll.fetchone()
    sent = s.server.request_bytes[2:]
    stmt_id = "0001"
    name = b"_nvry0000000000001".hex()
    ret_type = ("0064 0001 0002" "0002 00000004"
                "002B 0008" + b"owner_01".hex() + "0008" + b"lvchar01".hex() + "00000800")
    expected = [
        "0002 0000 0000000f" + text.encode().hex() + "00 0016 0031 000c",  # prepare
        "0023 000c",  # begin
        f"0004 {stmt_id} 0003 0012 {name} 0006 000c",  # open
        f"0004 {stmt_id} {ret_type} 0009 00001000 0001 000c",  # fetch
        f"0004 {stmt_id} {ret_type} 0009 00001000 0001 000c",
        f"0004 {stmt_id} 000a 000c",  # close
        f"0004 {stmt_id} 000b 000c",  # release
        "0002 0000 00000012" + b"update t set n = 1".hex() + "0016 0031 000c",
        "0004 0002 0007 000c",  # execute
        "0004 0002 007c 000c",  # input describe
        "0004 0002 000b 000c",  # release on close
        "0002 0000 0000000f" + b"select b from t".hex() + "00 0016 0031 000c",
        "0004 0003 0003 0012" + b"_nvry0000000000003".hex() + "0018 0006 000c",  # scroll open
        "0004 0003 0017 0006 00000001 00001000 000c",  # scroll fetch from row 1
        "0004 0003 0026" + (blob + bytes(8)).hex() + "000c",  # blob fetch
    ]
    assert [b.hex() for b in sent] == [h(e).hex() for e in expected]
