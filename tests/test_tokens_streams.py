"""The test server reads whole token streams of one connection, including the bodies that
depend on what the connection negotiated or sent before."""

from __future__ import annotations

from typing import Any

import pytest
from sqliserver import tokens
from sqliserver import tokens_describe as td
from sqliserver import tokens_lob as tl
from sqliserver import tokens_routine as tr
from sqliserver.stream import StreamState
from sqliserver.tokens import REPLY, REQUEST
from tokens_support import packed

from nivradb import _testing as t
from nivradb import driver

EOT = b"\x00\x0c"
OFFER = bytes(8) + b"\x05"


def input_field(data_type: int, length: int = 0) -> Any:
    field = driver.InputField()
    t.set_wire_fields(field, data_type=data_type, length=length)
    return field


def request(*token_list: Any) -> bytes:
    buf = driver.SendBuffer()
    for token in token_list:
        t.pack_token(token, buf)
    return t.buffer_data(buf)


def put_batch(rows: list[list[Any]], param_type: int, length: int, newbatch: bool) -> bytes:
    """A PUT batch request as the core packs it."""
    var_rows = param_type == 13  # VARCHAR
    put = driver.SQ_PUT([input_field(param_type, length)])
    t.set_token_fields(put, rows=rows, fixed_size=not var_rows, support_newbatch=newbatch)
    header = driver.SQ_NEWBATCH()
    t.set_token_fields(header, row_count=len(rows), data_type=2 if var_rows else 1, batch_type=2)
    return request(driver.SQ_ID(1), driver.SQ_OPEN(), *([header] if newbatch else []), put,
                   driver.SQ_EOT())  # fmt: skip


@pytest.mark.parametrize(
    ("rows", "param_type", "length", "newbatch", "images"),
    [
        # Variable rows of a new-style batch: one header per row, counted by SQ_NEWBATCH.
        ([["a"], ["bc"], ["def"]], 13, 0, True, [b"\0\1a", b"\0\2bc", b"\0\3def"]),
        # Fixed-size rows state their count, with or without a batch header.
        ([[1], [2]], 2, 4, True, [b"\0\0\0\1", b"\0\0\0\2"]),
        ([[1], [2]], 2, 4, False, [b"\0\0\0\1", b"\0\0\0\2"]),
    ],
)
def test_put_rows_are_read_by_the_batch_header_of_their_own_list(
    rows: list[list[Any]], param_type: int, length: int, newbatch: bool, images: list[bytes]
) -> None:
    state = StreamState()
    decoded = tokens.decode_tokens(put_batch(rows, param_type, length, newbatch), REQUEST, state)
    assert [name for name, _ in decoded][-2:] == ["SQ_PUT", "SQ_EOT"]
    assert decoded[-2][1]["rows"] == images
    # The header ends with its list: a later fixed-size PUT is read by its own count.
    later = tokens.decode_tokens(put_batch([[7]], 2, 4, False), REQUEST, state)
    assert later[-2][1]["rows"] == [b"\0\0\0\7"]


def test_ret_type_names_follow_only_udt_columns_as_the_describe_said() -> None:
    # A plain LVARCHAR column and an LVARCHAR-kind UDT both travel as type 43; only the
    # UDT carries its names, which the bytes alone cannot tell.
    cols = [driver.ColDesc(43, 0, None, None, 100), driver.ColDesc(40, 1, b"o", b"lv", 200)]
    data = request(driver.SQ_RET_TYPE(cols), driver.SQ_EOT())
    decoded = tokens.decode_tokens(data, REQUEST, StreamState(coltypes=[43, 40]))
    assert decoded[0] == (
        "SQ_RET_TYPE",
        {
            "direction": 1,
            "count": 2,
            "cols_desc": [
                {"type": 43, "length": 100},
                {"type": 43, "owner_name": b"o", "extend_type_name": b"lv", "length": 200},
            ],
        },
    )


@pytest.mark.parametrize(("server_offer", "outpar"), [(OFFER, True), (bytes(9), False)])
def test_parameter_directions_follow_the_negotiated_features(
    server_offer: bytes, outpar: bool
) -> None:
    state = StreamState()
    tokens.decode_tokens(request(driver.SQ_PROTOCOLS(OFFER), driver.SQ_EOT()), REQUEST, state)
    answer = tokens.encode_all([("SQ_PROTOCOLS", {"protocols": server_offer}), ("SQ_EOT", {})],
                               REPLY)  # fmt: skip
    tokens.decode_tokens(answer, REPLY, state)
    assert state.outpar is outpar
    params = [td.InputField(data_type=2, length=4, direction=1 if outpar else 0)]
    reply = td.IDESCRIBE.encode(td.IDescribe(input_fields=params), outpar=outpar) + EOT
    (name, fields), _eot = tokens.decode_tokens(reply, REPLY, state)
    assert name == "SQ_IDESCRIBE"
    assert fields["input_fields"][0]["direction"] == params[0].direction
    assert fields["input_fields"][0]["length"] == 4


def test_client_file_answers_a_size_then_chunks() -> None:
    state = StreamState()
    ask = tl.FILE.encode(tl.File(optype=tl.FILE_OPTYPE_READ, buffer_size=3, read_amount=5))
    lists = [
        (REPLY, ask + EOT),
        (REQUEST, tl.FILE_READ.encode(tl.FileRead(total_size=5)) + EOT),
        (REQUEST, tl.FILE_READ.encode(tl.FileRead(data=b"abc"))
         + tl.FILE_READ.encode(tl.FileRead(data=b"de")) + EOT),
    ]  # fmt: skip
    read = [tokens.decode_tokens(data, direction, state) for direction, data in lists]
    assert read[1][0] == ("SQ_FILE_READ", {"total_size": 5, "data": None})
    assert [fields["data"] for _, fields in read[2][:2]] == [b"abc", b"de"]
    # A new read request starts over with the size.
    tokens.decode_tokens(ask + EOT, REPLY, state)
    again = tokens.decode_tokens(lists[1][1], REQUEST, state)
    assert again[0][1]["total_size"] == 5


def test_widths_the_server_knows_from_its_own_statement() -> None:
    lvarchar = tr.ReturnValue(data_type=43, value=b"\0\0\0\3xyz\0")
    reply = tr.FPROUTINE.encode(tr.FpRoutine([lvarchar])) + EOT
    state = StreamState(routine_value_sizes=[8])
    (_, fields), _eot = tokens.decode_tokens(reply, REPLY, state)
    assert fields["return_values"][0]["value"] == lvarchar.value
    write = tl.LoDataRequest(optype=tl.LODATA_OPTYPE_WRITE, lo_fd=1, total_size=9, send_data=b"abc")
    state.lodata_send_data_size = 3
    (_, fields), _eot = tokens.decode_tokens(tl.LODATA_REQUEST.encode(write) + EOT, REQUEST, state)
    assert fields["send_data"] == b"abc"


def test_without_a_state_each_body_is_read_on_its_own() -> None:
    data = packed(driver.SQ_PROTOCOLS(OFFER)) + EOT
    assert tokens.decode_tokens(data, REQUEST) == [
        ("SQ_PROTOCOLS", {"protocols": OFFER}),
        ("SQ_EOT", {}),
    ]
