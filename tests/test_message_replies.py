"""Reply handling: the dispatch of reply tokens, the outcome fields, server errors raised
after the whole reply, cursor tokens, and feature negotiation."""

from __future__ import annotations

from typing import Any

import pytest
from exchange_support import (
    EOT,
    EXIT,
    IDESCRIBE,
    IDescribe,
    InputField,
    is_broken,
    reply,
    run,
    session,
    tok,
)

from nivradb import _testing as t
from nivradb import driver
from nivradb import exceptions as exc

HEADER = bytes.fromhex("fffc7ffc3c8caa9715")


def done(rows: int, serial_id: int) -> bytes:
    return tok("SQ_DONE", warning_code=0, rows=rows, row_id=0, serial_id=serial_id)


def insertdone(serial8: int, bigserial: int) -> bytes:
    return tok("SQ_INSERTDONE", rowcount=1, serial8=serial8, bigserial=bigserial)


def err(code: int, text: bytes = b"", offset: int = 0) -> bytes:
    return tok("SQ_ERR", code=code, isam_code=0, offset=offset, error_info=text)


COST = tok("SQ_COST", cost_1=9, cost_2=9)
# A server error code that the message catalogue does not hold.
UNKNOWN_CODE = next(c for c in range(-32768, 0) if c not in driver.ERR_MSG_FORMAT)

OUTCOMES = [
    # reply tokens before SQ_EOT, expected (rowcount, rowid, data)
    ([], (0, 0, None)),
    ([done(3, 7), COST, done(2, 9)], (5, 7, None)),
    ([insertdone(0, 123), done(1, 9)], (1, 123, None)),
    ([insertdone(5, 123)], (0, 5, None)),
    ([done(1, 0), insertdone(0, 0), done(1, 4)], (2, 4, None)),
    ([tok("SQ_TXSTATE", tx_state=0xFFFF)], (0, 0, -1)),
    ([tok("SQ_TXSTATE", tx_state=1)], (0, 0, 1)),
    ([tok("SQ_GETROUTINE", dbname=b"sysmaster", handle=70000)], (0, 0, (b"sysmaster", 70000))),
    ([tok("SQ_FPROUTINE", return_values=[])], (0, 0, [])),
    ([tok("SQ_LODATA", optype=0, total_size=5, pieces=[b"ab", b"cde"])], (0, 0, b"abcde")),
    ([tok("SQ_LODATA", optype=2, total_size=0, pieces=[])], (0, 0, None)),
    ([tok("SQ_TUPID", first_rowid=3)], (0, 0, None)),
]


@pytest.mark.parametrize("tokens, expected", OUTCOMES)
def test_outcome_fields(tokens: list[bytes], expected: tuple[Any, ...]) -> None:
    conn, _ = session([reply(*tokens)])
    msg = run(conn, driver.PingMessage)
    assert (msg.rowcount, msg.rowid, msg.data) == expected


def test_transaction_level_and_exit_change_the_connection() -> None:
    xact = tok("SQ_XACTSTAT", event=1, new_level=3, old_level=0)
    conn, _ = session([reply(xact)])
    run(conn, driver.BeginMessage)
    assert t.connection_state(conn)["in_transaction"] == 3
    conn, _ = session([tok("SQ_EXIT")])
    run(conn, driver.CloseConnectionMessage)
    assert t.connection_state(conn)["server_connected"] is False


# Replies that the server closes with SQ_EXIT in place of SQ_EOT: (request, the tokens
# before SQ_EXIT, the error raised: the session's end, or the server's error it brought).
XACT_END = tok("SQ_XACTSTAT", event=2, new_level=0, old_level=1)
SESSION_ENDS = [
    (driver.PingMessage, [], "ERR_SESSION_CLOSED_BY_SERVER"),
    (driver.CommitMessage, [], "ERR_SESSION_CLOSED_BY_SERVER"),
    (driver.CommitMessage, [XACT_END], "ERR_SESSION_CLOSED_BY_SERVER"),
    (driver.TxStateMessage, [tok("SQ_TXSTATE", tx_state=0)], "ERR_SESSION_CLOSED_BY_SERVER"),
    (driver.RollbackMessage, [err(-201, b"killed")], -201),
    (driver.CloseConnectionMessage, [], None),
]


@pytest.mark.parametrize(("cls", "tokens", "raised"), SESSION_ENDS)
def test_a_reply_closed_by_the_session_end(cls: type, tokens: list[bytes], raised: Any) -> None:
    conn, _ = session([b"".join(tokens) + EXIT], in_transaction=1)
    if raised is None:
        run(conn, cls)
    else:
        with pytest.raises(exc.Error) as info:
            run(conn, cls)
        assert info.value.code == raised
        assert isinstance(info.value, exc.OperationalError) == (raised != -201)
    # The tokens before it were handled; the session is over either way.
    assert t.connection_state(conn)["in_transaction"] == (0 if XACT_END in tokens else 1)
    assert is_broken(conn)


def blob_message(recv_data: bytes | None) -> Any:
    conn, _ = session([reply(tok("SQ_BLOB", data=b"ab"), tok("SQ_BLOB", data=b"cde"))])
    return run(conn, driver.PingMessage, recv_data=recv_data)


def test_blob_pieces_are_joined_into_prepared_recv_data() -> None:
    assert blob_message(b"").recv_data == b"abcde"
    # A request that reads no value gets no pieces: they are a malformed reply.
    with pytest.raises(exc.OperationalError) as info:
        blob_message(None)
    assert info.value.code == "ERR_INVALID_REPLY"


# ---- Server errors ----


def server_error_text(code: int, msg: str) -> str:
    return str(driver.SQLException(code, msg, 0, 0))


def test_a_server_error_is_raised_after_the_whole_reply() -> None:
    xact = tok("SQ_XACTSTAT", event=2, new_level=0, old_level=1)
    conn, _ = session([reply(err(-201, b"near", offset=12), done(4, 0), xact)], in_transaction=1)
    msg = t.create_message(conn, driver.CommitMessage)
    with pytest.raises(exc.ProgrammingError) as info:  # ErrorWrapper.exc_type, by the code
        t.exchange(conn, msg)
    assert info.value.code == -201
    assert info.value.message == server_error_text(-201, "near")
    assert info.value.message.startswith("ERROR: -201: ")
    assert info.value.offset == 12
    assert msg.rowcount == 4 and msg.error_occurred
    assert t.connection_state(conn)["in_transaction"] == 0


def test_the_last_of_several_errors_is_raised() -> None:
    conn, _ = session([reply(err(-201, b"first"), err(-206, b"second"))])
    with pytest.raises(exc.DatabaseError) as info:
        run(conn, driver.PingMessage)
    assert info.value.message == server_error_text(-206, "second")


def test_an_unknown_error_code_still_gives_a_text() -> None:
    conn, _ = session([reply(err(UNKNOWN_CODE))])
    with pytest.raises(exc.DatabaseError) as info:
        run(conn, driver.PingMessage)
    assert info.value.message == f"ERROR: {UNKNOWN_CODE}: Unknown error code."


def test_an_error_text_the_locale_cannot_decode_is_still_raised_and_the_reply_handled() -> None:
    xact = tok("SQ_XACTSTAT", event=2, new_level=0, old_level=1)
    conn, _ = session([reply(err(UNKNOWN_CODE, b"caf\xe9 \xff"), xact)], in_transaction=1)
    conn.client_locale = "ascii"
    with pytest.raises(exc.DatabaseError) as info:
        run(conn, driver.RollbackMessage)
    expected = f"ERROR: {UNKNOWN_CODE}: Unknown error code for (caf\ufffd \ufffd)."
    assert info.value.message == expected
    assert t.connection_state(conn)["in_transaction"] == 0


def test_error_text_is_decoded_with_the_client_locale() -> None:
    conn, _ = session([reply(err(UNKNOWN_CODE, "tablé".encode("latin-1")))])
    conn.client_locale = "latin-1"
    with pytest.raises(exc.DatabaseError) as info:
        run(conn, driver.PingMessage)
    assert "tablé" in info.value.message


# ---- Tokens that need a cursor ----

CURSOR_TOKENS = [
    ("SQ_DESCRIBE", tok("SQ_DESCRIBE", stmt_type=2, stmt_id=5)),
    ("SQ_IDESCRIBE", IDESCRIBE.encode(IDescribe())),
    ("SQ_TUPLE", tok("SQ_TUPLE", warning=0, tuple_data=b"\x00\x01")),
    ("SQ_PUTERR", tok("SQ_PUTERR", rows_inserted=5, code=-239, error_info=b"")),
    ("SQ_FILE", tok("SQ_FILE", optype=0, file_name=b"/tmp/x")),
    ("SQ_NEWBATCH_DONE", tok("SQ_NEWBATCH_DONE", counts=[1, 2])),
]


@pytest.mark.parametrize("name, token", CURSOR_TOKENS)
def test_a_cursor_token_in_the_reply_to_a_connection_request_is_an_invalid_reply(
    name: str, token: bytes
) -> None:
    conn, _ = session([reply(token)])
    with pytest.raises(exc.OperationalError) as info:
        run(conn, driver.PingMessage)
    assert info.value.code == "ERR_INVALID_REPLY"
    assert name in info.value.message


def cursor_calls(*tokens: bytes, **state: Any) -> tuple[list[tuple[Any, ...]], Any]:
    cursor = t.RecordingCursor()
    conn, _ = session([reply(*tokens)], **state)
    msg = t.create_message(conn, driver.PingMessage)
    t.attach_cursor(msg, cursor)
    try:
        t.exchange(conn, msg)
    except exc.DatabaseError:
        pass
    return [tuple(c) for c in cursor.calls], msg


def test_cursor_tokens_reach_the_cursor_in_reply_order() -> None:
    calls, msg = cursor_calls(
        tok("SQ_DESCRIBE", stmt_type=2, stmt_id=5),
        tok("SQ_TUPLE", warning=0, tuple_data=b"\x00\x01"),
        tok("SQ_FILE", optype=1, file_name=b"/tmp/x"),
    )
    assert [c[0] for c in calls] == ["set_output_description", "take_row", "answer_client_file"]
    assert calls[0][1:3] == (2, 5) and type(calls[0][3]).__name__ == "SQ_DESCRIBE"
    assert type(calls[1][2]).__name__ == "SQ_TUPLE"


def test_put_error_sets_the_cursor_rowcount_then_raises_and_drops_the_statement() -> None:
    calls, msg = cursor_calls(tok("SQ_PUTERR", rows_inserted=5, code=-239, error_info=b""))
    assert calls == [("set_rowcount", 5), ("clear_statement",)]
    assert msg.error_occurred


def test_newbatch_done_gives_the_cursor_the_total_and_stops_summing_done_rows() -> None:
    calls, msg = cursor_calls(done(1, 0), tok("SQ_NEWBATCH_DONE", counts=[4, 6]), done(4, 0))
    assert calls == [("set_rowcount", 10)]
    assert msg.rowcount == 1 and msg.find_newbatch_done


def idescribe(directions: list[int], outpar: bool) -> bytes:
    return IDESCRIBE.encode(
        IDescribe(input_fields=[InputField(data_type=2, direction=d) for d in directions]),
        outpar=outpar,
    )


@pytest.mark.parametrize(
    "byte8, out_param_indexes",
    [(0x05, [1]), (0x01, None), (None, None)],
    ids=["directions", "none", "not negotiated"],
)
def test_input_description_uses_the_connection_s_own_features(
    byte8: int | None, out_param_indexes: list[int] | None
) -> None:
    # The last negotiation in the process (the module's copy) agrees on directions; a
    # connection that has not negotiated itself still reads none.
    t.internal_refs()["final_protocol_header"][:] = HEADER
    features = None if byte8 is None else bytearray(HEADER[:8] + bytes([byte8]))
    outpar = byte8 is not None and bool(byte8 & 0x04)
    calls, _ = cursor_calls(idescribe([0, 1, 0], outpar), negotiated_features=features)
    ((name, fields, indexes),) = calls
    assert name == "set_input_description"
    assert [t.wire_fields(f)["data_type"] for f in fields] == [2, 2, 2]
    assert indexes == out_param_indexes


# ---- Feature negotiation ----

NEGOTIATIONS = [
    # the server's feature bytes, the agreed bytes
    (b"\xff" * 9, HEADER),
    (bytes.fromhex("0f3cffffffffffff00"), bytes.fromhex("0f3c7ffc3c8caa9700")),
    (b"\xff" * 12, HEADER),
    (b"\xff\x0f\x00\xff", bytes.fromhex("ff0c00fc")),
    (b"", b""),
]


@pytest.mark.parametrize("server, agreed", NEGOTIATIONS)
def test_negotiation_agrees_on_the_features_both_sides_offer(server: bytes, agreed: bytes) -> None:
    conn, sock = session([reply(tok("SQ_PROTOCOLS", protocols=server))])
    run(conn, driver.ProtocolMessage)
    state = t.connection_state(conn)
    assert state["negotiated_features"] == bytearray(agreed)
    assert state["recv_features"] == bytearray(agreed)
    assert t.internal_refs()["final_protocol_header"] == bytearray(agreed)


def test_each_connection_reads_replies_with_its_own_features() -> None:
    # The first connection agrees on parameter directions, the second, negotiating later,
    # does not: the first still reads the direction byte of its parameter descriptions.
    first, _ = session(
        [reply(tok("SQ_PROTOCOLS", protocols=HEADER)), reply(idescribe([1, 0], True))]
    )
    second, _ = session([reply(tok("SQ_PROTOCOLS", protocols=HEADER[:8] + b"\x00"))])
    run(first, driver.ProtocolMessage)
    run(second, driver.ProtocolMessage)
    assert t.internal_refs()["final_protocol_header"] == bytearray(HEADER[:8] + b"\x00")
    cursor = t.RecordingCursor()
    run(first, driver.PingMessage, cursor=cursor)
    ((_, fields, indexes),) = cursor.calls
    assert [t.wire_fields(f)["direction"] for f in fields] == [1, 0] and indexes == [0]


@pytest.fixture(autouse=True)
def _restore_negotiated_header() -> Any:
    saved = bytearray(t.internal_refs()["final_protocol_header"])
    yield
    conn, _ = session([reply(tok("SQ_PROTOCOLS", protocols=bytes(saved)))])
    run(conn, driver.ProtocolMessage)


def test_eot_alone_changes_nothing() -> None:
    conn, _ = session([EOT])
    msg = run(conn, driver.PingMessage)
    assert (msg.rowcount, msg.rowid, msg.data, msg.error_occurred) == (0, 0, None, False)
