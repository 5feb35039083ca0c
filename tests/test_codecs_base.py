"""Codec base: NULL bind frames, SQLNULL, unimplemented operations, trace texts, and the
codec classes with their table."""

from __future__ import annotations

import pytest
from class_order import CODECS

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import NotSupportedError

# Every codec class in readying order, with its base class.
CODEC_CLASSES = CODECS

CODEC_TABLE = {
    0: "SQLCHAR", 15: "SQLNCHAR", 13: "SQLVARCHAR", 16: "SQLNVARCHAR", 63: "SQLVARCHAR2",
    64: "SQLNVARCHAR2", 2: "SQLINT", 6: "SQLSERIAL", 1: "SQLSMALLINT", 17: "SQLINT8",
    52: "SQLBIGINT", 18: "SQLSERIAL8", 53: "SQLBIGSERIAL", 7: "SQLDATE", 3: "SQLFLOAT",
    4: "SQLSMALLFLOAT", 5: "SQLDECIMAL", 10: "SQLDTIME", 65: "SQLTIMESTAMP_TZ",
    14: "SQLINTERVAL", 41: "SQLUDTFIXED", 45: "SQLBOOL", 44: "SQLSENDRECV", 43: "SQLLVARCHAR",
    40: "SQLUDTVAR", 2003: "SQLCURSOR", 11: "SQLBYTE", 12: "SQLTEXT", 2004: "SQLJSON",
    2005: "SQLCLOB2", 9: "SQLNULL",
}

# Codecs made without a value, with their type code and precision word.
CODEC_DEFAULTS = {
    "SQLType": (0, 0), "SQLCHAR": (0, 0), "SQLNCHAR": (15, 0), "SQLVARCHAR": (13, 0),
    "SQLNVARCHAR": (16, 0), "SQLVARCHAR2": (63, 0), "SQLNVARCHAR2": (64, 0),
    "SQLLVARCHAR": (43, 0), "SQLCLOB2": (43, 0), "SQLJSON": (43, 0), "SQLRAW": (44, 0),
    "SQLUDTVAR": (40, 0), "SQLUDTFIXED": (41, 0), "SQLSENDRECV": (44, 0), "SQLBOOL": (45, 0),
    "SQLBYTE": (11, 0), "SQLTEXT": (11, 0), "SQLINT": (2, 0x0A00), "SQLSERIAL": (6, 0x0A00),
    "SQLSMALLINT": (1, 0x0A00), "SQLBIGINT": (52, 0x0A00), "SQLBIGSERIAL": (53, 0x0A00),
    "SQLCURSOR": (2003, 0x0A00), "SQLINT8": (17, 0x1300), "SQLSERIAL8": (18, 0x1300),
    "SQLFLOAT": (3, 0), "SQLSMALLFLOAT": (4, 0),
}


def test_codec_classes_are_readied_in_order_with_their_bases() -> None:
    names = [n for n, _ in CODEC_CLASSES]
    order = [n for n in vars(driver) if n in dict(CODEC_CLASSES) or n == "SQLType"]
    assert order == ["SQLType", *names]
    for name, base in CODEC_CLASSES:
        cls = getattr(driver, name)
        assert cls.__bases__ == (getattr(driver, base),)
        assert cls.__module__ == "nivradb.driver"


def test_codec_table() -> None:
    table = driver.sqli_datatye_mapping
    assert {code: cls.__name__ for code, cls in table.items()} == CODEC_TABLE
    assert list(table) == list(CODEC_TABLE)
    assert all(table[code] is getattr(driver, name) for code, name in CODEC_TABLE.items())
    assert driver.SQLRAW not in table.values()
    with pytest.raises(KeyError):
        table[8]


@pytest.mark.parametrize(("name", "defaults"), CODEC_DEFAULTS.items())
def test_none_binds_as_the_six_byte_null_frame(name: str, defaults: tuple[int, int]) -> None:
    codec = getattr(driver, name)()
    code, precision = defaults
    fields = t.codec_fields(codec)
    assert fields[:3] == (code, 0, precision)
    assert fields[3] is None and fields[4] is None and fields[5] == "utf-8"
    assert t.codec_pack(codec) == code.to_bytes(2, "big") + b"\xff\xff\x00\x00"


@pytest.mark.parametrize("name", ["SQLType", "SQLUDTVAR", "SQLUDTFIXED", "SQLBOOL"])
def test_binding_a_value_without_a_bind_form_is_not_implemented(name: str) -> None:
    with pytest.raises(NotImplementedError):
        t.codec_pack(getattr(driver, name)(True))


@pytest.mark.parametrize(
    "name", ["SQLType", "SQLBYTE", "SQLTEXT", "SQLUDTVAR", "SQLUDTFIXED", "SQLSENDRECV"]
)
def test_codecs_without_a_put_image(name: str) -> None:
    with pytest.raises(NotImplementedError):
        t.codec_put_bytes(getattr(driver, name)(b"x"), 4)


def test_null_codec_has_no_put_image() -> None:
    with pytest.raises(NotImplementedError):
        t.codec_put_bytes(t.make_null(2), 4)


def test_false_zero_and_empty_are_values_not_null() -> None:
    assert t.codec_pack(driver.SQLINT(0))[6:] == b"\x00\x00\x00\x00"
    assert t.codec_pack(driver.SQLINT(False))[6:] == b"\x00\x00\x00\x00"
    assert t.codec_pack(driver.SQLCHAR("")) == b"\x00\x00" * 4


def test_constructor_arguments() -> None:
    assert t.codec_fields(driver.SQLINT(data=5))[4] == 5
    with pytest.raises(TypeError):
        driver.SQLINT(1, 2)
    with pytest.raises(TypeError):
        driver.SQLINT(value=1)
    with pytest.raises(TypeError, match="expected InputField, got int"):
        driver.SQLNULL(3)
    with pytest.raises(TypeError):
        driver.SQLNULL()


@pytest.mark.parametrize(
    ("data_type", "ext", "sent_as", "expected"),
    [
        (14, 0, 9, b"\x00\x09\xff\xff\x00\x00"),
        (40, 7, 13, b"\x00\x0d\xff\xff\x00\x00"),
        (51, 0, 0, b"\x00\x00\xff\xff\x00\x00"),
        (2, 0, 2, b"\x00\x02\xff\xff\x00\x00"),
        # UDT forms carry the owner and type names (padded to even length) before FF FF 00 00.
        (41, 5, 45, b"\x00\x2d\x00\x00\x00\x07boolean\x00\xff\xff\x00\x00"),
        (41, 10, 44, b"\x00\x2c\x00\x00\x00\x04blob\xff\xff\x00\x00"),
        (41, 33, 44, b"\x00\x2c\x00\x00\x00\x04blob\xff\xff\x00\x00"),
        (44, 0, 44, b"\x00\x2c\x00\x00\x00\x04blob\xff\xff\x00\x00"),
        (45, 0, 45, b"\x00\x2d\x00\x00\x00\x04blob\xff\xff\x00\x00"),
    ],
)
def test_null_codec_frames(data_type: int, ext: int, sent_as: int, expected: bytes) -> None:
    name = "boolean" if sent_as == 45 and data_type == 41 else "blob"
    codec = t.make_null(data_type, ext, "", name)
    assert t.codec_pack(codec) == expected
    assert t.null_data_type(codec) == sent_as


def test_null_codec_owner_name_padding() -> None:
    codec = t.make_null(41, 11, "abc", "clob")
    assert t.codec_pack(codec) == b"\x00\x2c\x00\x03abc\x00\x00\x04clob\xff\xff\x00\x00"


@pytest.mark.parametrize("ext", [0, 1])
def test_null_codec_refuses_unknown_fixed_udt(ext: int) -> None:
    codec = t.make_null(41, ext)
    with pytest.raises(NotSupportedError, match=f"id {ext} of data type SQLUDTFIXED"):
        t.codec_pack(codec)
    assert t.codec_pack_partial(codec) == b""


def test_trace_texts() -> None:
    assert str(driver.SQLINT(7)) == "            type: SQLINT\n            data: 7"
    assert str(driver.SQLCHAR()) == "            type: SQLCHAR\n            data: None"
    long_text = "x" * 150
    assert str(driver.SQLCHAR(long_text)).endswith("data: '" + "x" * 100 + "...'")
    assert str(driver.SQLRAW(b"y" * 101)).endswith("data: b'" + "y" * 100 + "...'")
    assert str(driver.SQLCHAR("z" * 100)).endswith("'" + "z" * 100 + "'")


def test_null_codec_trace_text() -> None:
    codec = t.make_null(40)
    t.codec_pack(codec)
    assert str(codec) == "            type: SQLVARCHAR\n            data: <NULL>"
    odd = t.make_null(99)
    t.codec_pack(odd)
    assert str(odd) == "            type: 99\n            data: <NULL>"


def test_null_codec_from_a_parameter_descriptor() -> None:
    field = driver.InputField()
    t.set_wire_fields(
        field, data_type=41, extended_id=5, owner_name=b"ab", extended_name=b"boolean", length=3
    )
    codec = driver.SQLNULL(field)
    assert t.codec_pack(codec) == b"\x00\x2d\x00\x02ab\x00\x07boolean\x00\xff\xff\x00\x00"
    assert str(codec) == "            type: SQLBOOL\n            data: <NULL>"


def test_descriptor_reader_is_shared_by_every_copy_of_the_core() -> None:
    # The test module links its own copy of the core; it must read an InputField through
    # the reader that the driver registered, not a copy of its own left unset.
    field = driver.InputField()
    t.set_wire_fields(
        field, data_type=41, extended_id=10, owner_name=b"o", extended_name=b"blob", length=72
    )
    assert t.param_field(field) == (72, 41, 10, b"o", b"blob")
    assert t.param_field(3) is None
