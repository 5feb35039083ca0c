"""Bind and blob tokens: bound values through their codecs, blob pieces both ways."""

from __future__ import annotations

import struct
from datetime import date
from decimal import Decimal
from typing import Any

import pytest
from sqliserver import tokens
from sqliserver.tokens import REPLY
from sqliserver.tokens_bind import blob_pieces
from tokens_support import packed, read_reply, unpacked

from nivradb import _testing as t
from nivradb import driver

INT_TYPE = 2


def bind(count: int, values: list[Any]) -> Any:
    token = driver.SQ_BIND(count)
    t.set_token_fields(token, values=values)
    return token


@pytest.mark.parametrize(
    ("token", "wire"),
    [
        (bind(0, []), "0005 0000"),
        (bind(1, [driver.SQLINT(None)]), "0005 0001 0002 ffff 0000"),
        (bind(2, [driver.SQLINT(5), driver.SQLINT(-1)]),
         "0005 0002 0002 0000 0a00 00000005 0002 0000 0a00 ffffffff"),
        # The count is written as given and every value follows, whatever their number.
        (bind(2, [driver.SQLINT(1)] * 3),
         "0005 0002" + " 0002 0000 0a00 00000001" * 3),
        (bind(0, [driver.SQLINT(1)]), "0005 0000 0002 0000 0a00 00000001"),
    ],
)  # fmt: skip
def test_bind_writes_its_count_then_every_value(token: Any, wire: str) -> None:
    assert packed(token) == bytes.fromhex(wire)


def test_bind_as_the_server_reads_it() -> None:
    data = packed(bind(3, [driver.SQLINT(7), driver.SQLINT(None), driver.SQLINT(-2)]))
    assert tokens.codec("SQ_BIND").decode(data) == {
        "count": 3,
        "values": [
            {"type": INT_TYPE, "value": 7},
            {"type": INT_TYPE, "value": None},
            {"type": INT_TYPE, "value": -2},
        ],
    }


def blob_null(owner: bytes, name: bytes) -> Any:
    field = driver.InputField()
    t.set_wire_fields(field, data_type=41, extended_id=10, owner_name=owner, extended_name=name)
    return driver.SQLNULL(field)


@pytest.mark.parametrize(
    ("codec", "expected"),
    [
        (driver.SQLSMALLINT(-3), {"type": 1, "value": -3}),
        (driver.SQLBIGINT(2**40), {"type": 52, "value": 2**40}),
        (driver.SQLFLOAT(1.5), {"type": 3, "value": 1.5}),
        (driver.SQLSMALLFLOAT(0.25), {"type": 4, "value": 0.25}),
        (driver.SQLINT8(-(2**33 + 5)), {"type": 17, "value": -(2**33 + 5)}),
        (driver.SQLDATE(date(2020, 1, 2)),
         {"type": 7, "value": (date(2020, 1, 2) - date(1900, 1, 1)).days + 1}),
        (driver.SQLCHAR("abc"), {"type": 0, "value": b"abc"}),
        (driver.SQLVARCHAR("xy"), {"type": 13, "value": b"xy"}),
        # 123.45: two integer digit bytes (exponent byte 0x40 + 2, sign bit set), then the
        # base-100 digits 01 23 45; precision is 5 digits and 2 fraction digits.
        (driver.SQLDECIMAL(Decimal("123.45")),
         {"type": 5, "precision": 0x0502, "value": bytes([0xC2, 1, 23, 45])}),
        (driver.SQLLVARCHAR("lv"), {"type": 43, "udt_name": b"lvarchar", "value": b"lv"}),
        (driver.SQLRAW(b"r"), {"type": 44, "udt_name": b"raw", "value": b"r"}),
        (driver.SQLLVARCHAR(None), {"type": 43, "value": None}),
        (driver.SQLFLOAT(None), {"type": 3, "value": None}),
        # A NULL for a BLOB parameter travels as type 44 with the UDT's names.
        (blob_null(b"owner", b"blob"),
         {"type": 44, "owner_name": b"owner", "extended_name": b"blob", "value": None}),
    ],
)  # fmt: skip
def test_bound_values_as_the_server_reads_them(codec: Any, expected: dict[str, Any]) -> None:
    data = packed(bind(2, [codec, driver.SQLINT(9)]))
    assert tokens.codec("SQ_BIND").decode(data)["values"] == [
        expected,
        {"type": INT_TYPE, "value": 9},
    ]


@pytest.mark.parametrize("element", [None, 5, b"\x00\x02", driver.SQ_EOT()])
def test_bind_refuses_an_element_that_is_not_a_codec(element: Any) -> None:
    buf = driver.SendBuffer()
    token = bind(2, [driver.SQLINT(1), element])
    with pytest.raises(TypeError, match="Cannot convert .* to nivradb.driver.SQLType"):
        t.pack_token(token, buf)
    # What came before the bad element stays written.
    assert t.buffer_data(buf) == bytes.fromhex("0005 0002 0002 0000 0a00 00000001")


def test_bind_text_shows_each_value_after_the_count() -> None:
    assert str(bind(0, [driver.SQLINT(1)])) == "SQ_BIND(5)\n        count: 0"
    # A count without values still opens the value lines.
    assert str(bind(2, [])) == "SQ_BIND(5)\n        count: 2\n"
    two = str(bind(2, [driver.SQLINT(1), driver.SQLINT(2)]))
    assert two == "SQ_BIND(5)\n        count: 2\n" + "\n".join(
        str(driver.SQLINT(v)) for v in (1, 2)
    )
    token = bind(1, [driver.SQLINT(42)])
    lines = str(token).split("\n")
    assert lines[:2] == ["SQ_BIND(5)", "        count: 1"]
    assert lines[2:] == str(driver.SQLINT(42)).split("\n")
    assert all(line.startswith(" " * 12) for line in lines[2:]) and len(lines) == 4


@pytest.mark.parametrize(
    ("count", "error", "text"),
    [
        (65536, OverflowError, "value too large to convert to uint16_t"),
        (-1, OverflowError, "can't convert negative value to uint16_t"),
        (None, TypeError, None),
    ],
)
def test_count_constructors_check_the_range(count: Any, error: type, text: str | None) -> None:
    for cls in (driver.SQ_BIND, driver.SQ_BBIND):
        with pytest.raises(error, match=text):
            cls(count)


def test_bbind_and_fetchblob_layouts() -> None:
    assert packed(driver.SQ_BBIND(3)) == bytes.fromhex("0029 0003")
    assert packed(driver.SQ_BBIND(count=65535)) == tokens.encode("SQ_BBIND", {"count": 65535})
    assert str(driver.SQ_BBIND(3)) == "SQ_BBIND(41)\n        count: 3"
    for descriptor in (b"", bytes(range(10)), bytes(range(70))):
        token = driver.SQ_FETCHBLOB(1, 2)
        t.set_token_fields(token, blob_descriptor=descriptor)
        data = packed(token)
        assert len(data) == 66
        assert data == b"\x00\x26" + descriptor[:64].ljust(64, b"\x00")
        assert tokens.codec("SQ_FETCHBLOB").decode(data)["blob_descriptor"] == data[2:]
        assert str(token) == "SQ_FETCHBLOB(38)"


@pytest.mark.parametrize("data", [b"", b"abc", b"abcd", bytes(1024)])
def test_blob_pieces_both_ways(data: bytes) -> None:
    token = driver.SQ_BLOB()
    t.set_token_fields(token, data=data)
    assert packed(token) == tokens.encode("SQ_BLOB", {"data": data})
    reply = tokens.encode("SQ_BLOB", {"data": data}, REPLY) + b"\x00\x0c"
    for cut in range(1, len(reply)):
        blob, _eot = read_reply(reply, cut)
        assert t.token_fields(blob)["data"] == data
        assert str(blob) == "SQ_BLOB(39)"


def test_blob_layouts_and_value_pieces() -> None:
    assert packed(driver.SQ_BLOB()) == bytes.fromhex("0027 0000")
    token = driver.SQ_BLOB()
    t.set_token_fields(token, data=b"12345")
    assert packed(token) == bytes.fromhex("0027 0005") + b"12345\x00"
    got = unpacked(driver.SQ_BLOB, struct.pack(">H", 3) + b"xyz\x00" + b"\x00\x0c")
    assert t.token_fields(got)["data"] == b"xyz"
    assert [len(p["data"]) for p in blob_pieces(bytes(2050))] == [1024, 1024, 2, 0]


def test_blob_without_data_fails_after_its_code() -> None:
    buf = driver.SendBuffer()
    for token, field in ((driver.SQ_BLOB(), "data"), (driver.SQ_FETCHBLOB(), "blob_descriptor")):
        t.set_token_fields(token, **{field: None})
        with pytest.raises(TypeError, match="expected bytes, NoneType found"):
            t.pack_token(token, buf)
