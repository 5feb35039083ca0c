"""The exchange loop: request bytes, reading a whole reply whatever its cuts, the request
lock, tracing, and the rules that end a session whose byte stream can no longer be
trusted."""

from __future__ import annotations

import struct
import sys
import threading
import time
from typing import Any

import pytest
from exchange_support import (
    EOT,
    EXIT,
    Peer,
    is_broken,
    reply,
    run,
    send,
    send_and_close,
    session,
    tok,
    trace_recorder,
)
from fake_socket import FakeSocket

from nivradb import _testing as t
from nivradb import driver
from nivradb import exceptions as exc

INFO_REQUEST = (
    bytes.fromhex("0051 0006 0026 000c 0004")
    + b"\x00\x06DBTEMP"
    + b"\x00\x04/tmp"
    + b"\x00\x0bSUBQCACHESZ\x00"
    + b"\x00\x0210"
    + b"\x00\x00\x00\x00"
    + b"\x00\x0c"
)

REQUESTS = [
    # request class, database name, client locale, request bytes
    ("ProtocolMessage", None, "utf-8",
     b"\x00\x7e\x00\x09" + bytes.fromhex("fffc7ffc3c8caa9715") + b"\x00\x00\x0c"),
    ("InfoMessage", None, "utf-8", INFO_REQUEST),
    ("OpenDBMessage", "stores", "utf-8", b"\x00\x24\x00\x06stores\x00\x00\x00\x0c"),
    ("OpenDBMessage", "sales", "utf-8", b"\x00\x24\x00\x05sales\x00\x00\x00\x00\x0c"),
    ("OpenDBMessage", "bäck", "latin-1", b"\x00\x24\x00\x04b\xe4ck\x00\x00\x00\x0c"),
    ("OpenDBMessage", "bäck", "utf-8", b"\x00\x24\x00\x05b\xc3\xa4ck\x00\x00\x00\x00\x0c"),
    ("BeginMessage", None, "utf-8", bytes.fromhex("0023 000c")),
    ("CommitMessage", None, "utf-8", bytes.fromhex("0013 000c")),
    ("RollbackMessage", None, "utf-8", bytes.fromhex("0014 0000 000c")),
    ("PingMessage", None, "utf-8", bytes.fromhex("0054 000c")),
    ("TxStateMessage", None, "utf-8", bytes.fromhex("0054 000c")),
    ("EotMessage", None, "utf-8", bytes.fromhex("000c")),
]  # fmt: skip


@pytest.mark.parametrize("cls_name, dbname, locale, wire", REQUESTS)
def test_request_bytes(cls_name: str, dbname: str | None, locale: str, wire: bytes) -> None:
    conn, sock = session([EOT], dbname=dbname)
    conn.client_locale = locale
    run(conn, getattr(driver, cls_name))
    assert bytes(sock.sent) == wire
    assert sock.send_sizes == [len(wire)]  # one packet


def test_close_connection_sends_exit_alone_and_the_exit_reply_ends_the_session() -> None:
    conn, sock = session([EXIT])
    run(conn, driver.CloseConnectionMessage)
    assert bytes(sock.sent) == b"\x00\x38"
    assert t.connection_state(conn)["server_connected"] is False
    with pytest.raises(exc.InterfaceError) as info:
        t.create_message(conn, driver.CommitMessage)
    assert info.value.code == "ERR_NOT_CONNECTED"


def commit_reply() -> bytes:
    return reply(
        tok("SQ_XACTSTAT", event=2, new_level=0, old_level=1),
        tok("SQ_DONE", warning_code=0, rows=2, row_id=0, serial_id=5),
        tok("SQ_ERR", code=-201, isam_code=-111, offset=7, error_info=b"xyz"),
        tok("SQ_COST", cost_1=1, cost_2=2),
    )


def outcome(chunks: list[bytes]) -> tuple[object, ...]:
    conn, sock = session(chunks, in_transaction=1)
    msg = t.create_message(conn, driver.CommitMessage)
    with pytest.raises(exc.DatabaseError) as info:
        t.exchange(conn, msg)
    state = t.connection_state(conn)
    return (info.value.message, info.value.offset, msg.rowcount, msg.rowid,
            state["in_transaction"], state["server_connected"], sock.chunks)  # fmt: skip


def test_a_reply_cut_at_any_byte_gives_the_same_result() -> None:
    data = commit_reply()
    whole = outcome([data])
    assert whole[2:] == (2, 5, 0, True, [])
    for cut in range(1, len(data)):
        assert outcome([data[:cut], data[cut:]]) == whole, cut
    # And one byte per receive.
    assert outcome([data[i : i + 1] for i in range(len(data))]) == whole


def test_replies_are_traced_once_each(monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = trace_recorder()
    monkeypatch.setattr(driver, "sqli_trace", recorder)
    conn, _ = session([reply(tok("SQ_TXSTATE", tx_state=1))])
    run(conn, driver.TxStateMessage)
    assert recorder.sent == [["SQ_TXSTATE", "SQ_EOT"]]
    assert recorder.received == [["SQ_TXSTATE", "SQ_EOT"]]
    recorder.disabled = True
    conn, _ = session([EOT])
    run(conn, driver.PingMessage)
    assert len(recorder.received) == 1


@pytest.mark.parametrize("error", [ValueError, LookupError, RuntimeError])
def test_a_trace_that_fails_on_a_reply_ends_nothing(
    monkeypatch: pytest.MonkeyPatch, error: type[Exception]
) -> None:
    # A filter or handler of the trace's logger, or a token's text form, that raises is
    # application logging failing: reported as unraisable, never a malformed reply.
    recorder = trace_recorder()

    def failing(sqlis: list[Any]) -> None:
        raise error("a trace filter fails")

    recorder.recv = failing
    monkeypatch.setattr(driver, "sqli_trace", recorder)
    seen: list[type[BaseException]] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    conn, _ = session([reply(tok("SQ_TXSTATE", tx_state=1)), EOT])
    assert run(conn, driver.TxStateMessage).data == 1
    assert seen == [error]
    run(conn, driver.PingMessage)  # the session goes on
    assert not is_broken(conn)



@pytest.mark.parametrize("method", ["send", "send_data", "recv_data"])
def test_a_trace_that_fails_on_a_request_or_a_packet_ends_nothing(
    monkeypatch: pytest.MonkeyPatch, method: str
) -> None:
    # The same for the records of requests and the dumps of packets (PACKETDEBUG): the
    # request goes out, its reply is read, and the session goes on.
    recorder = trace_recorder()

    def failing(_: Any) -> None:
        raise ValueError("a trace filter fails")

    setattr(recorder, method, failing)
    monkeypatch.setattr(driver, "sqli_trace", recorder)
    monkeypatch.setenv("PACKETDEBUG", "1")
    seen: list[type[BaseException]] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    conn, _ = session([reply(tok("SQ_TXSTATE", tx_state=1)), EOT, EOT])
    assert run(conn, driver.TxStateMessage).data == 1
    run(conn, driver.PingMessage)  # its request is the first packet dumped (not the login's)
    assert seen and set(seen) == {ValueError}
    run(conn, driver.PingMessage)
    assert not is_broken(conn)

# ---- Broken sessions ----

UNKNOWN = struct.pack(">H", 0x7777)
XACT = tok("SQ_XACTSTAT", event=1, new_level=1, old_level=0)

BROKEN_REPLIES = [
    # chunks the peer delivers, exception class, error code
    ([XACT + UNKNOWN + EOT], exc.InternalError, "ERR_UNKNOWN_MESSAGE_TYPE"),
    # A token only clients send (SQ_COMMAND), which has no reply form.
    ([XACT + struct.pack(">H", 1) + EOT], exc.OperationalError, "ERR_INVALID_REPLY"),
    # Bytes after the end of the reply: the stream is out of step, whatever they are.
    ([reply(XACT) + UNKNOWN], exc.OperationalError, "ERR_INVALID_REPLY"),
    ([reply(XACT) + EOT], exc.OperationalError, "ERR_INVALID_REPLY"),
    ([XACT], exc.OperationalError, "ERR_CONNECTION_CLOSED"),  # peer closes mid-reply
    ([XACT[:3]], exc.OperationalError, "ERR_CONNECTION_CLOSED"),  # ... mid-token
    ([], exc.OperationalError, "ERR_CONNECTION_CLOSED"),  # ... before answering
    # An error token whose text the peer never finishes.
    ([b"\x00\x0d\xff\x37\x00\x00\x00\x00\x00\x00\x00\x40ab"], exc.OperationalError,
     "ERR_CONNECTION_CLOSED"),
]  # fmt: skip


@pytest.mark.parametrize("chunks, error, code", BROKEN_REPLIES)
def test_a_reply_that_cannot_be_read_ends_the_session(
    chunks: list[bytes], error: type, code: str
) -> None:
    conn, sock = session([*chunks])
    with pytest.raises(error) as info:
        run(conn, driver.BeginMessage)
    assert info.value.code == code
    assert sock.closed and is_broken(conn)
    assert t.connection_state(conn)["in_transaction"] == 0  # the reply was not handled
    with pytest.raises(exc.InterfaceError) as later:
        t.create_message(conn, driver.CommitMessage)
    assert later.value.code == "ERR_NOT_CONNECTED"


def test_unknown_code_is_named() -> None:
    conn, _ = session([UNKNOWN])
    with pytest.raises(exc.InternalError) as info:
        run(conn, driver.PingMessage)
    assert info.value.details == {"msg_type": 0x7777}


def test_a_request_made_before_the_break_sends_nothing_afterwards() -> None:
    conn, sock = session([UNKNOWN])
    pending = t.create_message(conn, driver.CommitMessage)
    with pytest.raises(exc.InternalError):
        run(conn, driver.PingMessage)
    sent = bytes(sock.sent)
    with pytest.raises(exc.OperationalError) as info:
        t.exchange(conn, pending)
    assert info.value.code == "ERR_CONNECTION_CLOSED"
    assert bytes(sock.sent) == sent


def test_a_failed_send_ends_the_session() -> None:
    class RefusingSocket(FakeSocket):
        def send(self, data: memoryview) -> int:
            raise BrokenPipeError(32, "Broken pipe")

    conn = session([])[0]
    sock = RefusingSocket([EOT])
    t.attach_socket(conn, sock)
    with pytest.raises(exc.OperationalError) as info:
        run(conn, driver.CommitMessage)
    assert info.value.code == "ERR_CONNECTION_CLOSED"
    assert sock.closed and is_broken(conn)


def test_a_request_that_fails_before_sending_keeps_the_session() -> None:
    conn, sock = session([reply(XACT)], dbname="bäck")
    conn.client_locale = "ascii"
    with pytest.raises(UnicodeEncodeError):
        run(conn, driver.OpenDBMessage)
    assert bytes(sock.sent) == b"" and not sock.closed
    run(conn, driver.BeginMessage)
    assert t.connection_state(conn)["in_transaction"] == 1


def test_a_reply_handled_with_an_error_keeps_the_session() -> None:
    # The whole reply was read, so the stream is still in step.
    conn, sock = session([reply(tok("SQ_TUPLE", warning=0, tuple_data=b"")), reply(XACT)])
    with pytest.raises(exc.OperationalError) as info:
        run(conn, driver.PingMessage)
    assert info.value.code == "ERR_INVALID_REPLY"
    run(conn, driver.BeginMessage)
    assert not sock.closed and t.connection_state(conn)["in_transaction"] == 1


def attach_peer(peer: Peer) -> object:
    conn = session([])[0]
    t.attach_socket(conn, peer.client)
    return conn


def test_a_stalled_server_times_out_and_ends_the_session() -> None:
    peer = Peer(read_timeout=0.3)
    try:
        peer.serve([(4, lambda s: (s.sendall(XACT[:3]), peer.stall(s)))])
        conn = attach_peer(peer)
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            run(conn, driver.CommitMessage)
        assert time.monotonic() - started < 10 * 0.3  # the time-out, not a longer wait
        assert is_broken(conn) and peer.client.fileno() == -1
    finally:
        peer.close()


def test_a_server_that_closes_mid_reply_gives_connection_closed() -> None:
    peer = Peer()
    try:
        peer.serve([(4, send_and_close(XACT[:5]))])
        conn = attach_peer(peer)
        with pytest.raises(exc.OperationalError) as info:
            run(conn, driver.CommitMessage)
        assert info.value.code == "ERR_CONNECTION_CLOSED"
        assert is_broken(conn)
    finally:
        peer.close()


# ---- The request lock ----


def test_the_request_lock_serialises_exchanges_between_threads() -> None:
    peer = Peer()
    try:
        peer.serve([(4, send(reply(XACT)))])
        conn = attach_peer(peer)
        lock = t.connection_state(conn)["request_lock"]
        done = threading.Event()
        with lock:
            worker = threading.Thread(
                target=lambda: (run(conn, driver.BeginMessage), done.set()), daemon=True
            )
            worker.start()
            time.sleep(0.2)
            assert peer.requests == [] and not done.is_set()
            # The lock is re-entrant: its holder can still run exchanges.
        worker.join(5)
        assert done.is_set() and peer.requests == [bytes.fromhex("0023000c")]
    finally:
        peer.close()


def test_the_holder_of_the_request_lock_runs_nested_exchanges() -> None:
    conn, sock = session([reply(XACT), EOT])
    with t.connection_state(conn)["request_lock"]:
        run(conn, driver.BeginMessage)
        run(conn, driver.PingMessage)
    assert bytes(sock.sent) == bytes.fromhex("0023000c 0054000c")


def test_the_reply_is_handled_while_the_request_lock_is_held() -> None:
    cursor = t.RecordingCursor()
    conn, _ = session([reply(tok("SQ_TUPLE", warning=0, tuple_data=b"\x01\x02"))])
    run(conn, driver.PingMessage, cursor=cursor)
    assert cursor.lock_owned_during_row is True
    assert not t.connection_state(conn)["request_lock"]._is_owned()


def test_the_lock_is_free_after_a_failed_exchange() -> None:
    conn, _ = session([UNKNOWN])
    with pytest.raises(exc.InternalError):
        run(conn, driver.PingMessage)
    lock = t.connection_state(conn)["request_lock"]
    acquired = []
    thread = threading.Thread(target=lambda: acquired.append(lock.acquire(timeout=1)))
    thread.start()
    thread.join()
    assert acquired == [True]
