"""Whole replies through a connection: `nivradb.connect` to the test server, which plays
the fuzzed bytes as its answer to one request and then closes the connection. The first
input byte chooses the request (the login, a request of the connect, or an operation of
the open connection); the second is where the answer is cut in two (0: whole); the rest
is the answer.

Whatever the answer, the operation works or raises a DB-API error, and the connection
ends closed: no socket is left open and nothing hangs."""

from __future__ import annotations

import atexit
import socket
import threading
import time
from collections.abc import Callable
from decimal import Decimal
from typing import Any

import harness
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.faults import PIECE_PAUSE, Fault, send_all
from sqliserver.lobs import CatalogueLobSession, LobStore
from sqliserver.login import encode_login_answer
from sqliserver.rows import DECIMAL, INTEGER, VARCHAR, Column
from sqliserver.scripted import EOT, server_error, xactstat
from sqliserver.server import Matcher, Rule, SqliServer
from sqliserver.session import LoginAnswer
from sqliserver.tokens import REPLY, encode_all

import nivradb
from nivradb import _testing as t

# Error: the reply was refused cleanly. Whatever the bytes, the package raises nothing but
# its own errors (an interrupt aside), and the connection ends closed, which one_input checks.
REFUSALS = (nivradb.Error,)
TIMEOUT = 2.0  # never reached: the server closes the connection after its answer
SL_TYPE_REDIRECT = 13


class PlayAndClose(Fault):
    """The answer, whole or cut in two, then the connection's end: a client that waits
    for more learns at once that nothing more comes."""

    def __init__(self, cut: int) -> None:
        self.cut = cut

    def send(self, sock: socket.socket, data: bytes, stopping: threading.Event) -> bool:
        if 0 < self.cut < len(data):
            send_all(sock, data[: self.cut], stopping)
            time.sleep(PIECE_PAUSE / 10)
            data = data[self.cut :]
        send_all(sock, data, stopping)
        return False


QUERY = "select n, s, d from t"
# Values of a number, a text and a packed decimal column, so that edits of the rows reach
# the decoders of all three kinds.
COLUMNS = [Column("n", INTEGER, 4), Column("s", VARCHAR, 20), Column("d", DECIMAL, 0x0502)]
ROWS = [(i, f"row {i}", Decimal(i) / 4 - 1) for i in range(3)]
LOB_WRITES = (2, 3)  # the operations of large-object writes; reads have others


def query(conn: nivradb.Connection) -> Any:
    with conn.cursor() as cursor:
        cursor.execute(QUERY)
        return cursor.fetchall()


def large_object(conn: nivradb.Connection) -> Any:
    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    lob.write(b"0123456789")
    return lob.read()


def starts(*names: str) -> Matcher:
    return lambda requests: [name for name, _ in requests[: len(names)]] == list(names)


def lob_transfer(write: bool) -> Matcher:
    return lambda requests: (requests[0][0] == "SQ_LODATA"
                             and (requests[0][1].get("optype") in LOB_WRITES) == write)


# (request the answer is played to, the operation on the open connection or None when
# the connect itself meets the answer)
Operation = Callable[[nivradb.Connection], Any]
REQUESTS: list[tuple[Matcher, Operation | None]] = [
    ("login", None),
    ("SQ_PROTOCOLS", None),
    ("SQ_INFO", None),
    ("SQ_DBOPEN", None),
    ("SQ_COMMIT", lambda conn: conn.commit()),
    ("SQ_ROLLBACK", lambda conn: conn.rollback()),
    ("SQ_TXSTATE", lambda conn: conn.ping()),
    ("SQ_TXSTATE", lambda conn: conn.transaction_in_progress),
    ("SQ_EXIT", lambda conn: conn.close()),
    ("SQ_PREPARE", query),
    (starts("SQ_ID", "SQ_CURNAME", "SQ_OPEN"), query),
    (starts("SQ_ID", "SQ_NFETCH"), query),
    ("SQ_GETROUTINE", large_object),
    (lob_transfer(write=True), large_object),
    (lob_transfer(write=False), large_object),
]

_server: SqliServer | None = None


def server() -> SqliServer:
    global _server
    if _server is None:
        catalogue = Catalogue({QUERY: Statement(columns=COLUMNS, rows=ROWS)})
        store = LobStore()
        _server = SqliServer(lambda: CatalogueLobSession(catalogue, store)).start()
        atexit.register(_server.stop)
    return _server


def forget(srv: SqliServer) -> None:
    """Drops the server's records and spent rules: a long run keeps no memory."""
    with srv._lock:
        for records in (srv.requests, srv.request_bytes, srv.replies, srv.logins):
            records.clear()
        srv.connections[:] = [c for c in srv.connections if not c.ended.is_set()]
        srv.rules[:] = [rule for rule in srv.rules if rule.times != 0]


def one_input(data: bytes) -> None:
    if len(data) < 2:
        return
    request, operation = REQUESTS[data[0] % len(REQUESTS)]
    answer: Any = data[2:]
    if request == "login":
        if len(answer) > 2 and answer[2] == SL_TYPE_REDIRECT:
            return  # a redirect would send the client to whatever host the bytes name
        answer = LoginAnswer.raw(answer)
    srv = server()
    forget(srv)
    srv.rules.clear()
    srv.script(request, answer, fault=PlayAndClose(data[1]))
    dsn = srv.dsn(READ_TIMEOUT=TIMEOUT, CONNECT_TIMEOUT=TIMEOUT, DATABASE="stores")
    conn = None
    try:
        conn = nivradb.connect(dsn, "fuzz", "pw")
        if operation is not None:
            operation(conn)
    finally:
        if conn is not None:
            impl = conn._impl
            conn._impl = None
            if impl is not None:
                try:
                    impl.close()
                except nivradb.Error:
                    pass  # the session was broken, or its close was answered badly
                state = t.connection_state(impl)
                assert state["protocol"] is None and not state["server_connected"], state


def seeds() -> list[bytes]:
    def reply(*tokens: tuple[str, dict]) -> bytes:
        return encode_all(list(tokens), REPLY)

    features = bytes.fromhex("fffc7ffc3c8caa9715")
    error = server_error(-201, b"a syntax error")
    answers = {
        "login": [encode_login_answer(LoginAnswer.accept()),
                  encode_login_answer(LoginAnswer.reject()),
                  encode_login_answer(LoginAnswer.raw(bytes.fromhex("002e023d0000")
                                                      + bytes(range(40))))],
        "SQ_PROTOCOLS": [reply(("SQ_PROTOCOLS", {"protocols": features}), EOT)],
        "SQ_INFO": [reply(EOT), reply(error, EOT)],
        "SQ_DBOPEN": [reply(EOT), reply(server_error(-329, b"stores"), EOT)],
        "SQ_COMMIT": [reply(xactstat(2, 0, 1), EOT), reply(error, EOT)],
        "SQ_ROLLBACK": [reply(xactstat(3, 0, 1), EOT)],
        "SQ_TXSTATE": [reply(("SQ_TXSTATE", {"tx_state": 1}), EOT),
                       reply(("SQ_TXSTATE", {"tx_state": 0}), error, EOT)],
        "SQ_EXIT": [reply(("SQ_EXIT", {}))],
    }
    out = []
    for index, (request, operation) in enumerate(REQUESTS):
        if isinstance(request, str) and request in answers:
            played = answers[request]
        else:
            played = recorded_answers(request, operation)
        for answer in played:
            out += [bytes([index, cut]) + answer for cut in (0, 1, 3)]
    return out


def recorded_answers(request: Matcher, operation: Operation | None) -> list[bytes]:
    """The first two of the server's own answers to the requests `request` matches, as
    the operation meets them."""
    srv = server()
    forget(srv)
    srv.rules.clear()
    conn = nivradb.connect(srv.dsn(DATABASE="stores"), "fuzz", "pw")
    assert operation is not None
    operation(conn)
    conn.close()
    srv.wait_idle()
    wanted = Rule(request)
    # The first answer is the login's; each request list has one after it.
    pairs = zip(srv.requests, srv.replies[1:], strict=True)
    return [reply for requests, reply in pairs if wanted.matches("request", requests)][:2]


SEEDS = seeds()
harness.main(__name__)
