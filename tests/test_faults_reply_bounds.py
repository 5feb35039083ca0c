"""A reply is bounded by what the client asked for, whatever the server sends: every token of
a reply counts against one budget (its bytes and the cost of holding it), each item inside a
token before it is read, a large-object read takes no more than it asked for, a BYTE or TEXT
value no more than the largest the servers store, a fetch makes no slots for rows the reply
has not brought, and a fetch may bring the TUPLE_SIZE bytes of rows it asked for.

The reader's accounting is checked on replies written here byte by byte; the end-to-end
cells run the client in a child process under an address-space limit, against a test server
that sends a hostile reply without end, and bound the child's peak resident memory."""

from __future__ import annotations

import json
import os
import socket
import struct
import subprocess
import sys
import threading
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from exchange_support import run, session, trace_recorder
from sqliserver.batches import BatchStatement, session_factory
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER
from sqliserver.faults import Fault, send_all
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import BYTE, CHAR, INTEGER, SMALLINT, Column
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField
from tokens_support import recv_buffer

import nivradb
from nivradb import _testing as t
from nivradb import driver

# ---- the reader's accounting, on replies written here ----

HELD = 128  # what every token counts beyond its bytes
HELD_ITEM = 128  # a descriptor or routine result
HELD_BYTES = 48  # a byte string beyond its bytes
EOT = struct.pack(">H", 12)
TUPID = struct.pack(">HI", 25, 7)  # SQ_TUPID: code, first row id
DONE = struct.pack(">HHIII", 15, 0, 1, 0, 0)  # SQ_DONE: code, warning, rows, row id, serial


def blob(data: bytes) -> bytes:
    """SQ_BLOB: code, length, the bytes, a pad byte after an odd length."""
    return struct.pack(">HH", 39, len(data)) + data + b"\0" * (len(data) & 1)


def lodata(total: int, *pieces: bytes) -> bytes:
    """A read reply's SQ_LODATA: code, operation 1, the amount, length-prefixed pieces."""
    body = b"".join(struct.pack(">H", len(p)) + p + b"\0" * (len(p) & 1) for p in pieces)
    return struct.pack(">HHI", 97, 1, total) + body


LODATA_100 = lodata(100, b"a" * 60, b"b" * 40)  # 112 bytes, 100 of them data


@dataclass(frozen=True)
class Bounds:
    budget: int
    lob_asked: int | None = None
    byte_value_ceiling: int | None = None


READER_CASES = {
    # name: (reply before SQ_EOT, bounds, the joined value or None; "fails": malformed)
    "tokens fill the budget": (TUPID * 2 + DONE, Bounds(2 * (6 + HELD) + 16 + HELD), None),
    "one byte past it": (TUPID * 2 + DONE, Bounds(2 * (6 + HELD) + 16 + HELD - 1), "fails"),
    # Each piece's framing: its code and length word, and the pad byte after 51 and 49.
    "value data is not counted": (
        blob(b"x" * 51) + blob(b"y" * 49),
        Bounds(10, None, 100),
        b"x" * 51 + b"y" * 49,
    ),
    "value framing is": (blob(b"x" * 51) + blob(b"y" * 49), Bounds(9, None, 100), "fails"),
    "value past its ceiling": (blob(b"x" * 51) + blob(b"y" * 49), Bounds(10, None, 99), "fails"),
    "empty pieces without end": (blob(b"") * 10_000, Bounds(4096, None, 100), "fails"),
    "read data asked for is not counted": (LODATA_100, Bounds(12 + HELD, 100), None),
    "its framing is": (LODATA_100, Bounds(11 + HELD, 100), "fails"),
    "read data beyond what was asked": (LODATA_100, Bounds(1 << 20, 99), "fails"),
    "read data nobody asked for counts": (LODATA_100, Bounds(112 + HELD - 1), "fails"),
    "empty read pieces without end": (
        lodata(0xFFFFFFFF, *[b""] * 10_000),
        Bounds(4096, 100),
        "fails",
    ),
}


@pytest.mark.parametrize("name", READER_CASES)
def test_reader_accounting(name: str) -> None:
    data, bounds, expected = READER_CASES[name]
    buf = recv_buffer(data + EOT)
    if expected == "fails":
        with pytest.raises(nivradb.OperationalError) as info:
            t.read_bounded_reply(buf, bounds.budget, bounds.lob_asked, bounds.byte_value_ceiling)
        assert info.value.code == "ERR_INVALID_REPLY"
        return
    _, value = t.read_bounded_reply(buf, bounds.budget, bounds.lob_asked, bounds.byte_value_ceiling)
    assert value == expected
    assert t.unread(buf) == b""  # the whole reply was read


def test_pieces_joined_while_read_are_still_traced(monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = trace_recorder()
    monkeypatch.setattr(driver, "sqli_trace", recorder)
    conn, _ = session([blob(b"ab") + blob(b"cde") + TUPID + EOT])
    assert run(conn, driver.PingMessage, recv_data=b"").recv_data == b"abcde"
    assert recorder.received == [["SQ_BLOB", "SQ_BLOB", "SQ_TUPID", "SQ_EOT"]]


@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "traced"])
def test_pieces_the_trace_holds_count_as_tokens(
    monkeypatch: pytest.MonkeyPatch, traced: bool
) -> None:
    # Untraced, an empty piece costs only its framing; the trace keeps a token for each
    # piece, which counts as any token held.
    if traced:
        monkeypatch.setattr(driver, "sqli_trace", trace_recorder())
    pieces = 1000
    buf = recv_buffer(blob(b"") * pieces + EOT)
    budget = 4 * pieces + 2 + HELD  # the pieces and SQ_EOT, which the trace holds too
    if not traced:
        assert t.read_bounded_reply(buf, budget, None, 100)[1] == b""
        return
    with pytest.raises(nivradb.OperationalError) as info:
        t.read_bounded_reply(buf, budget, None, 100)
    assert info.value.code == "ERR_INVALID_REPLY"


def test_the_trace_of_joined_pieces_holds_no_second_copy(monkeypatch: pytest.MonkeyPatch) -> None:
    # The pieces' data is counted only against the value's ceiling, so the tokens that the
    # trace keeps of them must not hold it again: a traced value costs what an untraced
    # one does.
    monkeypatch.setattr(driver, "sqli_trace", trace_recorder())
    piece = b"x" * 65534
    data = blob(piece) * 32 + EOT  # about 2 MiB, cut to the receives' size beforehand
    buf = recv_buffer(data, *range(8192, len(data), 8192))
    tracemalloc.start()
    try:
        value = t.read_bounded_reply(buf, 1 << 20, None, 1 << 22)[1]
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert value == piece * 32
    assert peak < 1.5 * len(value)


# ---- tokens with many items, charged item by item ----

DESCRIBE_HEAD = ">HHHIIHI"  # code, stmt type, stmt id, reserved, row size, columns, table size


def bytes16(data: bytes) -> bytes:
    return struct.pack(">H", len(data)) + data + b"\0" * (len(data) & 1)


def column(name: bytes, owner: bytes = b"") -> bytes:
    """An SQ_DESCRIBE column descriptor: index, start, type word, extended id, the owner and
    type names, reference, alignment, source type, length."""
    return (
        struct.pack(">IIHI", 0, 0, 2, 0)
        + bytes16(owner)
        + bytes16(name)
        + struct.pack(">HHII", 0, 0, 0, 4)
    )


def parameter(name: bytes) -> bytes:
    """An SQ_IDESCRIBE descriptor with its leading entry (flag set), without a direction."""
    return (
        b"\0"
        + bytes16(name)
        + struct.pack(">HI", 2, 0)
        + bytes16(name)
        + bytes16(name)
        + (struct.pack(">HHII", 0, 0, 0, 4))
    )


def lvarchar_result(data: bytes) -> bytes:
    """An SQ_FPROUTINE result: type LVARCHAR, indicator, precision, null flag, length."""
    return struct.pack(">HHHbI", 43, 0, 0, 0, len(data)) + data


SMALLINT_RESULT = struct.pack(">HHHh", 1, 0, 0, 1000)
ROW_HEAD = struct.pack(">HH", 14, 0)  # SQ_TUPLE, warning flag; the size word follows
NAME = b"n" * 4000


def describe_of(count: int, item: bytes, table: bytes = b"") -> bytes:
    return struct.pack(DESCRIBE_HEAD, 8, 2, 1, 0, 4, count, len(table)) + item * count + table


def idescribe_of(count: int, item: bytes) -> bytes:
    return struct.pack(">HHHH", 125, count, 1, 0) + item * count


def fproutine_of(count: int, item: bytes) -> bytes:
    return struct.pack(">HH", 103, count) + item * count


# name: (a token of 1,000 items, the budget that 20 of them pass)
MANY_ITEMS = {
    "columns with long names": (describe_of(1000, column(NAME, NAME)), 20 * 8200),
    "parameters with long names": (idescribe_of(1000, parameter(NAME)), 20 * 12300),
    "long routine results": (fproutine_of(1000, lvarchar_result(NAME)), 20 * 4300),
    # Eight bytes each on the wire, but each becomes two objects.
    "small routine results": (fproutine_of(1000, SMALLINT_RESULT), 20 * 200),
}


@pytest.mark.parametrize("name", MANY_ITEMS)
def test_a_token_is_charged_item_by_item(name: str) -> None:
    token, budget = MANY_ITEMS[name]
    # Only 50 items arrive: the budget runs out at an item before the stream ends.
    cut = recv_buffer(token[: len(token) // 20])
    with pytest.raises(nivradb.OperationalError) as info:
        t.read_bounded_reply(cut, budget)
    assert info.value.code == "ERR_INVALID_REPLY"
    assert "exceeds its budget" in str(info.value)
    # Whole and within a budget that holds it, the token is read.
    whole = recv_buffer(token + EOT)
    tokens, _ = t.read_bounded_reply(whole, 100 * budget)
    assert len(tokens) == 1
    assert t.unread(whole) == b""


def test_a_value_costs_its_object_not_its_bytes() -> None:
    token = fproutine_of(1000, SMALLINT_RESULT)  # 8 KB
    with pytest.raises(nivradb.OperationalError) as info:
        t.read_bounded_reply(recv_buffer(token + EOT), 10 * len(token))
    assert "exceeds its budget" in str(info.value)


def test_bytes_an_item_charged_are_not_charged_again() -> None:
    # A token costs its bytes once, what holding it costs, what each descriptor costs and
    # what each byte string costs beyond its bytes: the names and the string table.
    columns, strings = 2, 5
    token = describe_of(columns, column(b"xyz", b"ab"), b"c1\0c2\0")
    charge = len(token) + HELD + columns * HELD_ITEM + strings * HELD_BYTES
    assert t.read_bounded_reply(recv_buffer(token + EOT), charge)[0]
    with pytest.raises(nivradb.OperationalError):
        t.read_bounded_reply(recv_buffer(token + EOT), charge - 1)


# ---- rows decoded as they are read ----

# What a decoded row costs beyond its image: its code, flag, size word and pad byte, its
# tuple, and each of its values.
ROW_FRAMING = 9
HELD_VALUE = 64


def row(image: bytes) -> bytes:
    return ROW_HEAD + struct.pack(">I", len(image)) + image + b"\0" * (len(image) & 1)


# Rows of odd and even sizes, an empty one, and a token between them.
IMAGES = [b"a", b"bb", b"", b"c" * 301, b"dddd"]
ROWS_REPLY = b"".join(map(row, IMAGES[:2])) + TUPID + b"".join(map(row, IMAGES[2:])) + EOT
WIDTH = 3
ROWS_CHARGE = sum(len(i) + ROW_FRAMING + HELD + WIDTH * HELD_VALUE for i in IMAGES) + 6 + HELD
ROWS_CUTS = {
    "whole": [()],
    "cut at each byte": [(cut,) for cut in range(1, len(ROWS_REPLY))],
    "a byte per receive": [tuple(range(1, len(ROWS_REPLY)))],
}


@pytest.mark.parametrize("cuts", ROWS_CUTS)
def test_rows_cost_the_same_however_the_reply_arrives(cuts: str) -> None:
    # However the receives cut the reply, every row arrives in order and the reply costs
    # the same, to the byte.
    for cut in ROWS_CUTS[cuts]:
        images, tokens = t.read_rows_reply(recv_buffer(ROWS_REPLY, *cut), ROWS_CHARGE, WIDTH)
        assert images == IMAGES, cut
        assert [type(token).__name__ for token in tokens] == ["SQ_TUPID"], cut
        with pytest.raises(nivradb.OperationalError, match="exceeds its budget"):
            t.read_rows_reply(recv_buffer(ROWS_REPLY, *cut), ROWS_CHARGE - 1, WIDTH)


@pytest.mark.parametrize("position", ["first", "after a row"])
def test_a_row_larger_than_the_buffer_limit_is_refused_when_held_whole(
    monkeypatch: pytest.MonkeyPatch, position: str
) -> None:
    monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 100)
    large = row(b"x" * 101)
    data = (large if position == "first" else row(b"ok") + large) + EOT
    with pytest.raises(nivradb.OperationalError) as info:
        t.read_rows_reply(recv_buffer(data), 1 << 20, 1)
    assert info.value.code == "ERR_INVALID_REPLY"
    assert "row size" in str(info.value)


# ---- end to end, in a child process ----

USER, PASSWORD = "alice", "s3cret-pw"
QUERY = "select n from t"
BYTE_QUERY = "select b from t"
WIDE_QUERY = "select * from wide"
UPDATE = "update t set n = ?"
BATCH_ROWS = 200  # their outcomes take far more than the budget the cells set
WIDE_COLUMNS = 8000
ZERO_WIDTH_QUERY = "select * from empty_columns"
SMALLINT_QUERY = "select * from smallints"
SMALLINT_COLUMNS = 16000
# Values past the small integers the interpreter shares: each one is an object of its own.
SMALLINT_IMAGE = b"".join(struct.pack(">h", 1000 + i) for i in range(SMALLINT_COLUMNS))
BIG_NAME = b"n" * 65534
DESCRIPTOR = b"BYTE-1".ljust(56, b"\x01")
HONEST_VALUE = bytes(range(256)) * (32 << 10)  # 8 MiB: twice the budget the cells set
MiB = 1 << 20
# What the child may grow by at most (peak resident memory) in a hostile cell, and how far
# its address space may grow before an allocation fails instead of the machine's memory.
GROWTH_LIMIT = 32 * MiB
ADDRESS_SPACE_HEADROOM = 1536 * MiB
# The cells of many items set MAX_BUFFER_SIZE to 4 MiB, so their replies' budget is 16 MiB
# (and about 4 MiB more for a fetch of the widest rows): the client may grow by twice that,
# and by what the receive buffer and the allocator take.
ITEMS_GROWTH = 2 * 20 * MiB + 8 * MiB
# Under the address sanitizer (scripts/test-sanitizers.sh preloads its runtime) every object
# carries red zones and freed memory waits in its quarantine: resident sizes say nothing of
# the driver's, and only the outcome is checked.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class Endless(Fault):
    """Sends `head`, then `unit` again and again, never the reply's end, until the client
    goes or the server stops."""

    def __init__(self, head: bytes, unit: bytes) -> None:
        self.head = head
        self.chunk = unit * max(1, (64 << 10) // len(unit))

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        try:
            send_all(sock, self.head, stopping)
            while not stopping.is_set():
                send_all(sock, self.chunk, stopping)
        except OSError:
            pass  # the client has closed its end, or the server stops
        return False


class DescribedRowSize(Fault):
    """Sends the answer with the row size of its SQ_DESCRIBE (the first token) replaced."""

    def __init__(self, size: int) -> None:
        self.size = size

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        send_all(sock, data[:10] + struct.pack(">I", self.size) + data[14:], stopping)
        return True


def names_include(name: str) -> Callable[[list], bool]:
    return lambda requests: any(n == name for n, _ in requests)


def lob_read(requests: list) -> bool:
    return requests[0][0] == "SQ_LODATA" and requests[0][1]["optype"] == 1


@dataclass(frozen=True)
class Cell:
    """A child runs `setup` on its connection, then `action` (both names of functions
    below) while the server answers the request `on` with `fault`. The child sets
    MAX_BUFFER_SIZE (the reply budget is four times it) and TUPLE_SIZE."""

    setup: str
    action: str
    on: Any = None
    fault: Fault | None = None
    outcome: str = "ERR_INVALID_REPLY"  # or "ok"
    detail: str = ""  # a text the error's message holds
    max_buffer: int = MiB
    pairs: dict[str, Any] = field(default_factory=dict)
    growth: int = GROWTH_LIMIT


CELLS = {
    "endless SQ_TUPID answering a fetch": Cell(
        "executed", "fetch_all", names_include("SQ_NFETCH"), Endless(b"", TUPID)
    ),
    "endless SQ_DONE answering a prepare": Cell(
        "nothing", "execute", "SQ_PREPARE", Endless(b"", DONE)
    ),
    "endless SQ_XACTSTAT answering a commit": Cell(
        "nothing", "commit", "SQ_COMMIT", Endless(b"", struct.pack(">HHHH", 99, 2, 0, 1))
    ),
    "a large-object read answered beyond what it asked": Cell(
        "lob",
        "read_100",
        lob_read,
        Endless(struct.pack(">HHI", 97, 1, 0xFFFFFFFF), struct.pack(">H", 65534) + bytes(65534)),
    ),
    "a large-object read answered with endless empty pieces": Cell(
        "lob",
        "read_100",
        lob_read,
        Endless(struct.pack(">HHI", 97, 1, 0xFFFFFFFF), struct.pack(">H", 0)),
    ),
    "a BYTE value in endless empty pieces": Cell(
        "nothing", "fetch_bytes", names_include("SQ_FETCHBLOB"), Endless(b"", blob(b""))
    ),
    "one description of endless columns with the longest names": Cell(
        "nothing",
        "execute",
        "SQ_PREPARE",
        Endless(struct.pack(DESCRIBE_HEAD, 8, 2, 1, 0, 4, 65535, 0), column(BIG_NAME, BIG_NAME)),
        detail="exceeds its budget",
        max_buffer=4 * MiB,
        growth=ITEMS_GROWTH,
    ),
    "one parameter description of endless parameters with the longest names": Cell(
        "nothing",
        "execute_update",
        names_include("SQ_CIDESCRIBE"),
        Endless(struct.pack(">HHHH", 125, 65535, 1, 0), parameter(BIG_NAME)),
        detail="exceeds its budget",
        max_buffer=4 * MiB,
        growth=ITEMS_GROWTH,
    ),
    "one routine answer of endless long results to a ping": Cell(
        "nothing",
        "ping",
        "SQ_TXSTATE",
        Endless(struct.pack(">HH", 103, 65535), lvarchar_result(bytes(1_000_000))),
        detail="exceeds its budget",
        max_buffer=4 * MiB,
        growth=ITEMS_GROWTH,
    ),
    "routine answers of endless SMALLINT results to a ping": Cell(
        "nothing",
        "ping",
        "SQ_TXSTATE",
        Endless(b"", fproutine_of(65535, SMALLINT_RESULT)),
        detail="exceeds its budget",
        max_buffer=4 * MiB,
        growth=ITEMS_GROWTH,
    ),
    "endless empty rows of zero-width columns": Cell(
        "zero_width",
        "fetch_all",
        names_include("SQ_NFETCH"),
        Endless(b"", ROW_HEAD + struct.pack(">I", 0)),
        detail="exceeds its budget",
        max_buffer=4 * MiB,
        growth=ITEMS_GROWTH,
    ),
    "endless rows of many SMALLINT columns": Cell(
        "smallints",
        "fetch_all",
        names_include("SQ_NFETCH"),
        Endless(b"", ROW_HEAD + struct.pack(">I", 2 * SMALLINT_COLUMNS) + SMALLINT_IMAGE),
        detail="exceeds its budget",
        max_buffer=4 * MiB,
        growth=ITEMS_GROWTH,
    ),
    "a wide description with a row size of one": Cell(
        "nothing",
        "fetch_wide",
        "SQ_PREPARE",
        DescribedRowSize(1),
        "ok",
        pairs={"TUPLE_SIZE": 131072},
    ),
    "an honest batch whose outcomes pass the budget": Cell(
        "nothing", "batch", outcome="ok", max_buffer=1024
    ),
    "an honest BYTE value larger than the budget": Cell(
        "nothing", "fetch_bytes", outcome="ok", growth=2 * len(HONEST_VALUE) + 16 * MiB
    ),
    "an honest large-object read larger than the budget": Cell(
        "big_lob", "read_all", outcome="ok", growth=2 * len(HONEST_VALUE) + 16 * MiB
    ),
}


# Setups and actions, run in the child with its connection (and what the setup made).


def setup_nothing(conn: nivradb.Connection) -> None:
    return None


def executing(query: str) -> Callable[[nivradb.Connection], nivradb.Cursor]:
    """A setup that leaves a cursor with `query` executed."""

    def setup(conn: nivradb.Connection) -> nivradb.Cursor:
        cursor = conn.cursor()
        cursor.execute(query)
        return cursor

    return setup


def holding(data: bytes) -> Callable[[nivradb.Connection], nivradb.LOB]:
    """A setup that leaves a new BLOB holding `data`."""

    def setup(conn: nivradb.Connection) -> nivradb.LOB:
        lob = conn.createlob(nivradb.DB_TYPE_BLOB)
        lob.write(data)
        return lob

    return setup


setup_executed = executing(QUERY)
setup_zero_width = executing(ZERO_WIDTH_QUERY)
setup_smallints = executing(SMALLINT_QUERY)
setup_lob = holding(bytes(600))
setup_big_lob = holding(HONEST_VALUE)


def action_fetch_all(conn: nivradb.Connection, cursor: nivradb.Cursor) -> object:
    return len(cursor.fetchall())


def action_execute(conn: nivradb.Connection, made: None) -> object:
    conn.cursor().execute(QUERY)
    return None


def action_execute_update(conn: nivradb.Connection, made: None) -> object:
    conn.cursor().execute(UPDATE, (1,))
    return None


def action_ping(conn: nivradb.Connection, made: None) -> object:
    conn.ping()
    return None


def action_commit(conn: nivradb.Connection, made: None) -> object:
    conn.commit()
    return None


def action_read_100(conn: nivradb.Connection, lob: nivradb.LOB) -> object:
    return len(lob.read(1, 100))


def action_read_all(conn: nivradb.Connection, lob: nivradb.LOB) -> object:
    return lob.read() == HONEST_VALUE


def action_fetch_bytes(conn: nivradb.Connection, made: None) -> object:
    cursor = conn.cursor()
    cursor.execute(BYTE_QUERY)
    return cursor.fetchall() == [(HONEST_VALUE,)]


def action_batch(conn: nivradb.Connection, made: None) -> object:
    cursor = conn.cursor()
    cursor.executemany(UPDATE, [(i,) for i in range(BATCH_ROWS)])
    return cursor.rowcount == BATCH_ROWS


def action_fetch_wide(conn: nivradb.Connection, made: None) -> object:
    cursor = conn.cursor()
    cursor.execute(WIDE_QUERY)
    return [len(row) for row in cursor.fetchall()] == [WIDE_COLUMNS]


def status_bytes(field: str) -> int:
    """A memory figure of this process from /proc/self/status, in bytes."""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(field + ":"))
    return int(line.split()[1]) * 1024


def child_main(dsn: str, cell_name: str) -> None:
    """Runs a cell's client side and prints its outcome as JSON: the error's code (or
    "ok" with the action's result) and how far the peak resident memory grew during the
    action."""
    import gc
    import resource

    cell = CELLS[cell_name]
    driver.MAX_BUFFER_SIZE = cell.max_buffer
    conn = nivradb.connect(dsn, USER, PASSWORD)
    made = globals()[f"setup_{cell.setup}"](conn)
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status_bytes("VmSize") + ADDRESS_SPACE_HEADROOM,) * 2)
    # The peak resident memory starts again from here: ru_maxrss would keep the peak of the
    # process this one was forked from.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    resident = status_bytes("VmRSS")
    outcome: dict[str, Any]
    try:
        result = globals()[f"action_{cell.action}"](conn, made)
        outcome = {"outcome": "ok", "result": result}
    except nivradb.Error as e:
        outcome = {"outcome": e.code, "message": str(e)}
    except BaseException as e:  # noqa: BLE001 - reported to the test
        outcome = {"outcome": type(e).__name__, "message": str(e)}
    outcome["growth"] = status_bytes("VmHWM") - resident
    print(json.dumps(outcome), flush=True)
    os._exit(0)  # the verdict is out; a broken session needs no orderly goodbye


@pytest.fixture
def server(start_server: ServerStarter) -> SqliServer:
    columns = [Column(f"c{i}", INTEGER, 4) for i in range(WIDE_COLUMNS)]
    catalogue = Catalogue(
        {
            QUERY: Statement(columns=[Column("n", INTEGER, 4)], rows=[(1,), (2,)]),
            BYTE_QUERY: Statement(columns=[Column("b", BYTE, 56)], rows=[(DESCRIPTOR,)]),
            WIDE_QUERY: Statement(columns=columns, rows=[tuple(range(WIDE_COLUMNS))]),
            ZERO_WIDTH_QUERY: Statement(columns=[Column(f"z{i}", CHAR, 0) for i in range(65535)]),
            SMALLINT_QUERY: Statement(
                columns=[Column(f"s{i}", SMALLINT, 2) for i in range(SMALLINT_COLUMNS)]
            ),
            UPDATE: BatchStatement(
                stmt_type=4, parameters=[InputField(data_type=INTEGER, length=4)], rowcount=1
            ),
        },
        blobs={DESCRIPTOR: HONEST_VALUE},
        blob_piece=65534,
    )
    return start_server(session_factory(catalogue))


@pytest.mark.parametrize("name", CELLS)
def test_reply_bounded_end_to_end(server: SqliServer, name: str) -> None:
    cell = CELLS[name]
    if cell.fault is not None:
        server.script(cell.on, fault=cell.fault)
    dsn = server.dsn(READ_TIMEOUT=20, CONNECT_TIMEOUT=5, **cell.pairs)
    here = Path(__file__).parent
    code = f"import {Path(__file__).stem} as m; m.child_main({dsn!r}, {name!r})"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(here), *sys.path])}
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env, cwd=here
    )
    assert done.stdout, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["outcome"] == cell.outcome, outcome
    assert cell.detail in outcome.get("message", ""), outcome
    if cell.outcome == "ok":
        assert outcome["result"] is True, outcome
    if not SANITIZED:
        assert outcome["growth"] < cell.growth, outcome


@pytest.mark.parametrize("scrollable", [False, True], ids=["forward", "scroll"])
def test_a_fetch_may_bring_the_tuple_size_it_asked_for(
    database_server: SqliServer, scrollable: bool
) -> None:
    # 36 MB of rows in one reply, past the 32 MiB every reply may bring: the fetch asked for
    # up to 100 MB.
    pytest.importorskip("duckdb")
    name = f"reply_bounds_tuple_size_{scrollable}"
    dsn = database_server.dsn(DATABASE=name, TUPLE_SIZE=100_000_000)
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.cursor().execute("create table big (c char(1200))")
        conn.cursor().execute(
            "insert into big select repeat('x', 1199) || (i % 10)::varchar from range(30000) r(i)"
        )
        cursor = conn.cursor(scrollable)
        cursor.execute("select c from big order by c")
        rows = cursor.fetchall()
    assert len(rows) == 30000
    assert rows[0][0] == "x" * 1199 + "0" and rows[-1][0] == "x" * 1199 + "9"
