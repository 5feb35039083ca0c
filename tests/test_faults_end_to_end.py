"""Every operation of the package (connect, the session requests, statements, fetches,
batches and large objects) against a test server that misbehaves while it answers: it closes or
resets the connection mid-reply, stalls past the read time-out, sends its answer one byte
at a time, sends bytes after the end of it, or resets a large-object transfer. Each operation either
works (the slow answer) or ends in a DB-API error within the time-out, with the connection
broken for good (later calls raise, nothing more is sent) and no socket or thread left
behind. Also: two threads sharing one connection."""

from __future__ import annotations

import contextlib
import gc
import os
import struct
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest
from sqliserver.batches import BatchStatement
from sqliserver.batches import session_factory as batch_session_factory
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.faults import (
    Close,
    Dribble,
    Fault,
    Garbage,
    Reset,
    ResetDuringRequest,
    Split,
    Stall,
)
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import INTEGER, VARCHAR, Column
from sqliserver.scripted import EOT
from sqliserver.server import Matcher, SqliServer
from sqliserver.session import LoginAnswer
from sqliserver.tokens_describe import InputField

import nivradb
from nivradb import _testing as t

USER, PASSWORD = "alice", "s3cret-pw"
TIMEOUT = 0.5  # the read and connect time-out of every connection here
# The read time-out of the cells whose server stalls: each of them waits it out, and a
# normal answer still comes far within it.
STALL_TIMEOUT = 0.2
# What a failure may take beyond the time-out on a loaded machine: many times the time-out.
MARGIN = 5.0
# An accepting login answer with a body, as servers send it: read in pieces, its end must
# still be found, or the rest would be taken for the first reply.
ACCEPT_WITH_BODY = struct.pack(">HBBH", 6 + 40, 2, 61, 0) + bytes(range(40))


def connect(server: SqliServer, timeout: float = TIMEOUT) -> nivradb.Connection:
    settings = {"READ_TIMEOUT": timeout, "CONNECT_TIMEOUT": TIMEOUT}
    return nivradb.connect(server.dsn(**settings), USER, PASSWORD)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def client_threads() -> set[threading.Thread]:
    return {th for th in threading.enumerate() if not th.name.startswith("sqli-")}


QUERY = "select n from t"
ROWS = [(i,) for i in range(5)]
INSERT = "insert into t values (?, ?)"
INSERT_PARAMS = [InputField(data_type=INTEGER, length=4),
                 InputField(data_type=VARCHAR, length=32)]
STMT_UPDATE = 4  # a statement type that takes the NEW-BATCH path
BATCH_ROWS = 20
LOB_SIZE = 600  # small enough to go one byte per send in a moment
LARGE = 256 << 10  # a transfer that takes many receives


@dataclass(frozen=True)
class Operation:
    """An operation of the package: what it does with the open connection (and what
    `prepare` made for it beforehand), what it gives when all goes well, and which
    request's answer the fault hits: a first token name, a test over the request's tokens
    or "login"."""

    request: Matcher
    run: Callable[[nivradb.Connection, Any], object] = lambda conn, made: None
    result: object = None
    prepare: Callable[[nivradb.Connection], Any] = lambda conn: None
    connects: bool = False  # the fault hits the connect itself


def connect_and_ping(server: SqliServer, timeout: float) -> nivradb.Connection:
    conn = connect(server, timeout)
    conn.ping()
    return conn


def starts(*names: str) -> Callable[[list], bool]:
    return lambda requests: [name for name, _ in requests[: len(names)]] == list(names)


def executed(conn: nivradb.Connection) -> nivradb.Cursor:
    cursor = conn.cursor()
    cursor.execute(QUERY)
    return cursor


def executed_many(conn: nivradb.Connection) -> int:
    cursor = conn.cursor()
    cursor.setinputsizes(int, str)
    cursor.executemany(INSERT, [(i, f"name {i}") for i in range(BATCH_ROWS)])
    return cursor.rowcount


def lob_with(size: int) -> Callable[[nivradb.Connection], nivradb.LOB]:
    def make(conn: nivradb.Connection) -> nivradb.LOB:
        lob = conn.createlob(nivradb.DB_TYPE_BLOB)
        lob.write(bytes(size))
        return lob
    return make


OPERATIONS = {
    "login": Operation("login", connects=True),
    "negotiation": Operation("SQ_PROTOCOLS", connects=True),
    "commit": Operation("SQ_COMMIT", lambda conn, _: conn.commit()),
    "rollback": Operation("SQ_ROLLBACK", lambda conn, _: conn.rollback()),
    "ping": Operation("SQ_TXSTATE", lambda conn, _: conn.ping()),
    "transaction state": Operation("SQ_TXSTATE", lambda conn, _: conn.transaction_in_progress,
                                   False),
    "execute": Operation("SQ_PREPARE", lambda conn, _: executed(conn).description[0].name,
                         "n"),
    "fetch": Operation(starts("SQ_ID", "SQ_NFETCH"), lambda conn, cur: cur.fetchall(), ROWS,
                       prepare=executed),
    "iteration": Operation(starts("SQ_ID", "SQ_NFETCH"), lambda conn, cur: list(cur), ROWS,
                           prepare=executed),
    "executemany": Operation(starts("SQ_ID", "SQ_NEWBATCH"),
                             lambda conn, _: executed_many(conn), BATCH_ROWS),
    "large-object read": Operation("SQ_LODATA", lambda conn, lob: lob.read(),
                                   bytes(LOB_SIZE), prepare=lob_with(LOB_SIZE)),
    "large-object write": Operation("SQ_LODATA", lambda conn, lob: lob.write(b"w" * LOB_SIZE),
                                    prepare=lob_with(0)),
    "close": Operation("SQ_EXIT", lambda conn, _: conn.close()),
}

OK, FAILS = "ok", "fails"
FAULTS: dict[str, tuple[Fault, str]] = {
    "close mid-reply": (Close(1), FAILS),
    "reset mid-reply": (Reset(1), FAILS),
    "reset before the reply": (Reset(0), FAILS),
    "stall past the time-out": (Stall(1), FAILS),
    "one byte per send": (Dribble(pause=0.001), OK),
    "cut in two": (Split(1, pause=0.05), OK),
    "garbage after the end": (Garbage(), FAILS),
}
# The login answer has no end token to send garbage after.
NOT_APPLICABLE = {("login", "garbage after the end")}
CASES = [(op, fault) for op in OPERATIONS for fault in FAULTS if (op, fault) not in NOT_APPLICABLE]


@pytest.fixture
def server(start_server: ServerStarter) -> SqliServer:
    """A server that runs the query and the batch and keeps large objects besides the
    session."""
    catalogue = Catalogue({
        QUERY: Statement(columns=[Column("n", INTEGER, 4)], rows=ROWS, rows_per_reply=2),
        INSERT: BatchStatement(stmt_type=STMT_UPDATE, parameters=list(INSERT_PARAMS),
                               rowcount=1),
    })
    return start_server(batch_session_factory(catalogue))


@pytest.fixture(scope="module", autouse=True)
def no_leaks() -> Iterator[None]:
    """Fails the module if its tests leave a descriptor of the process open or a thread
    running. Counted before the first test and after the last, when no test server runs:
    a server's own sockets, closed by its threads in their own time, never count."""
    gc.collect()  # what earlier modules left for the collector goes first
    fds, threads = open_fds(), client_threads()
    yield
    gc.collect()
    assert open_fds() <= fds
    assert client_threads() <= threads


@pytest.fixture
def ended(server: SqliServer) -> Iterator[None]:
    """Fails the test if the server has not seen each of its connections end once the test
    is over: a socket the client left open."""
    yield
    assert server.wait_idle(), "a connection was never ended by the client"


def assert_broken(conn: nivradb.Connection, server: SqliServer) -> None:
    """The connection is closed for good: later calls raise, and nothing more is sent."""
    impl = conn._impl
    if impl is not None:
        state = t.connection_state(impl)
        assert state["socket"] is None and state["server_connected"] is False
    sent = len(server.requests)
    for later in (conn.ping, conn.commit, conn.rollback, lambda: executed(conn),
                  lambda: conn.transaction_in_progress):
        with pytest.raises(nivradb.InterfaceError):
            later()
    with contextlib.suppress(nivradb.InterfaceError):
        conn.close()
    assert len(server.requests) == sent


@pytest.mark.parametrize(("op_name", "fault_name"), CASES)
def test_operation_under_fault(server: SqliServer, ended: None, op_name: str,
                               fault_name: str) -> None:
    op = OPERATIONS[op_name]
    fault, outcome = FAULTS[fault_name]
    timeout = STALL_TIMEOUT if isinstance(fault, Stall) else TIMEOUT
    if op_name == "close":
        outcome = OK  # a close the server cannot answer still ends the session, silently
    answer = LoginAnswer.raw(ACCEPT_WITH_BODY) if op.request == "login" else None
    conn = made = None
    if not op.connects:
        conn = connect(server, timeout)
        made = op.prepare(conn)
    server.script(op.request, answer, fault=fault)
    started = time.monotonic()
    try:
        if op.connects:
            conn = connect_and_ping(server, timeout)
        else:
            assert conn is not None
            assert op.run(conn, made) == op.result
    except nivradb.Error as e:
        assert outcome == FAILS, f"{op_name} failed: {e!r}"
        assert isinstance(e, nivradb.OperationalError | nivradb.InternalError)
        assert time.monotonic() - started < timeout + MARGIN
        if conn is not None:
            assert_broken(conn, server)
        return
    assert outcome == OK, f"{op_name} succeeded under {fault_name}"
    assert conn is not None
    if op_name == "close":
        assert_broken(conn, server)
    else:
        # The stream is still in step: the next answers are the right ones.
        for tx_state in (1, 0):
            server.script("SQ_TXSTATE", [("SQ_TXSTATE", {"tx_state": tx_state}), EOT])
        assert conn.transaction_in_progress is True
        assert conn.transaction_in_progress is False
        conn.close()


@pytest.mark.parametrize("direction", ["read", "write"])
def test_reset_during_a_large_object_transfer(server: SqliServer, ended: None,
                                              direction: str) -> None:
    conn = connect(server)
    lob = lob_with(LARGE if direction == "read" else 0)(conn)
    if direction == "read":
        server.script("SQ_LODATA", fault=Reset(LARGE // 2))
    else:
        server.script("SQ_LODATA", fault=ResetDuringRequest(after=LARGE // 4))
    started = time.monotonic()
    with pytest.raises(nivradb.OperationalError):
        if direction == "read":
            lob.read()
        else:
            lob.write(b"w" * LARGE)
    assert time.monotonic() - started < TIMEOUT + MARGIN
    assert_broken(conn, server)


@pytest.mark.parametrize("extra", [b"\xde\xad\xbe\xef", b"\x00\x54\x00\x01\x00\x0c"])
def test_bytes_after_a_reply_fail_the_next_request(sqli_server: SqliServer,
                                                   extra: bytes) -> None:
    """Bytes that arrive after the client has taken its reply (even a well-formed reply)
    are never read as the answer to the next request."""
    conn = connect(sqli_server)
    sqli_server.script("SQ_TXSTATE", fault=Garbage(extra, pause=0.05))
    assert conn.transaction_in_progress is False
    time.sleep(0.2)
    sent = len(sqli_server.requests)
    with pytest.raises(nivradb.OperationalError) as info:
        conn.ping()
    assert info.value.code == "ERR_INVALID_REPLY"
    assert len(sqli_server.requests) == sent
    conn.close()  # the session is over already: nothing to do, nothing raised
    assert sqli_server.wait_idle()


def test_server_gone_while_idle(sqli_server: SqliServer) -> None:
    conn = connect(sqli_server)
    sqli_server.script("SQ_TXSTATE", fault=Close(6))  # the whole answer, then a close
    conn.ping()
    assert sqli_server.wait_idle()
    with pytest.raises(nivradb.OperationalError) as info:
        conn.commit()
    assert info.value.code == "ERR_CONNECTION_CLOSED"
    with pytest.raises(nivradb.InterfaceError):
        conn.ping()


# ---- Two threads, one connection ----

ROUNDS = 60


def test_threads_sharing_a_connection_take_turns(server: SqliServer) -> None:
    """Three threads share one connection: queries with their fetches, commits and pings.
    While one thread's exchange runs (its answers come slowly, in pieces), the others'
    requests wait: the server never finds a request arriving before it has answered the
    last one, and every thread gets its own answers."""
    conn = connect(server)
    served = server.connections[0]
    overlaps = []

    def answer(requests: list, state: Any) -> Any:
        overlaps.append(bytes(served.pending))
        return served.session.answer(requests, state)

    server.script(None, answer, fault=Split(1, 3, pause=0.0005), times=None)
    failures: list[BaseException] = []

    def querying() -> None:
        for _ in range(ROUNDS):
            with conn.cursor() as cursor:
                cursor.execute(QUERY)
                assert cursor.fetchall() == ROWS

    def committing() -> None:
        for _ in range(ROUNDS):
            conn.commit()

    def pinging() -> None:
        for _ in range(ROUNDS):
            conn.ping()

    def guarded(body: Callable[[], None]) -> Callable[[], None]:
        def run() -> None:
            try:
                body()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                failures.append(e)
        return run

    threads = [threading.Thread(target=guarded(body))
               for body in (querying, committing, pinging)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not failures, failures
    conn.close()
    names = [[name for name, _ in request] for request in server.requests]
    assert names.count(["SQ_TXSTATE", "SQ_EOT"]) == ROUNDS
    assert names.count(["SQ_COMMIT", "SQ_EOT"]) == ROUNDS
    assert sum(request[0] == "SQ_PREPARE" for request in names) == ROUNDS
    assert server.errors == []
    assert len(overlaps) == len(names) - 2 and set(overlaps) == {b""}  # all after connect


def test_close_while_another_thread_runs(sqli_server: SqliServer) -> None:
    """A thread that keeps pinging while another closes the connection ends with an
    interface error, never with a crash or a read of a closed socket."""
    conn = connect(sqli_server)
    impl = conn._impl
    errors: list[BaseException] = []
    pings = [0]

    def pinging() -> None:
        try:
            while True:
                impl.ping()
                pings[0] += 1
        except BaseException as e:  # noqa: BLE001 - inspected by the test
            errors.append(e)

    thread = threading.Thread(target=pinging)
    thread.start()
    while pings[0] < 20:
        time.sleep(0.001)
    impl.close()
    thread.join(10)
    assert not thread.is_alive()
    # Refused before the request (the session is over), or once it had its turn (the
    # socket is gone): either way nothing was sent after the close.
    assert len(errors) == 1, errors
    assert getattr(errors[0], "code", None) in ("ERR_NOT_CONNECTED", "ERR_CONNECTION_CLOSED")
    conn._impl = None
    assert sqli_server.wait_idle()
