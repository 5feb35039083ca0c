"""Running each end-to-end operation many times does not grow the number of live objects,
the memory Python has allocated, or the process's resident memory: a reference or a
buffer kept per call would show in one of them.

Slow: selected with `pytest -m leaks` (left out otherwise)."""

from __future__ import annotations

import gc
import os
import threading
import tracemalloc
from collections import Counter
from collections.abc import Callable

import pytest
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.faults import Close
from sqliserver.fixtures import ServerStarter
from sqliserver.lobs import CatalogueLobSession, LobStore
from sqliserver.rows import INTEGER, Column
from sqliserver.scripted import EOT
from sqliserver.scripted import server_error as server_error_token
from sqliserver.server import SqliServer

import nivradb
from nivradb import _testing

pytestmark = pytest.mark.leaks


@pytest.fixture(autouse=True, scope="module")
def leak_report() -> None:
    """nanobind reports the driver's objects still alive when the interpreter ends."""
    _testing.set_leak_report(True)


USER, PASSWORD = "alice", "s3cret-pw"
QUERY = "select n from t"
ROWS = [(i,) for i in range(20)]
STORE = LobStore()  # the test server's large objects
WARMUP, ROUNDS = 100, 300
# Large-object transfers take tens of milliseconds each here: fewer of them.
LOB_ROUNDS = 80
# What the whole run may grow by. Objects: a reference kept per call shows as ROUNDS more;
# the slack is for objects made once and for the test server's last finished threads.
# Python memory: the interpreter's free lists keep some blocks allocated, a few kilobytes
# per hundred calls. Resident memory moves by whole pages and arenas, the test server's
# included: it catches only a large native leak.
OBJECTS_SLACK = 60
TRACED_SLACK = 64 << 10
RESIDENT_SLACK = 8 << 20


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def ended(server: SqliServer, conn: nivradb.Connection) -> None:
    """Waits until the server has seen every connection but `conn` (the first) end."""
    for other in server.connections[1:]:
        assert other.ended.wait(5)


def forget(server: SqliServer) -> None:
    """Drops what the test server records, so that only the client's memory is measured."""
    STORE.calls.clear()
    with server._lock:
        for records in (server.requests, server.request_bytes, server.replies, server.logins):
            records.clear()
        server.connections[:] = [c for c in server.connections if not c.ended.is_set()]
        for conn in server.connections:
            conn.requests.clear()


def client_growth(before: tracemalloc.Snapshot, after: tracemalloc.Snapshot) -> int:
    """Bytes the client has allocated between the snapshots and still holds: what the
    test server's threads hold (a receive in progress) and tracemalloc's own are left out."""
    ignore = [tracemalloc.Filter(False, "*/sqliserver/*"),
              tracemalloc.Filter(False, threading.__file__),
              tracemalloc.Filter(False, tracemalloc.__file__)]
    after, before = after.filter_traces(ignore), before.filter_traces(ignore)
    return sum(stat.size_diff for stat in after.compare_to(before, "filename"))


Step = Callable[[], None]


def connect(server: SqliServer, **pairs: object) -> nivradb.Connection:
    return nivradb.connect(server.dsn(READ_TIMEOUT=2, **pairs), USER, PASSWORD)


def make_step(name: str, server: SqliServer, conn: nivradb.Connection) -> Step:
    """The operation called `name`; scripts what it needs on the server, for good, so that
    the server's rules do not grow either."""

    def connect_and_close() -> None:
        connect(server, DATABASE="stores").close()

    def context_manager() -> None:
        with connect(server) as other:
            other.ping()

    def server_error() -> None:
        with pytest.raises(nivradb.DatabaseError):
            connect(server, DATABASE="nosuch")

    def broken_session() -> None:
        other = connect(server)
        with pytest.raises(nivradb.OperationalError):
            other.ping()
        other.close()  # the session is over already: nothing to do, nothing raised

    if name == "server error":
        server.script("SQ_DBOPEN", [server_error_token(-329, b"nosuch"), EOT], times=None)
    elif name == "broken session":
        server.script("SQ_TXSTATE", fault=Close(1), times=None)
    def query() -> None:
        with conn.cursor() as cursor:
            cursor.execute(QUERY)
            assert cursor.fetchall() == ROWS

    lob = conn.createlob(nivradb.DB_TYPE_CLOB)

    def large_object() -> None:
        lob.write("grüße" * 50)
        assert lob.read(1, 6) == "grüß"

    return {
        "query": query,
        "large object": large_object,
        "connect and close": connect_and_close,
        "context manager": context_manager,
        "commit": conn.commit,
        "rollback": conn.rollback,
        "ping": conn.ping,
        "transaction state": lambda: conn.transaction_in_progress,
        "server error": server_error,
        "broken session": broken_session,
    }[name]


STEP_NAMES = ["connect and close", "context manager", "commit", "rollback", "ping",
              "transaction state", "query", "large object", "server error", "broken session"]


def settle(server: SqliServer, conn: nivradb.Connection) -> None:
    ended(server, conn)
    forget(server)
    gc.collect()


@pytest.fixture
def server(start_server: ServerStarter) -> SqliServer:
    """A server that runs the query and keeps large objects besides the session."""
    catalogue = Catalogue({QUERY: Statement(columns=[Column("n", INTEGER, 4)], rows=ROWS)})
    STORE.objects.clear()
    return start_server(lambda: CatalogueLobSession(catalogue, STORE))


@pytest.mark.parametrize("name", STEP_NAMES)
def test_operation_keeps_nothing(server: SqliServer, name: str) -> None:
    conn = connect(server)
    step = make_step(name, server, conn)
    rounds = LOB_ROUNDS if name == "large object" else ROUNDS
    for _ in range(WARMUP if rounds == ROUNDS else rounds // 4):  # caches and free lists fill up
        step()
    settle(server, conn)
    # Live objects, with nothing of the measurement made in between, and resident memory.
    objects, resident = {id(obj) for obj in gc.get_objects()}, resident_bytes()
    for _ in range(rounds):
        step()
    settle(server, conn)
    resident_growth = resident_bytes() - resident
    new_objects = [obj for obj in gc.get_objects() if id(obj) not in objects]
    kinds = Counter(type(obj).__name__ for obj in new_objects).most_common(5)
    del objects
    # Python memory, allocations made by the test server's threads left out.
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        for _ in range(rounds):
            step()
        settle(server, conn)
        traced_growth = client_growth(before, tracemalloc.take_snapshot())
    finally:
        tracemalloc.stop()
    conn.close()
    assert len(new_objects) < OBJECTS_SLACK, f"{len(new_objects)} more live objects: {kinds}"
    assert traced_growth < TRACED_SLACK, f"{traced_growth} more bytes allocated"
    assert resident_growth < RESIDENT_SLACK, f"{resident_growth} more resident bytes"
