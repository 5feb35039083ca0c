"""What a second thread or a hostile server can do to a session, end to end: a close that
lands while a cursor operation waits for its turn, a large-object reply cut right after a
piece's length word, and a reply whose rows never end."""

from __future__ import annotations

import contextlib
import socket
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from sqliserver.batches import STMT_INSERT_PUT, BatchStatement, session_factory
from sqliserver.catalogue import Catalogue, ClientFile, Statement
from sqliserver.faults import Fault, Split, send_all
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import BYTE, INTEGER, VARCHAR, Column
from sqliserver.scripted import EOT
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField

import nivradb
from nivradb import _testing as t

USER, PASSWORD = "alice", "s3cret-pw"

QUERY = "select n from t"
ROWS = [(i,) for i in range(6)]
BYTE_QUERY = "select b from t"
BLOB = b"BYTE-1".ljust(56, b"\x01")
PUT_INSERT = "insert into p values (?, ?)"
UPDATE = "update t set s = ? where n = ?"
STMT_UPDATE = 4
TWO_PARAMS = [InputField(data_type=INTEGER, length=4), InputField(data_type=VARCHAR, length=32)]
BATCH = [(i, f"name {i}") for i in range(3)]
LOB_SIZE = 100


LOAD = "load from 'data.unl' insert into t"  # the file in the test's working directory


def catalogue() -> Catalogue:
    return Catalogue(
        {
            QUERY: Statement(columns=[Column("n", INTEGER, 4)], rows=ROWS, rows_per_reply=2),
            BYTE_QUERY: Statement(columns=[Column("b", BYTE, 56)], rows=[(BLOB,)]),
            PUT_INSERT: BatchStatement(
                stmt_type=STMT_INSERT_PUT, parameters=list(TWO_PARAMS), rowcount=1
            ),
            UPDATE: BatchStatement(stmt_type=STMT_UPDATE, parameters=list(TWO_PARAMS), rowcount=1),
            LOAD: Statement(stmt_type=4, rowcount=1, client_file=ClientFile(b"data.unl")),
        },
        blobs={BLOB: b"blob bytes"},
    )


@pytest.fixture
def server(
    start_server: ServerStarter, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> SqliServer:
    (tmp_path / "data.unl").write_bytes(b"1|one|\n")
    monkeypatch.chdir(tmp_path)
    return start_server(session_factory(catalogue()))


def connect(server: SqliServer, **pairs: object) -> nivradb.Connection:
    return nivradb.connect(server.dsn(READ_TIMEOUT=5, **pairs), USER, PASSWORD)


# ---- close() from another thread while an operation waits for its turn ----


class CloseAtTurn:
    """Called by the connection's request lock before a thread takes it. When the test's
    thread takes its `at`-th turn (a turn it does not hold already), another thread closes
    the connection first, as a close landing during that wait would. `turns` counts the
    turns."""

    def __init__(self, server: SqliServer, conn: nivradb.Connection, at: int) -> None:
        self.server, self.conn, self.at = server, conn, at
        self.requests_at_close = 0
        self.worker = threading.get_ident()
        self.turns = 0

    def __call__(self) -> None:
        if threading.get_ident() != self.worker:
            return
        self.turns += 1
        if self.turns == self.at:
            closer = threading.Thread(target=self.conn.close)
            closer.start()
            closer.join()
            self.requests_at_close = len(self.server.requests)


def executed(conn: nivradb.Connection, sql: str) -> nivradb.Cursor:
    cursor = conn.cursor()
    cursor.execute(sql)
    return cursor


def batch(sql: str) -> Callable[[nivradb.Connection, Any], object]:
    def run(conn: nivradb.Connection, _: Any) -> object:
        cursor = conn.cursor()
        cursor.setinputsizes(int, str)
        cursor.executemany(sql, BATCH)
        return cursor

    return run


def lob(conn: nivradb.Connection) -> nivradb.LOB:
    made = conn.createlob(nivradb.DB_TYPE_BLOB)
    made.write(bytes(LOB_SIZE))
    return made


@dataclass(frozen=True)
class Operation:
    run: Callable[[nivradb.Connection, Any], object]
    prepare: Callable[[nivradb.Connection], Any] = lambda conn: None
    pairs: tuple[tuple[str, object], ...] = ()


OPERATIONS = {
    "execute": Operation(lambda conn, _: executed(conn, QUERY)),
    "fetch": Operation(lambda conn, cur: cur.fetchall(), lambda conn: executed(conn, QUERY)),
    "iteration": Operation(lambda conn, cur: list(cur), lambda conn: executed(conn, QUERY)),
    "executemany, PUT": Operation(batch(PUT_INSERT), pairs=(("USE_PUT", 1),)),
    "executemany, NEW-BATCH": Operation(batch(UPDATE)),
    "executemany, row by row": Operation(batch(UPDATE), pairs=(("USE_NEWBATCH", 0),)),
    "large-object read": Operation(lambda conn, made: made.read(), lob),
    "large-object write": Operation(lambda conn, made: made.write(b"w" * LOB_SIZE), lob),
    "client file": Operation(lambda conn, _: executed(conn, LOAD)),
    "BYTE value": Operation(
        lambda conn, cur: cur.fetchall(), lambda conn: executed(conn, BYTE_QUERY)
    ),
}


def run_closing_at(server: SqliServer, op: Operation, close_at: int) -> int:
    """Runs the operation on a new connection that is closed at the operation's wait for
    turn `close_at` (0: never); returns how many turns the operation waited for."""
    conn = connect(server, **dict(op.pairs))
    made = op.prepare(conn)
    gate = CloseAtTurn(server, conn, close_at)
    t.set_connection_state(conn._impl, before_lock_turn=gate)
    result = None  # kept to the end: a cursor's destructor would take a turn too
    try:
        result = op.run(conn, made)
    except nivradb.Error as e:
        assert close_at, e
        assert e.code in ("ERR_NOT_CONNECTED", "ERR_CONNECTION_CLOSED"), e
    else:
        # Done without the session: the turn was the last that needed none.
        assert not close_at or len(server.requests) == gate.requests_at_close
    turns = gate.turns
    if close_at:
        with pytest.raises(nivradb.InterfaceError):
            conn.ping()
    else:
        conn.close()
    del result, made
    return turns


@pytest.mark.parametrize("op_name", OPERATIONS)
def test_close_while_an_operation_waits_for_its_turn(server: SqliServer, op_name: str) -> None:
    """At every wait of every operation: the close takes the turn, and the operation
    raises the package's error or needs the session no more; it never runs on a freed
    session."""
    op = OPERATIONS[op_name]
    turns = run_closing_at(server, op, 0)
    assert turns > 0
    for at in range(1, turns + 1):
        assert run_closing_at(server, op, at) >= at


# ---- the server ends the session in place of an answer ----


def in_transaction(conn: nivradb.Connection, _: Any) -> object:
    conn.autocommit = False
    return executed_with(conn, UPDATE, (1, "a"))


def executed_with(conn: nivradb.Connection, sql: str, params: tuple[Any, ...]) -> nivradb.Cursor:
    cursor = conn.cursor()
    cursor.execute(sql, params)
    return cursor


# Every operation above, and those of the session and of one row's values.
ANSWERED_OPERATIONS = {
    **OPERATIONS,
    "commit": Operation(lambda conn, _: conn.commit()),
    "rollback": Operation(lambda conn, _: conn.rollback()),
    "ping": Operation(lambda conn, _: conn.ping()),
    "transaction state": Operation(lambda conn, _: conn.transaction_in_progress),
    "execute in a transaction": Operation(in_transaction),
    "execute with values, bind and execute": Operation(
        lambda conn, _: executed_with(conn, UPDATE, (1, "a")), pairs=(("USE_NEWBATCH", 0),)
    ),
}


class NthRequest:
    """Matches the `n`-th request list the server reads from now on (from 1)."""

    def __init__(self, n: int) -> None:
        self.left = n

    def __call__(self, requests: list[Any]) -> bool:
        self.left -= 1
        return self.left == 0


def requests_of(server: SqliServer, op: Operation) -> int:
    """The request lists that the operation sends on a fresh connection."""
    conn = connect(server, **dict(op.pairs))
    made = op.prepare(conn)
    before = len(server.requests)
    result = op.run(conn, made)
    sent = len(server.requests) - before
    del result, made
    conn.close()
    return sent


def end_session_at(server: SqliServer, op: Operation, at: int) -> None:
    """Runs the operation on a new connection whose `at`-th request the server answers by
    ending the session (SQ_EXIT alone)."""
    conn = connect(server, **dict(op.pairs))
    made = op.prepare(conn)
    server.script(NthRequest(at), [("SQ_EXIT", {})])
    with pytest.raises(nivradb.OperationalError) as info:
        op.run(conn, made)
    assert info.value.code == "ERR_SESSION_CLOSED_BY_SERVER", (at, info.value)
    state = t.connection_state(conn._impl)
    assert state["socket"] is None and state["server_connected"] is False
    before = len(server.requests)
    for later in (conn.ping, conn.commit, lambda: executed(conn, QUERY)):
        with pytest.raises(nivradb.InterfaceError):
            later()
    conn.close()  # the session is over: nothing to say, nothing raised
    assert len(server.requests) == before


@pytest.mark.parametrize("op_name", ANSWERED_OPERATIONS)
def test_a_session_ended_in_place_of_an_answer(server: SqliServer, op_name: str) -> None:
    """Each request of each operation answered by SQ_EXIT alone: the operation raises the
    OperationalError saying so, never returns what it had so far, and the connection is
    closed (later calls raise, nothing more is sent)."""
    op = ANSWERED_OPERATIONS[op_name]
    sent = requests_of(server, op)
    assert sent > 0
    for at in range(1, sent + 1):
        end_session_at(server, op, at)


def test_the_close_is_answered_by_the_session_end(server: SqliServer) -> None:
    conn = connect(server)
    conn.autocommit = False
    executed_with(conn, UPDATE, (1, "a"))
    conn.close()  # the rollback, then SQ_EXIT, which the server answers with SQ_EXIT
    assert [name for name, _ in server.requests[-1]] == ["SQ_EXIT"]
    assert server.wait_idle()


# ---- a large-object read cut right after a piece's length word ----

LODATA_HEADER = 8  # the SQ_LODATA code, the operation and the amount


@pytest.mark.parametrize("piece", [12, 56])  # the codes of SQ_EOT and SQ_EXIT
@pytest.mark.parametrize("cut", [0, 1, 2, 3], ids=["before", "inside", "after", "into"])
def test_large_object_read_cut_around_a_length_word(
    server: SqliServer, piece: int, cut: int
) -> None:
    conn = connect(server)
    made = lob(conn)
    pieces = [b"p" * piece, b"tail"]
    data = b"".join(pieces)
    made.trim(len(data))  # the object holds what the reply carries
    reply = [("SQ_LODATA", {"optype": 1, "total_size": len(data), "pieces": pieces}), EOT]
    server.script("SQ_LODATA", reply, fault=Split(LODATA_HEADER + cut, pause=0.05))
    assert made.read() == data
    # The stream is still in step: the next exchanges get their own answers.
    assert made.read() == bytes(len(data))
    conn.close()


# ---- a reply whose rows never end ----

GROWTH_LIMIT = 100 << 20
EOT_BYTES = b"\x00\x0c"


class EndlessRows(Fault):
    """Sends the rows of the reply again and again and never its closing token, until
    the client goes or `stop` is set."""

    def __init__(self) -> None:
        self.stop = threading.Event()

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        rows = data[: -len(EOT_BYTES)]
        chunk = rows * (1 + (1 << 16) // len(rows))
        try:
            while not (stopping.is_set() or self.stop.is_set()):
                send_all(sock, chunk, stopping)
        except OSError:
            pass  # the client has closed its end, or the server stops
        return False


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@contextlib.contextmanager
def memory_watch(limit: int, on_limit: Callable[[], None]) -> Iterator[list[int]]:
    """Samples the resident memory while the body runs; yields [the largest growth seen].
    Growth past `limit` calls `on_limit` (which ends the body)."""
    base = resident_bytes()
    growth = [0]
    done = threading.Event()

    def watch() -> None:
        while not done.wait(0.005):
            growth[0] = max(growth[0], resident_bytes() - base)
            if growth[0] > limit:
                on_limit()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield growth
    finally:
        done.set()
        watcher.join()


def test_a_reply_whose_rows_never_end(server: SqliServer) -> None:
    conn = connect(server)
    cursor = executed(conn, QUERY)
    endless = EndlessRows()
    server.script(lambda requests: requests[-2][0] == "SQ_NFETCH", fault=endless)
    started = time.monotonic()
    with memory_watch(GROWTH_LIMIT, endless.stop.set) as growth:
        with pytest.raises(nivradb.Error) as info:
            cursor.fetchall()
    assert info.value.code == "ERR_INVALID_REPLY", info.value
    assert growth[0] < GROWTH_LIMIT
    assert time.monotonic() - started < 10
    # The session is over: nothing more is read from that stream.
    with pytest.raises(nivradb.InterfaceError):
        conn.ping()
