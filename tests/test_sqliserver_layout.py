"""The test server's token layouts: one layout reads back what it writes, and a body cut
short is a short read (the server then waits for the rest of the request list)."""

from __future__ import annotations

import struct
from typing import Any

import pytest
from sqliserver import tokens
from sqliserver import tokens_batch as tb
from sqliserver import tokens_describe as td
from sqliserver import tokens_lob as tl
from sqliserver import tokens_reply as tr
from sqliserver import tokens_routine as tx
from sqliserver.tokens import REPLY, REQUEST
from sqliserver.wire import Reader, ShortRead

ROUTINE_ERROR = tr.Err(-937, 2, 3, b"odd", b"IX000", b"message")
INPUT = td.InputField(
    40,
    7,
    b"own",
    b"udt",
    1,
    2,
    3,
    4,
    direction=2,
    lead_byte=9,
    lead_name=b"n",
    type_word_extra=0x1200,
    extended_id_high=0xBEEF,
)
OUTPUT = td.OutputField(1, 4, 13, False, 5, b"o", b"t", 1, 2, 3, 255, type_word_extra=0x0600)

# (codec name, direction, fields: a record or a mapping, context of both directions)
SAMPLES: list[tuple[str, str, Any, dict[str, Any]]] = [
    ("SQ_COMMAND", REQUEST, {"reserved": 1, "command": b"odd"}, {}),
    ("SQ_SFETCH", REQUEST, {"scrolltype": 6, "offset": 17, "tuple_buffer_size": 4096}, {}),
    ("SQ_INFO", REQUEST, {"info_words": (1, 2, 3, 4), "env": ((b"K", b"value"),)}, {}),
    ("SQ_TXSTATE", REPLY, {"tx_state": -2}, {}),
    ("SQ_PUT", REQUEST, tb.Put(3, 2, [b"abc", b"def"]), {}),
    ("SQ_PUT", REQUEST, tb.Put(1, 3, [b"a", b"bcd", b""], fixed_size=False, support_newbatch=True,
                               row_count=3),
     {"fixed_size": False, "support_newbatch": True, "row_count": 3}),
    ("SQ_NEWBATCH_DONE", REPLY, {"counts": [1, 0, 7]}, {}),
    ("SQ_PUTERR", REPLY, tb.PutErr(-239, 0, 0, b"x", rows_inserted=-1), {}),
    ("SQ_RET_TYPE", REQUEST, {"direction": 0, "cols_desc": [
        {"type": 43, "coltype": 40, "owner_name": b"o", "extend_type_name": b"json",
         "length": 9},
        {"type": 43, "coltype": 43, "length": 2},
    ]}, {"param_types": [40, 43]}),
    ("SQ_ERR", REPLY, ROUTINE_ERROR, {}),
    ("SQ_INSERTDONE", REPLY, tr.InsertDone(1, 2**40 + 3, 2**63), {}),
    ("SQ_DESCRIBE", REPLY, td.Describe(2, 9, 1, 300, b"a\0bb\0", [OUTPUT, OUTPUT]), {}),
    ("SQ_IDESCRIBE", REPLY, td.IDescribe(3, 0x55AA, [INPUT, INPUT]), {"outpar": True}),
    ("SQ_IDESCRIBE", REPLY, td.IDescribe(0, 0, [td.InputField(2, length=4)]), {"outpar": False}),
    ("SQ_LODATA", REQUEST, tl.LoDataRequest(2, 1, 5, 10, send_data=b"abcde"), {}),
    ("SQ_LODATA", REQUEST, tl.LoDataRequest(3, 1, 5, 4, 7, pieces=[b"abcd", b"e"]),
     {"with_pieces": True}),
    ("SQ_LODATA", REPLY, tl.LoDataReply(1, 5, [b"abc", b"de"]), {}),
    ("SQ_FILE", REPLY, tl.File(0, b"in.csv", 1, -2, 3), {}),
    ("SQ_FILE", REPLY, tl.File(2, buffer_size=100, read_amount=-1), {}),
    ("SQ_FILE_READ", REQUEST, tl.FileRead(total_size=9), {"is_size": True}),
    ("SQ_FILE_READ", REQUEST, tl.FileRead(data=b"chunk"), {"is_size": False}),
    ("SQ_GETROUTINE", REQUEST, tx.GetRoutineRequest(b"function f(integer)", 1), {}),
    ("SQ_FPROUTINE", REPLY, tx.FpRoutine([tx.ReturnValue(2, 0, 0, b"\0\0\0\1"),
                                          tx.ReturnValue(13, 0, 0, b"abc")]),
     {"value_sizes": [4, 3]}),
]  # fmt: skip

IDS = [f"{name} {i}" for i, (name, *_rest) in enumerate(SAMPLES)]
# The pieces of a large-object reply run to the closing token: a shorter reply is another
# reply, not a cut one.
CUTTABLE = [
    (s, i) for s, i in zip(SAMPLES, IDS, strict=True) if not isinstance(s[2], tl.LoDataReply)
]


@pytest.mark.parametrize(("name", "direction", "fields", "ctx"), SAMPLES, ids=IDS)
def test_a_layout_reads_back_what_it_writes(
    name: str, direction: str, fields: Any, ctx: dict[str, Any]
) -> None:
    codec = tokens.codec(name, direction)
    wire = codec.encode(fields, **ctx)
    r = Reader(wire + b"\x00\x0c")
    decoded = codec.decode(r, **ctx)
    assert r.remaining == 2  # the whole body was read, nothing more
    assert codec.encode(decoded, **ctx) == wire
    if not isinstance(fields, dict):
        assert codec.decode_record(wire, **ctx) == fields


@pytest.mark.parametrize(
    ("name", "direction", "fields", "ctx"), [s for s, _ in CUTTABLE], ids=[i for _, i in CUTTABLE]
)
def test_a_body_cut_short_is_a_short_read(
    name: str, direction: str, fields: Any, ctx: dict[str, Any]
) -> None:
    codec = tokens.codec(name, direction)
    wire = codec.encode(fields, **ctx)
    for cut in range(2, len(wire)):
        with pytest.raises(ShortRead):
            codec.decode(wire[:cut], **ctx)


def test_a_reader_refuses_what_the_layout_fixes() -> None:
    positioned = tl.LODATA_REQUEST.encode(tl.LoDataRequest(1, 1, 5, 10, 7))
    marker = 2 + 10
    bad = positioned[:marker] + struct.pack(">H", 2) + positioned[marker + 2 :]
    with pytest.raises(ValueError, match="word 1 before its offset"):
        tl.LODATA_REQUEST.decode(bad)
    with pytest.raises(ValueError, match="needs is_size"):
        tl.FILE_READ.decode(tl.FILE_READ.encode(tl.FileRead(total_size=1)))
    with pytest.raises(ValueError, match="2 results, 1 sizes given"):
        tx.FPROUTINE.decode(tx.FPROUTINE.encode(SAMPLES[-1][2]), value_sizes=[4])
