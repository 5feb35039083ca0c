"""Row, status and error replies, read by the core from the test server's bytes; the two
that a client may also write are packed and read back by the codec."""

from __future__ import annotations

import dataclasses
import struct

import pytest
from reply_reading import EOT, MAX_REPLY, fields, packed, read_token, split_at
from sqliserver import tokens_reply as tr

from nivradb import driver
from nivradb.exceptions import Error

# (token class, codec fields, encoder, decoder)
REPLIES = {
    "row, odd size": (driver.SQ_TUPLE, tr.Tuple(3, b"\x01\x02\x03\x04\x05"),
                      tr.TUPLE.encode, tr.TUPLE.decode_record),
    "row, empty": (driver.SQ_TUPLE, tr.Tuple(0, b""), tr.TUPLE.encode, tr.TUPLE.decode_record),
    "done": (driver.SQ_DONE, tr.Done(1, 0xFFFFFFFF, 2, 7), tr.DONE.encode, tr.DONE.decode_record),
    "insert done": (driver.SQ_INSERTDONE, tr.InsertDone(1, 4294967301, 2**64 - 1),
                    tr.INSERTDONE.encode, tr.INSERTDONE.decode_record),
    "error": (driver.SQ_ERR, tr.Err(-100, -111, 12, b"tab"), tr.ERR.encode, tr.ERR.decode_record),
    "routine error": (driver.SQ_ERR, tr.Err(-937, 0, 0, b"", b"U0001", b"bad arg"),
                      tr.ERR.encode, tr.ERR.decode_record),
    "error code 0": (driver.SQ_ERR, tr.Err(0, 5, 1, b"x", b"01000", b""),
                     tr.ERR.encode, tr.ERR.decode_record),
    "transaction event": (driver.SQ_XACTSTAT, tr.XactStat(1, 2, 3),
                          tr.XACTSTAT.encode, tr.XACTSTAT.decode_record),
    "cost": (driver.SQ_COST, tr.Cost(10, 2**32 - 1), tr.COST.encode, tr.COST.decode_record),
    "row id": (driver.SQ_TUPID, tr.TupId(99), tr.TUPID.encode, tr.TUPID.decode_record),
}


def expected(cls: type, value: object) -> dict:
    out = dataclasses.asdict(value)  # type: ignore[call-overload]
    if cls is driver.SQ_TUPLE:
        out["tuple_size"] = len(out["tuple_data"])
    return out


@pytest.mark.parametrize("name", REPLIES)
def test_reply_reads_what_the_server_writes(name: str) -> None:
    cls, value, encode, decode = REPLIES[name]
    wire = encode(value)
    token, rest = read_token(cls, [wire[2:] + EOT])
    assert fields(token) == expected(cls, value)
    assert rest == EOT
    assert decode(wire) == value


@pytest.mark.parametrize("name", REPLIES)
def test_split_reply_reads_like_a_whole_one(name: str) -> None:
    cls, value, encode, _ = REPLIES[name]
    body = encode(value)[2:] + EOT
    for cut in range(1, len(body)):
        token, rest = read_token(cls, split_at(body, cut))
        assert fields(token) == expected(cls, value)
        assert rest == EOT


@pytest.mark.parametrize(
    "cls, body",
    [
        # An odd-sized row image is followed by one pad byte that is not part of it: 12.
        (driver.SQ_TUPLE, struct.pack(">HI", 0, 5) + b"abcde\0"),
        (driver.SQ_TUPLE, struct.pack(">HI", 0, 0)),
        # A routine error with empty texts: 8 + 2 + 6 + 2 bytes.
        (driver.SQ_ERR, struct.pack(">hhIH", -937, 0, 0, 0) + b"S0000\0" + b"\0\0"),
        (driver.SQ_COST, bytes(8)),
        (driver.SQ_TUPID, bytes(4)),
    ],
)
def test_each_reply_consumes_exactly_its_body(cls: type, body: bytes) -> None:
    _, rest = read_token(cls, [body + EOT])
    assert rest == EOT


def test_error_codes_are_signed_and_plain_errors_stop_after_the_info() -> None:
    body = struct.pack(">HHIH", 0xFC57, 0x8000, 3, 1) + b"a\0"
    token, _ = read_token(driver.SQ_ERR, [body + b"S1234\0" + struct.pack(">H", 0) + EOT])
    got = fields(token)
    assert (got["code"], got["isam_code"], got["sql_state"]) == (-937, -32768, b"S1234")
    token, rest = read_token(driver.SQ_ERR, [struct.pack(">hhIH", -100, 0, 0, 0) + EOT])
    assert fields(token)["sql_state"] is None and fields(token)["mi_error_msg"] is None
    assert rest == EOT


def test_serial8_travels_low_half_first() -> None:
    body = struct.pack(">H", 0) + bytes.fromhex("0000000500000001") + bytes(8)
    token, _ = read_token(driver.SQ_INSERTDONE, [body + EOT])
    assert fields(token)["serial8"] == 4294967301


@pytest.mark.parametrize(
    "cls, values, wire",
    [
        (driver.SQ_DONE, dict(warning_code=0, rows=1, row_id=0, serial_id=7),
         bytes.fromhex("000F 0000 00000001 00000000 00000007")),
        (driver.SQ_COST, dict(cost_1=1, cost_2=2), bytes.fromhex("0037 00000001 00000002")),
    ],
)
def test_client_written_replies_pack_exactly(cls: type, values: dict, wire: bytes) -> None:
    assert packed(cls(), **values) == wire
    token, _ = read_token(cls, [wire[2:]])
    assert fields(token) == values


def test_other_replies_pack_their_code_alone() -> None:
    for cls, code in [(driver.SQ_TUPLE, 14), (driver.SQ_ERR, 13), (driver.SQ_TUPID, 25)]:
        assert packed(cls()) == struct.pack(">H", code)


def test_oversized_row_is_refused() -> None:
    body = struct.pack(">HI", 0, MAX_REPLY + 1)
    with pytest.raises(Error) as info:
        read_token(driver.SQ_TUPLE, [body + bytes(64)])
    assert info.value.code == "ERR_INVALID_REPLY"


def test_truncated_reply_is_a_closed_connection() -> None:
    with pytest.raises(Error) as info:
        read_token(driver.SQ_DONE, [bytes(13)])
    assert info.value.code == "ERR_CONNECTION_CLOSED"


def test_constructors_take_no_arguments() -> None:
    for cls, _, _, _ in REPLIES.values():
        with pytest.raises(TypeError):
            cls(0)


def test_text_forms() -> None:
    tok = lambda name: read_token(REPLIES[name][0],  # noqa: E731
                                  [REPLIES[name][2](REPLIES[name][1])[2:]])[0]
    assert str(tok("done")) == (
        "SQ_DONE(15)\n        warning code: 1\n        rows: 4294967295\n"
        "        row id: 2\n        serial id: 7"
    )
    assert str(tok("insert done")) == (
        "SQ_INSERTDONE(94)\n        rowcount: 1\n        serial8: 4294967301\n"
        "        bigserial: 18446744073709551615"
    )
    assert str(tok("error")) == (
        "SQ_ERR(13)\n        code: -100\n        isam code: -111\n        offset: 12\n"
        "        error info: b'tab'\n        sql state: None\n        mi error msg: None"
    )
    assert str(tok("routine error")).endswith(
        "sql state: b'U0001'\n        mi error msg: b'bad arg'"
    )
    assert str(tok("transaction event")) == (
        "SQ_XACTSTAT(99)\n        event: 1\n        new level: 2\n        old level: 3"
    )
    assert str(tok("cost")) == "SQ_COST(55)"
    assert str(tok("row id")) == "SQ_TUPID(25)\n        first rowid: 99"
    row = str(tok("row, odd size"))
    assert row.startswith("SQ_TUPLE(14)\n        Warning: 3\n        tuple size: 5\n"
                          "        tuple data: \n")


def test_registered_codecs_carry_a_whole_reply() -> None:
    # The test server builds replies from field mappings and reads client tokens back.
    from sqliserver import tokens

    reply = tokens.encode_all(
        [
            ("SQ_DESCRIBE", {"stmt_type": 2, "output_fields": [{"col_type": 2, "length": 4}],
                             "string_table": b"id\0"}),
            ("SQ_TUPLE", {"tuple_data": b"\0\0\0\x07"}),
            ("SQ_DONE", {"rows": 1}),
            ("SQ_COST", {"cost_1": 3}),
            ("SQ_XACTSTAT", {"new_level": 1}),
            ("SQ_EOT", {}),
        ],
        tokens.REPLY,
    )
    decoded = tokens.decode_tokens(reply, tokens.REPLY)
    assert [name for name, _ in decoded][-3:] == ["SQ_COST", "SQ_XACTSTAT", "SQ_EOT"]
    assert decoded[0][1]["output_fields"][0]["length"] == 4
    assert decoded[1][1] == {"warning": 0, "tuple_data": b"\0\0\0\x07"}
    assert tokens.decode_tokens(
        tokens.encode("SQ_DONE", {"rows": 9}, tokens.REQUEST) + EOT, tokens.REQUEST
    )[0] == ("SQ_DONE", {"warning_code": 0, "rows": 9, "row_id": 0, "serial_id": 0})


def test_reading_loop_takes_each_reply_token_whole_at_any_split() -> None:
    from sqliserver import tokens
    from tokens_support import read_reply

    reply = tokens.encode_all(
        [
            ("SQ_DESCRIBE", {"stmt_type": 2, "output_fields": [{"col_type": 2, "length": 4}],
                             "string_table": b"id\0"}),
            ("SQ_TUPLE", {"tuple_data": b"\0\0\0\x07"}),
            ("SQ_FILE", {"optype": 2, "buffer_size": 10, "read_amount": 5}),
            ("SQ_GETROUTINE", {"dbname": b"db", "handle": 3}),
            ("SQ_DONE", {"rows": 1}),
            # Data pieces run up to the reply's closing token, so they come last.
            ("SQ_LODATA", {"optype": 1, "total_size": 12, "pieces": [b"x" * 12]}),
            ("SQ_EOT", {}),
        ],
        tokens.REPLY,
    )
    names = ["SQ_DESCRIBE", "SQ_TUPLE", "SQ_FILE", "SQ_GETROUTINE", "SQ_DONE", "SQ_LODATA",
             "SQ_EOT"]
    for cut in range(1, len(reply)):
        got = read_reply(reply, cut)
        assert [type(tok).__name__ for tok in got] == names
        assert fields(got[5])["data"] == b"x" * 12
