"""Describe replies: result columns and statement parameters, read by the core from bytes
that the test server's codec writes."""

from __future__ import annotations

import dataclasses
import pickle
import struct

import pytest
from reply_reading import EOT, MAX_REPLY, fields, read_token, split_at
from sqliserver import tokens_describe as td
from tokens_support import recv_buffer

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import Error

OUTPAR_FEATURES = bytes(8) + b"\x04"
NO_FEATURES = bytes(9)


def expected_output_field(f: td.OutputField) -> dict:
    out = dataclasses.asdict(f)
    del out["type_word_extra"]
    return out


def expected_input_field(f: td.InputField, name_flag: int, outpar: bool) -> dict:
    out = dataclasses.asdict(f)
    for key in ("lead_byte", "lead_name", "type_word_extra", "extended_id_high"):
        del out[key]
    out["name_flag"] = name_flag
    if not outpar:
        out["direction"] = 0
    return out


def expected_describe(d: td.Describe) -> dict:
    return {
        "stmt_type": d.stmt_type,
        "stmt_id": d.stmt_id,
        "reserved": d.reserved,
        "tuple_size": d.tuple_size,
        "column_count": len(d.output_fields),
        "string_table_size": len(d.string_table or b""),
        "string_table": d.string_table,
        "output_fields": [expected_output_field(f) for f in d.output_fields],
    }


def expected_idescribe(d: td.IDescribe, outpar: bool) -> dict:
    return {
        "count": len(d.input_fields),
        "flag": d.flag,
        "input_fields": [expected_input_field(f, d.flag, outpar) for f in d.input_fields],
    }


COLUMNS = [
    td.OutputField(1, 0, 2, True, 0, b"", b"", 0, 0, 0, 4),
    td.OutputField(2, 4, 13, False, 0, b"own", b"tname", 1, 2, 3, 255, type_word_extra=0x0200),
    td.OutputField(3, 8, 41, True, 5, b"ab", b"boolean", 0, 0, 0, 1, type_word_extra=0xFE00),
]

DESCRIBES = {
    "no columns": td.Describe(stmt_type=4, stmt_id=7),
    "columns, odd string table": td.Describe(2, 9, 0xDEADBEEF, 300, b"a\0bb\0ccc\0", COLUMNS),
    "columns, no string table": td.Describe(2, 1, 0, 4, None, COLUMNS[:1]),
}

PARAMS = [
    td.InputField(2, 0, b"", b"", 0, 0, 0, 4, direction=1),
    td.InputField(40, 1, b"o", b"lvarchar", 7, 8, 9, 2048, direction=2, lead_byte=9,
                  lead_name=b"p", type_word_extra=0x0100, extended_id_high=1),
    td.InputField(5, 0, b"", b"", 0, 0, 0, 0x1004, direction=0, lead_byte=1, lead_name=b"xy"),
]

IDESCRIBES = {
    "no parameters": td.IDescribe(),
    "plain parameters": td.IDescribe(0, 0, PARAMS),
    "named parameters": td.IDescribe(3, 0x55AA, PARAMS),
}


@pytest.mark.parametrize("name", DESCRIBES)
def test_describe_reads_what_the_server_writes(name: str) -> None:
    wire = td.DESCRIBE.encode(DESCRIBES[name])
    body = wire[2:] + EOT
    token, rest = read_token(driver.SQ_DESCRIBE, [body])
    assert fields(token) == expected_describe(DESCRIBES[name])
    assert rest == EOT
    # The codec reads its own bytes back the same way.
    assert td.DESCRIBE.decode_record(wire) == dataclasses.replace(
        DESCRIBES[name],
        output_fields=[dataclasses.replace(f, type_word_extra=f.type_word_extra & 0xFE00)
                       for f in DESCRIBES[name].output_fields],
    )


@pytest.mark.parametrize("outpar", [False, True])
@pytest.mark.parametrize("name", IDESCRIBES)
def test_idescribe_reads_what_the_server_writes(name: str, outpar: bool) -> None:
    wire = td.IDESCRIBE.encode(IDESCRIBES[name], outpar=outpar)
    features = OUTPAR_FEATURES if outpar else NO_FEATURES
    token, rest = read_token(driver.SQ_IDESCRIBE, [wire[2:] + EOT], features)
    assert fields(token) == expected_idescribe(IDESCRIBES[name], outpar)
    assert rest == EOT
    # The codec reads back what it wrote, less what this layout does not carry.
    sent = IDESCRIBES[name]
    assert td.IDESCRIBE.decode_record(wire, outpar=outpar).input_fields == [
        dataclasses.replace(
            f,
            direction=f.direction if outpar else 0,
            lead_byte=f.lead_byte if sent.flag else 0,
            lead_name=f.lead_name if sent.flag else b"",
        )
        for f in sent.input_fields
    ]


def test_exact_layouts() -> None:
    # A column with two empty names is 30 bytes; the whole empty describe body is 18.
    assert len(td.DESCRIBE.encode(td.Describe())) == 2 + 18
    one_column = td.DESCRIBE.encode(td.Describe(output_fields=[td.OutputField()]))
    assert len(one_column) == 2 + 18 + 30
    # A parameter with empty names is 22 bytes, 23 with the direction byte.
    plain = td.IDESCRIBE.encode(td.IDescribe(input_fields=[td.InputField()]))
    assert len(plain) == 2 + 4 + 22
    body = struct.pack(">HHB", 1, 0, 7) + struct.pack(">HI", 0x0302, 0x00010005) + bytes(16)
    token, rest = read_token(driver.SQ_IDESCRIBE, [body + EOT], OUTPAR_FEATURES)
    (param,) = fields(token)["input_fields"]
    assert (param["direction"], param["data_type"], param["extended_id"]) == (7, 2, 5)
    assert rest == EOT


@pytest.mark.parametrize(
    "word, col_type, nullable",
    [(0x0002, 2, True), (0x0102, 2, False), (0xFE02, 2, True), (0xFF02, 2, False)],
)
def test_type_word(word: int, col_type: int, nullable: bool) -> None:
    column = struct.pack(">IIHI", 1, 0, word, 0) + bytes(16)
    body = struct.pack(">HHIIHI", 0, 0, 0, 0, 1, 0) + column
    token, _ = read_token(driver.SQ_DESCRIBE, [body + EOT])
    (f,) = fields(token)["output_fields"]
    assert (f["col_type"], f["nullable"]) == (col_type, nullable)


def all_splits(data: bytes) -> list[list[bytes]]:
    return [split_at(data, i) for i in range(1, len(data))] + [
        [data[i : i + 1] for i in range(len(data))]
    ]


def test_split_replies_read_like_whole_ones() -> None:
    cases = [
        (driver.SQ_DESCRIBE, td.DESCRIBE.encode(DESCRIBES["columns, odd string table"]), None),
        (driver.SQ_IDESCRIBE,
         td.IDESCRIBE.encode(IDESCRIBES["named parameters"], outpar=True), OUTPAR_FEATURES),
    ]
    for cls, wire, features in cases:
        body = wire[2:] + EOT
        whole, _ = read_token(cls, [body], features)
        for chunks in all_splits(body):
            token, rest = read_token(cls, chunks, features)
            assert fields(token) == fields(whole)
            assert rest == EOT


def test_direction_byte_follows_each_connections_own_features() -> None:
    body = td.IDESCRIBE.encode(IDESCRIBES["plain parameters"], outpar=True)[2:] + EOT
    token, rest = read_token(driver.SQ_IDESCRIBE, [body], OUTPAR_FEATURES)
    assert [p["direction"] for p in fields(token)["input_fields"]] == [1, 2, 0]
    plain = td.IDESCRIBE.encode(IDESCRIBES["plain parameters"], outpar=False)[2:] + EOT
    token, rest = read_token(driver.SQ_IDESCRIBE, [plain], NO_FEATURES)
    assert [p["direction"] for p in fields(token)["input_fields"]] == [0, 0, 0]
    assert rest == EOT


def test_buffer_without_own_features_reads_no_directions() -> None:
    # A buffer whose connection has not negotiated reads parameter descriptions without the
    # direction byte, whatever the last negotiation of any other connection agreed on.
    last = t.internal_refs()["final_protocol_header"]
    saved = bytes(last)
    body = td.IDESCRIBE.encode(IDESCRIBES["plain parameters"], outpar=False)[2:] + EOT
    try:
        for byte8 in (0x04, 0x00):
            last[8] = byte8
            token, rest = read_token(driver.SQ_IDESCRIBE, [body], None)
            described = fields(token)["input_fields"]
            assert [p["data_type"] for p in described] == [2, 40, 5]
            assert [p["direction"] for p in described] == [0, 0, 0]
            assert rest == EOT
    finally:
        last[:] = saved


@pytest.mark.parametrize("features", [b"", bytes(8), b"\xff" * 8])
def test_short_feature_bytes_mean_no_direction_byte(features: bytes) -> None:
    body = td.IDESCRIBE.encode(IDESCRIBES["plain parameters"], outpar=False)[2:] + EOT
    token, rest = read_token(driver.SQ_IDESCRIBE, [body], features)
    assert [p["data_type"] for p in fields(token)["input_fields"]] == [2, 40, 5]
    assert rest == EOT


def test_truncated_reply_keeps_complete_descriptors() -> None:
    wire = td.DESCRIBE.encode(DESCRIBES["columns, odd string table"])[2:]
    cut = 18 + 30 + 5  # the header, the first column and part of the second
    token = driver.SQ_DESCRIBE()
    with pytest.raises(Error) as info:
        t.unpack_token(token, recv_buffer(wire[:cut]))
    assert info.value.code == "ERR_CONNECTION_CLOSED"
    got = fields(token)
    assert (got["column_count"], got["string_table"]) == (3, None)
    assert got["output_fields"] == [expected_output_field(COLUMNS[0])]


def test_oversized_string_table_is_refused() -> None:
    body = struct.pack(">HHIIHI", 2, 1, 0, 0, 0, MAX_REPLY + 1)
    with pytest.raises(Error) as info:
        read_token(driver.SQ_DESCRIBE, [body + b"x" * 64])
    assert info.value.code == "ERR_INVALID_REPLY"


def test_constructor_arguments() -> None:
    for cls in (driver.SQ_DESCRIBE, driver.SQ_IDESCRIBE, driver.InputField):
        with pytest.raises(TypeError):
            cls(1)
    assert fields(driver.OutputField(1, x=2))["col_type"] == 0


def test_text_forms() -> None:
    token, _ = read_token(driver.SQ_DESCRIBE, [td.DESCRIBE.encode(DESCRIBES["no columns"])[2:]])
    assert str(token) == (
        "SQ_DESCRIBE(8)\n        stmt type: 4\n        stmt id: 7\n"
        "        tuple size: 0\n        column count: 0"
    )
    d = td.Describe(2, 1, 0, 4, None, [COLUMNS[1]])
    token, _ = read_token(driver.SQ_DESCRIBE, [td.DESCRIBE.encode(d)[2:]])
    pad = "\n            "
    assert str(token) == (
        "SQ_DESCRIBE(8)\n        stmt type: 2\n        stmt id: 1\n        tuple size: 4\n"
        "        column count: 1"
        f"{pad}field index: 2{pad}column type: 13{pad}allow null: False"
        f"{pad}column extended id: 0{pad}owner name: b'own'{pad}extended name: b'tname'"
        f"{pad}length: 255\n        Data in String table: None"
    )
    i = td.IDescribe(0, 0, PARAMS)
    token, _ = read_token(driver.SQ_IDESCRIBE, [td.IDESCRIBE.encode(i)[2:]], NO_FEATURES)
    block = (
        "{pad}Parameter type: {t}{pad}direction: 0{pad}Parameter Extended Id: {e}"
        "{pad}owner name: {o!r}{pad}extended name: {n!r}{pad}Length: {ln}"
    )
    assert str(token) == "SQ_IDESCRIBE(125)\n        input fields: 3" + "".join(
        block.format(pad=pad, t=p.data_type, e=p.extended_id, o=p.owner_name,
                     n=p.extended_name, ln=p.length)
        for p in PARAMS
    )
    assert str(driver.SQ_IDESCRIBE()) == "SQ_IDESCRIBE(125)\n        input fields: 0"


def test_text_of_a_shared_descriptor_list_holding_another_object() -> None:
    # The cursor keeps the column list; whatever it holds shows by its own text.
    token = driver.SQ_DESCRIBE()
    t.set_wire_fields(token, column_count=1, output_fields=["other"])
    assert str(token).endswith("\n            other\n        Data in String table: None")


def test_column_descriptions_pickle_and_parameter_descriptions_do_not() -> None:
    body = td.DESCRIBE.encode(DESCRIBES["columns, odd string table"])[2:]
    token, _ = read_token(driver.SQ_DESCRIBE, [body])
    for column in t.wire_fields(token)["output_fields"]:
        assert fields(pickle.loads(pickle.dumps(column))) == fields(column)
    with pytest.raises(TypeError):
        pickle.dumps(driver.InputField())
