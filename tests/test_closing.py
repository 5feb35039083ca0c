"""Ending a session whose server is gone, slow or never answers: a close waits for the
goodbye a bounded time, a cursor's destructor waits for nothing, a close from another
thread cuts the exchange that waits, and neither a close nor a destructor says a word
about a session that is over, whether the collector or the interpreter's exit drops the
objects."""

from __future__ import annotations

import gc
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest
from session_support import QUERY, UPDATE, query_server
from sqliserver.faults import Held, Stall
from sqliserver.fixtures import ServerStarter
from sqliserver.server import SqliServer

import nivradb
from nivradb import _testing as t

USER, PASSWORD = "alice", "s3cret-pw"
# How long a close waits for a server that never answers when READ_TIMEOUT is not set, as
# the README states it.
GRACE_SECONDS = 2.0
# A wait that is bounded ends within this many times its bound, also on a loaded machine
# under the sanitizers; one that is not bounded never ends.
LOADED_FACTOR = 5


@pytest.fixture
def server(start_server: ServerStarter, request: pytest.FixtureRequest) -> SqliServer:
    """The test server; a TLS one for a test marked with the parameter tls=True."""
    return query_server(start_server, request, rows=6, rows_per_reply=2)


def open_session(server: SqliServer, **pairs: object) -> tuple[nivradb.Connection, nivradb.Cursor]:
    """A connection inside a transaction, with a cursor whose rows are not all fetched: its
    close has a rollback to send, and the cursor's a close and a release."""
    conn = nivradb.connect(server.dsn(**pairs), USER, PASSWORD)
    cursor = conn.cursor()
    cursor.execute(UPDATE, (1,))
    cursor.execute(QUERY)
    cursor.fetchone()
    return conn, cursor


def names(server: SqliServer) -> list[list[str]]:
    return [[name for name, _ in request] for request in server.requests]


@pytest.mark.parametrize(
    ("server", "how", "pairs", "allowed"),
    [
        (False, "close", {}, LOADED_FACTOR * GRACE_SECONDS),
        # READ_TIMEOUT, many times shorter than the grace, bounds the wait in its place.
        (False, "close", {"READ_TIMEOUT": 0.2}, GRACE_SECONDS),
        # A TLS socket is waited on through its own methods.
        (True, "close", {"PROTOCOL": "onsocssl"}, LOADED_FACTOR * GRACE_SECONDS),
        # The cursor's destructor sends nothing; the connection's waits for its goodbye.
        (False, "collected", {}, LOADED_FACTOR * GRACE_SECONDS),
    ],
    ids=["close-grace", "close-read-timeout", "tls-close-grace", "collected"],
    indirect=["server"],
)
def test_closing_waits_for_a_silent_server_a_bounded_time(
    server: SqliServer, how: str, pairs: dict, allowed: float
) -> None:
    conn, cursor = open_session(server, **pairs)
    impl = conn._impl
    server.script(None, fault=Stall(), times=None)  # every request from here on goes unanswered
    sent = len(server.requests)
    started = time.monotonic()
    if how == "close":
        conn.close()  # raises nothing: the session is over either way
    else:
        del conn, cursor
        gc.collect()
    assert time.monotonic() - started < allowed
    # The goodbye was begun, then given up: the session is over.
    assert names(server)[sent][0] == "SQ_ROLLBACK"
    after = t.connection_state(impl)
    assert after["protocol"] is None and after["server_connected"] is False


@pytest.mark.parametrize(
    ("server", "pairs", "timeout"),
    [
        (False, {}, None),
        # A TLS socket's time-out is cut for each call of the bounded close; the session's
        # READ_TIMEOUT is what stays.
        (True, {"PROTOCOL": "onsocssl", "READ_TIMEOUT": 5}, 5.0),
    ],
    ids=["plain", "tls-read-timeout"],
    indirect=["server"],
)
def test_closing_on_a_server_that_answers_is_not_cut_short(
    server: SqliServer, pairs: dict, timeout: float | None
) -> None:
    # A server that answers within the bound is waited for: the goodbye is whole, and the
    # socket's own waits stay as they were for the session.
    conn, cursor = open_session(server, **pairs)
    sock = t.connection_state(conn._impl)["socket"]
    del cursor
    gc.collect()
    conn.ping()
    # The collected cursor's close and release went ahead of the next request.
    assert [n[1] for n in names(server)[-3:-1]] == ["SQ_CLOSE", "SQ_RELEASE"]
    assert sock.gettimeout() == timeout
    conn.close()
    assert names(server)[-2:] == [["SQ_ROLLBACK", "SQ_EOT"], ["SQ_EXIT"]]


# The child opens two sessions, each in a transaction and with a cursor left open, then
# waits for the parent to end the server. It drops one pair to the collector and leaves
# the other to the interpreter's exit.
CHILD = f"""
import gc, sys
import nivradb

def opened():
    conn = nivradb.connect(sys.argv[1], sys.argv[2], sys.argv[3])
    cursor = conn.cursor()
    cursor.execute({UPDATE!r}, (1,))
    cursor.execute({QUERY!r})
    cursor.fetchone()
    return conn, cursor

dropped = opened()
kept = opened()
print("ready", flush=True)
sys.stdin.readline()
del dropped
gc.collect()
print("dropped", flush=True)
"""


@pytest.mark.parametrize(
    ("ending", "allowed"),
    [
        ("killed", LOADED_FACTOR * GRACE_SECONDS),  # the child starts, runs and exits
        # Each connection waits once for its goodbye (the dropped one when collected, the
        # kept one at the exit); the cursors wait for nothing.
        ("silent", LOADED_FACTOR * 2 * GRACE_SECONDS),
    ],
)
def test_objects_of_a_session_whose_server_is_gone_go_without_a_word(
    server: SqliServer, ending: str, allowed: float
) -> None:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, server.dsn(), USER, PASSWORD],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert child.stdout is not None and child.stdout.readline() == "ready\n"
        if ending == "killed":
            server.stop()
        else:
            server.script(None, fault=Stall(), times=None)
        started = time.monotonic()
        out, err = child.communicate("\n", timeout=60)
    finally:
        child.kill()
        child.wait()
    assert time.monotonic() - started < allowed
    assert (child.returncode, out, err) == (0, "dropped\n", "")


# ---- A cursor's destructor waits for nothing ----


def requested(token: str) -> Callable[[list[Any]], bool]:
    """Matches a request list that holds `token`."""
    return lambda request: any(name == token for name, _ in request)


def test_a_collected_cursor_waits_for_nothing_and_its_close_goes_ahead(
    server: SqliServer,
) -> None:
    # No READ_TIMEOUT, a transaction open, a server that holds its answer to the cursor's
    # close until the test lets it go: dropping the cursor neither sends the close (so it
    # cannot wait for its answer) nor ends the session, and the next request waits for
    # that answer after its close went ahead of it.
    conn, cursor = open_session(server)
    held = Held()
    server.script(requested("SQ_CLOSE"), fault=held)
    sent = len(server.requests)
    dropped = [cursor]
    del cursor

    def drop() -> None:
        dropped.clear()
        gc.collect()

    dropping = threading.Thread(target=drop)
    dropping.start()
    try:
        dropping.join(60)
        assert not dropping.is_alive() and not held.reached.is_set()
        assert len(server.requests) == sent
        committing = threading.Thread(target=conn.commit)  # the transaction is whole
        committing.start()
        assert held.reached.wait(60), "the deferred close was never sent"
        # The commit waits for the close's answer: it has not gone out yet.
        assert committing.is_alive() and not any(
            requested("SQ_COMMIT")(r) for r in server.requests[sent:])
    finally:
        held.release.set()
        dropping.join()
    committing.join()
    assert names(server)[sent:] == [
        ["SQ_ID", "SQ_CLOSE", "SQ_EOT"],
        ["SQ_ID", "SQ_RELEASE", "SQ_EOT"],
        ["SQ_COMMIT", "SQ_EOT"],
    ]
    assert t.connection_state(conn._impl)["server_connected"] is True
    conn.close()


# ---- A close from another thread (a watchdog) ends a stalled call ----


@dataclass(frozen=True)
class Stalled:
    prepare: Callable[[nivradb.Connection], Any]
    run: Callable[[nivradb.Connection, Any], object]
    token: str  # a token of the request whose answer never comes


def executed(conn: nivradb.Connection, sql: str, *params: object) -> nivradb.Cursor:
    cursor = conn.cursor()
    cursor.execute(sql, *params)
    return cursor


def written_lob(conn: nivradb.Connection) -> nivradb.LOB:
    made = conn.createlob(nivradb.DB_TYPE_BLOB)
    made.write(bytes(100))
    return made


def updated_many(conn: nivradb.Connection, _: object) -> None:
    conn.cursor().executemany(UPDATE, [(i,) for i in range(2000)])


STALLED = {
    "fetch": Stalled(lambda conn: executed(conn, QUERY), lambda conn, cur: cur.fetchall(),
                     "SQ_NFETCH"),
    "commit": Stalled(lambda conn: executed(conn, UPDATE, (1,)), lambda conn, _: conn.commit(),
                      "SQ_COMMIT"),
    "large-object read": Stalled(written_lob, lambda conn, made: made.read(), "SQ_LODATA"),
    "NEW-BATCH": Stalled(lambda conn: None, updated_many, "SQ_NEWBATCH"),
}  # fmt: skip


@pytest.mark.parametrize("server", [False, True], ids=["plain", "tls"], indirect=True)
@pytest.mark.parametrize("operation", STALLED)
def test_a_close_from_another_thread_ends_a_stalled_call(
    server: SqliServer, operation: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    reported: list[object] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))
    tls = server.ssl_context is not None
    conn = nivradb.connect(server.dsn(**({"PROTOCOL": "onsocssl"} if tls else {})), USER, PASSWORD)
    stalled = STALLED[operation]
    made = stalled.prepare(conn)
    server.script(requested(stalled.token), fault=Stall())
    sent = len(server.requests)
    outcome: list[BaseException | None] = []

    def call() -> None:
        try:
            stalled.run(conn, made)
        except BaseException as e:  # noqa: BLE001 - the test looks at what it was
            outcome.append(e)
        else:
            outcome.append(None)

    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    waited = time.monotonic() + 5
    while not any(requested(stalled.token)(r) for r in server.requests[sent:]):
        assert time.monotonic() < waited, "the call never reached the server"
        time.sleep(0.01)
    started = time.monotonic()
    conn.close()
    assert time.monotonic() - started < GRACE_SECONDS
    worker.join(5)
    assert not worker.is_alive()
    assert isinstance(outcome[0], nivradb.Error), outcome
    with pytest.raises(nivradb.InterfaceError):
        conn.ping()
    made = None  # the large object, whose destructor must not report anything either
    gc.collect()
    assert reported == []
