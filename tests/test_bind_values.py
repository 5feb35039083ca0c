"""Binding values: the check that a variable's type makes of each value, and the bind form
in which each value travels for each parameter type."""

from __future__ import annotations

import random
import struct
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest
from sqliserver import tokens

from nivradb import IntervalYM, driver
from nivradb import _testing as t
from nivradb.exceptions import DataError, Error, ProgrammingError

NULL = -65536  # the NULL bind frame after the type code: indicator FFFF, precision 0


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def b16(data: bytes) -> bytes:
    """Bytes with a 16-bit length, padded to an even count."""
    return struct.pack(">H", len(data)) + data + b"\x00" * (len(data) & 1)


def b32(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data + b"\x00" * (len(data) & 1)


def head(code: int, precision: int) -> bytes:
    """Type code, indicator 0 and precision word: the head of most bind frames."""
    return struct.pack(">HHH", code, 0, precision)


def int_frame(value: int) -> bytes:
    return head(2, 0x0A00) + struct.pack(">i", value)


def bigint_frame(value: int) -> bytes:
    return head(52, 0x0A00) + struct.pack(">q", value)


def char_frame(data: bytes) -> bytes:
    return head(0, 0) + b16(data)


def udt_frame(code: int, udt_name: bytes, data: bytes) -> bytes:
    """LVARCHAR and RAW: type code, UDT word 0, the UDT name, indicator and precision 0,
    then the value with a 32-bit length."""
    return struct.pack(">HH", code, 0) + b16(udt_name) + struct.pack(">HH", 0, 0) + b32(data)


def byte_frame(size: int) -> bytes:
    """A BYTE or TEXT descriptor: 16 zero bytes, the size, 40 zero bytes."""
    return struct.pack(">HI", 11, 64) + bytes(16) + struct.pack(">q", size) + bytes(40)


def null_frame(code: int) -> bytes:
    return struct.pack(">Hi", code, NULL)


def named_null_frame(code: int, owner: bytes, name: bytes) -> bytes:
    return struct.pack(">H", code) + b16(owner) + b16(name) + struct.pack(">i", NULL)


def input_field(data_type: int, extended_id: int = 0, extended_name: bytes = b"") -> Any:
    field = driver.InputField()
    t.set_wire_fields(
        field, data_type=data_type, extended_id=extended_id, owner_name=b"nivra",
        extended_name=extended_name,
    )
    return field


# parameter kind: (type of the parameter's variable, parameter's data type, extended id, name)
PARAMETERS = {
    "INTEGER": ("DB_TYPE_BINARY_INTEGER", 2, 0, b""),
    "FLOAT": ("DB_TYPE_BINARY_FLOAT", 3, 0, b""),
    "DECIMAL": ("DB_TYPE_NUMBER", 5, 0, b""),
    "VARCHAR": ("DB_TYPE_VARCHAR", 13, 0, b""),
    "VARCHAR of bytes": ("DB_TYPE_BYTE", 13, 0, b""),
    "LVARCHAR": ("DB_TYPE_VARCHAR", 40, 1, b"lvarchar"),
    "JSON": ("DB_TYPE_JSON", 40, 25, b"json"),
    "RAW": ("DB_TYPE_RAW", 40, 35, b"raw"),
    "BYTE": ("DB_TYPE_BYTE", 11, 0, b""),
    "TEXT": ("DB_TYPE_TEXT", 12, 0, b""),
    "CLOB of text": ("DB_TYPE_VARCHAR", 41, 11, b"clob"),
    "BLOB of bytes": ("DB_TYPE_BYTE", 41, 10, b"blob"),
    "NCLOB of text": ("DB_TYPE_VARCHAR", 41, 31, b"nclob"),
    "LONG of text": ("DB_TYPE_LONG", 41, 33, b"long"),
    "CLOB2": ("DB_TYPE_CLOB2", 40, 29, b"clob2"),
    "other variable UDT": ("DB_TYPE_VARCHAR", 40, 99, b"udt"),
    "other fixed UDT": ("DB_TYPE_VARCHAR", 41, 99, b"udt"),
    "CLOB": ("DB_TYPE_CLOB", 41, 11, b"clob"),
    "BOOLEAN": ("DB_TYPE_BOOLEAN", 41, 5, b"boolean"),
    "INTEGER of bools": ("DB_TYPE_BOOLEAN", 2, 0, b""),
    "DATE": ("DB_TYPE_DATE", 7, 0, b""),
    "DATETIME": ("DB_TYPE_TIMESTAMP", 10, 0, b""),
    "TIMESTAMP TZ": ("DB_TYPE_TIMESTAMP_TZ", 65, 0, b""),
    "INTERVAL DS": ("DB_TYPE_INTERVAL_DS", 14, 0, b""),
    "INTERVAL YM": ("DB_TYPE_INTERVAL_YM", 14, 0, b""),
    "CURSOR": ("DB_TYPE_CURSOR", 52, 0, b""),
}

SAMPLE = datetime(2020, 1, 15, 12, 34, 56, 789010)
SAMPLE_IMAGE = "C71414010F0C22384E5A0A"  # YEAR TO FRACTION(5): 20 20 01 15 12 34 56 78 90 10
WEST = timezone(-timedelta(hours=3, minutes=30))
LONG_TEXT = "x" * 65534  # the longest value bound inline to a large-object parameter

# (parameter kind, Python value, bind frame or (error class, code or message), blob entry)
CASES: list[tuple[str, Any, Any, Any]] = [
    ("INTEGER", 7, int_frame(7), ()),
    ("INTEGER", 2147483647, int_frame(2147483647), ()),
    ("INTEGER", -2147483647, int_frame(-2147483647), ()),
    ("INTEGER", 2147483648, bigint_frame(2147483648), ()),
    ("INTEGER", -2147483648, bigint_frame(-2147483648), ()),
    ("INTEGER", 2**63 - 1, bigint_frame(2**63 - 1), ()),
    ("INTEGER", 2**63, (OverflowError, "value too large to convert to int64_t"), ()),
    # The smallest BIGINT is the column's NULL image: refused, never stored as NULL.
    ("INTEGER", -(2**63), (OverflowError, "value too large to convert to int64_t"), ()),
    ("INTEGER", True, int_frame(1), ()),
    ("INTEGER", -1.9, int_frame(-1), ()),
    ("INTEGER", Decimal("7.5"), int_frame(7), ()),
    ("INTEGER", float("nan"), (Error, "ERR_NUMBER_NOT_FINITE"), ()),
    ("INTEGER", Decimal("NaN"), (Error, "ERR_NUMBER_NOT_FINITE"), ()),
    ("INTEGER", "5", (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("INTEGER", None, null_frame(2), ()),
    ("FLOAT", 1.5, head(3, 0) + struct.pack(">d", 1.5), ()),
    ("FLOAT", 7, head(3, 0) + struct.pack(">d", 7.0), ()),
    ("FLOAT", Decimal("0.25"), head(3, 0) + struct.pack(">d", 0.25), ()),
    ("FLOAT", float("inf"), (Error, "ERR_NUMBER_NOT_FINITE"), ()),
    ("FLOAT", 2**1024, (OverflowError, "int too large to convert to float"), ()),
    ("FLOAT", None, null_frame(3), ()),
    ("DECIMAL", Decimal("123.45"), head(5, 0x0502) + b16(h("C201172D")), ()),
    ("DECIMAL", 0.1, head(5, 0x0101) + b16(h("C00A")), ()),
    ("DECIMAL", -1, head(5, 0x0100) + b16(h("3E63")), ()),
    # Floats and ints by their text: 1e-05 is .00 00 10, 1.5e+20 the 21 digits 015 and 19
    # zeros, 10**40 the 41 digits 01 and 40 zeros.
    ("DECIMAL", 1e-05, head(5, 0x0105) + b16(h("C000000A")), ()),
    ("DECIMAL", 1.5e20, head(5, 0x1500) + b16(h("CB0132" + "00" * 9)), ()),
    ("DECIMAL", 10**40, head(5, 0x2900) + b16(h("D501" + "00" * 20)), ()),
    # A float's text as its repr lays it out: fixed from 1e-4 below 1e16 (with ".0" after
    # a whole number), exponent form outside; an int beyond 64 bits by its own text.
    ("DECIMAL", 100.0, head(5, 0x0401) + b16(h("C2010000")), ()),
    ("DECIMAL", 1234567890123456.0, head(5, 0x1101) + b16(h("C80C22384E5A0C223800")), ()),
    ("DECIMAL", 1e16, head(5, 0x1100) + b16(h("C9010000000000000000")), ()),
    ("DECIMAL", 0.0001, head(5, 0x0104) + b16(h("C00001")), ()),
    ("DECIMAL", 1.234e-05, head(5, 0x0408) + b16(h("C000000C22")), ()),
    ("DECIMAL", 0.1 + 0.2, head(5, 0x1111) + b16(h("C01E0000000000000028")), ()),
    ("DECIMAL", -0.0, head(5, 0x0101) + b16(h("3F00")), ()),
    ("DECIMAL", 0, head(5, 0x0100) + b16(h("C100")), ()),
    ("DECIMAL", -12345678901234567, head(5, 0x1100) + b16(h("36624C36200A624C3621")), ()),
    ("DECIMAL", 2**63, head(5, 0x1300) + b16(h("CA091621480344364D3A08")), ()),
    # A float beyond the DECIMAL exponents (10^126 on, below 10^-130) goes as a FLOAT.
    ("DECIMAL", 1.7976931348623157e308, head(3, 0) + struct.pack(">d", 1.7976931348623157e308), ()),
    ("DECIMAL", -1e126, head(3, 0) + struct.pack(">d", -1e126), ()),
    ("DECIMAL", 9.99e125, head(5, 0x7E00) + b16(h("FF63" + "5A" + "00" * 61)), ()),
    ("DECIMAL", 1e-130, head(5, 0x0182) + b16(h("C0" + "00" * 64 + "01")), ()),
    ("DECIMAL", 9e-131, head(3, 0) + struct.pack(">d", 9e-131), ()),
    ("DECIMAL", -9.95e125, head(3, 0) + struct.pack(">d", -9.95e125), ()),  # not the NULL image
    ("DECIMAL", 5e-324, head(3, 0) + struct.pack(">d", 5e-324), ()),
    ("DECIMAL", float("nan"), (Error, "ERR_NUMBER_NOT_FINITE"), ()),
    ("DECIMAL", True, head(5, 0x0100) + b16(h("C101")), ()),
    ("DECIMAL", float("inf"), (Error, "ERR_NUMBER_NOT_FINITE"), ()),
    ("DECIMAL", Decimal("NaN"), (Error, "ERR_NUMBER_NOT_FINITE"), ()),
    ("DECIMAL", "12", (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("DECIMAL", None, null_frame(5), ()),
    ("VARCHAR", "abc", char_frame(b"abc"), ()),
    ("VARCHAR", "é", char_frame(b"\xc3\xa9"), ()),
    ("VARCHAR", "a€\U0001F600", char_frame(b"a\xe2\x82\xac\xf0\x9f\x98\x80"), ()),
    ("VARCHAR", "€" * 400, char_frame(b"\xe2\x82\xac" * 400), ()),
    ("VARCHAR", "a\udc80", (Error, "ERR_UNENCODABLE_TEXT"), ()),
    ("VARCHAR", b"abc", char_frame(b"abc"), ()),
    ("VARCHAR", "x" * 65535, char_frame(b"x" * 65535), ()),
    ("VARCHAR", "x" * 65536, (Error, "ERR_DATA_TOO_LONG_FOR_DB_TYPE"), ()),
    ("VARCHAR", bytearray(b"a"), (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("VARCHAR", 5, (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    # A NUL alone, blank-padded or not, is the bytes of NULL: refused, never stored as NULL.
    ("VARCHAR", "\x00", (Error, "ERR_TEXT_IS_NULL_IMAGE"), ()),
    ("VARCHAR", "\x00  ", (Error, "ERR_TEXT_IS_NULL_IMAGE"), ()),
    ("VARCHAR", b"\x00 ", (Error, "ERR_TEXT_IS_NULL_IMAGE"), ()),
    ("VARCHAR", "\x00x", char_frame(b"\x00x"), ()),
    ("VARCHAR", " \x00", char_frame(b" \x00"), ()),
    ("VARCHAR", "\x00\x00", char_frame(b"\x00\x00"), ()),
    ("VARCHAR", "", char_frame(b""), ()),
    ("VARCHAR", None, null_frame(13), ()),
    ("VARCHAR of bytes", b"\x01\x02", char_frame(b"\x01\x02"), ()),
    ("VARCHAR of bytes", "ab", char_frame(b"ab"), ()),
    ("LVARCHAR", "abc", udt_frame(43, b"lvarchar", b"abc"), ()),
    ("LVARCHAR", None, null_frame(13), ()),
    ("LVARCHAR", "\x00", udt_frame(43, b"lvarchar", b"\x00"), ()),  # NULL is a flag here
    ("JSON", '{"a":1}', udt_frame(43, b"lvarchar", b'{"a":1}'), ()),
    ("RAW", b"\x01\x02", udt_frame(44, b"raw", b"\x01\x02"), ()),
    ("RAW", "ab", udt_frame(44, b"raw", b"ab"), ()),
    ("BYTE", b"abcd", byte_frame(4), (b"abcd", 4)),
    ("BYTE", b"", byte_frame(0), (b"", 0)),
    ("BYTE", None, null_frame(11), ()),
    ("TEXT", "héllo", byte_frame(6), ("héllo".encode(), 6)),
    ("TEXT", None, null_frame(12), ()),
    ("CLOB of text", LONG_TEXT, char_frame(LONG_TEXT.encode()), ()),
    ("CLOB of text", LONG_TEXT + "x", (Error, "ERR_FEATURE_NOT_AVAILABLE"), ()),
    ("CLOB of text", None, named_null_frame(44, b"nivra", b"clob"), ()),
    ("BLOB of bytes", b"\x00\x01", char_frame(b"\x00\x01"), ()),
    ("BLOB of bytes", None, named_null_frame(44, b"nivra", b"blob"), ()),
    ("NCLOB of text", "abc", char_frame(b"abc"), ()),
    ("NCLOB of text", LONG_TEXT + "x", (Error, "ERR_FEATURE_NOT_AVAILABLE"), ()),
    ("NCLOB of text", None, named_null_frame(44, b"nivra", b"nclob"), ()),
    ("LONG of text", "abc", char_frame(b"abc"), ()),
    ("LONG of text", None, named_null_frame(44, b"nivra", b"long"), ()),
    ("CLOB2", "abc", udt_frame(43, b"lvarchar", b"abc"), ()),
    ("other variable UDT", "abc", char_frame(b"abc"), ()),
    ("other variable UDT", None, null_frame(13), ()),
    ("other fixed UDT", "abc", char_frame(b"abc"), ()),
    ("other fixed UDT", None, (Error, "ERR_EXTEND_TYPE_NOT_SUPPORTED"), ()),
    # Text for a CLOB variable goes into a temporary large object, which takes a connection.
    ("CLOB", "text", (Error, "ERR_NOT_CONNECTED"), ()),
    ("CLOB", 5, (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("CLOB", None, named_null_frame(44, b"nivra", b"clob"), ()),
    ("BOOLEAN", True, char_frame(b"t"), ()),
    ("BOOLEAN", False, char_frame(b"f"), ()),
    ("BOOLEAN", 1, char_frame(b"t"), ()),
    # Any other value would lose its meaning as a truth value.
    ("BOOLEAN", 5, (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("BOOLEAN", "no", (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("BOOLEAN", None, named_null_frame(45, b"nivra", b"boolean"), ()),
    ("INTEGER of bools", True, int_frame(1), ()),
    ("INTEGER of bools", False, int_frame(0), ()),
    ("INTEGER of bools", None, null_frame(2), ()),
    # DATE: a day number, day 0 being 1899-12-31.
    ("DATE", date(2020, 1, 15), head(7, 0x0A00) + struct.pack(">i", 43844), ()),
    ("DATE", datetime(2020, 1, 15), head(7, 0x0A00) + struct.pack(">i", 43844), ()),
    ("DATE", datetime(2020, 1, 15, 12), (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("DATE", "2020-01-15", (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("DATE", None, null_frame(7), ()),
    ("DATETIME", SAMPLE, head(10, 0x130F) + b16(h(SAMPLE_IMAGE)), ()),
    ("DATETIME", date(2020, 1, 15), head(10, 0x130F) + b16(h("C71414010F000000000000")), ()),
    ("DATETIME", SAMPLE.replace(tzinfo=WEST),
     (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("DATETIME", None, null_frame(10), ()),
    ("TIMESTAMP TZ", SAMPLE.replace(tzinfo=WEST),
     head(65, 0x130F) + b16(h(SAMPLE_IMAGE + "231E")), ()),
    ("TIMESTAMP TZ", None, null_frame(65), ()),
    ("INTERVAL DS", timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=567890),
     head(14, 0x0D4F) + b16(h("C401020304384E5A")), ()),
    ("INTERVAL DS", IntervalYM(1, 2), (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("INTERVAL DS", None, null_frame(9), ()),
    ("INTERVAL YM", IntervalYM(1, 2), head(14, 0x0602) + b16(h("C6010200000000000000")), ()),
    ("INTERVAL YM", timedelta(1), (Error, "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"), ()),
    ("CURSOR", "c", (Error, "ERR_UNSUPPORTED_TYPE_SET"), ()),
    ("CURSOR", None, null_frame(52), ()),
]  # fmt: skip


def bind(kind: str, value: Any, client_locale: str = "utf-8") -> tuple[bytes, Any]:
    """Stores the value as a variable of the parameter's kind would, then types it for the
    parameter both ways: as a codec object, and written straight into a send buffer (with
    and without the trace's view of it). They must agree; returns (bind frame, blob
    entry)."""
    type_name, data_type, extended_id, name = PARAMETERS[kind]
    dbtype = getattr(driver, type_name)
    field = input_field(data_type, extended_id, name)
    stored = t.check_value(dbtype, value, client_locale)
    codec, blob = t.sqltype_from_value(stored, dbtype, field, client_locale)
    frame = t.codec_pack(codec)
    written, blobs = t.param_codec_write([stored], dbtype, field, client_locale)
    assert (written, blobs) == (frame, [blob])
    # Written while the trace is on: the same bytes, and the codec object the trace shows
    # of them reads as the packed codec object does.
    traced = t.param_codec_write([stored], dbtype, field, client_locale, shown=True)
    assert traced[:2] == (frame, [blob]) and [str(c) for c in traced[2]] == [str(codec)]
    return frame, blob


@pytest.mark.parametrize(("kind", "value", "expected", "blob"), CASES)
def test_bind_form_of_each_value_for_each_parameter_type(
    kind: str, value: Any, expected: Any, blob: Any
) -> None:
    if isinstance(expected, bytes):
        assert bind(kind, value) == (expected, blob)
        return
    error, detail = expected
    with pytest.raises(error) as caught:
        bind(kind, value)
    if error is Error:
        assert caught.value.code == detail
    else:
        assert str(caught.value) == detail


def test_written_decimal_frames_of_ints_and_floats_match_their_decimal_text() -> None:
    # The written frame reads an int or a float without a Decimal; the codec object takes
    # the Decimal of the value's text. Seeded values of every magnitude must agree.
    rnd = random.Random(13)
    values: list[Any] = [rnd.randint(-(2**70), 2**70) >> rnd.randint(0, 70) for _ in range(500)]
    values += [rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-30, 30) for _ in range(500)]
    values += [float(rnd.randint(-(10**17), 10**17)) for _ in range(200)]
    for value in values:
        bind("DECIMAL", value)


@pytest.mark.parametrize(
    ("kind", "value", "frame"), [c[:3] for c in CASES if isinstance(c[2], bytes)]
)
def test_the_server_reads_each_bind_frame_to_its_end(kind: str, value: Any, frame: bytes) -> None:
    # A frame followed by another value: the server must find that value right after it.
    data = struct.pack(">HH", 5, 2) + frame + int_frame(9)
    first, second = tokens.codec("SQ_BIND").decode(data)["values"]
    assert first["type"] == struct.unpack_from(">H", frame)[0]
    assert second == {"type": 2, "value": 9}


def test_text_travels_in_the_connection_locale() -> None:
    assert bind("VARCHAR", "é", "latin-1") == (char_frame(b"\xe9"), ())
    assert bind("VARCHAR", b"\xe9", "latin-1") == (char_frame(b"\xe9"), ())
    with pytest.raises(DataError) as info:
        bind("VARCHAR", "\x00 ", "latin-1")
    assert info.value.code == "ERR_TEXT_IS_NULL_IMAGE"
    assert bind("TEXT", "é", "latin-1") == (byte_frame(1), (b"\xe9", 1))
    with pytest.raises(DataError) as info:
        bind("VARCHAR", "€", "latin-1")
    assert info.value.code == "ERR_UNENCODABLE_TEXT"
    assert isinstance(info.value.__cause__, UnicodeEncodeError)
    with pytest.raises(DataError) as info:
        bind("VARCHAR", b"\xff", "utf-8")
    assert info.value.code == "ERR_INVALID_VALUE_FOR_DB_TYPE"
    assert isinstance(info.value.__cause__, UnicodeDecodeError)


def test_one_resolved_codec_types_every_row_by_its_value() -> None:
    field = input_field(2)
    rows = [7, None, 2**40, True, -2147483648]
    written, blobs = t.param_codec_write(rows, driver.DB_TYPE_BINARY_INTEGER, field)
    assert written == (
        int_frame(7) + null_frame(2) + bigint_frame(2**40) + int_frame(1)
        + bigint_frame(-2147483648)
    )  # fmt: skip
    assert blobs == [()] * 5


def test_a_file_announces_the_bytes_from_its_position_to_its_end(tmp_path: Path) -> None:
    path = tmp_path / "data.bin"
    path.write_bytes(b"0123456789")
    with path.open("rb") as f:
        f.seek(3)
        stored = t.check_value(driver.DB_TYPE_BYTE, f)
        assert stored is f
        frame, blob = bind("BYTE", f)
        assert frame == byte_frame(7)
        assert blob == (f, 7)
        f.seek(12)
        assert bind("BYTE", f) == (byte_frame(0), (f, 0))
    with path.open("rb") as f:
        # A file is always bound to a BLOB parameter through a temporary large object.
        with pytest.raises(Error) as caught:
            bind("BLOB of bytes", f)
        assert caught.value.code == "ERR_FEATURE_NOT_AVAILABLE"
    with path.open("r") as f:
        for kind in ("BYTE", "TEXT", "VARCHAR"):
            with pytest.raises(ProgrammingError, match=r"the file '.*data\.bin' cannot be sent"):
                bind(kind, f)


def test_a_cursor_variable_value_has_no_bind_form() -> None:
    with pytest.raises(Error) as caught:
        t.sqltype_from_value(1, driver.DB_TYPE_CURSOR, input_field(52))
    assert caught.value.code == "ERR_DATATYPE_NOT_SUPPORTED"
    assert caught.value.details == {"data_type": 52}
    with pytest.raises(TypeError, match="Expected InputField, got int"):
        t.sqltype_from_value(1, driver.DB_TYPE_NUMBER, 5)


# (type name, value, what the variable keeps, or REFUSED)
REFUSED = object()
CHECKS: list[tuple[str, Any, Any]] = [
    ("DB_TYPE_NUMBER", True, 1),
    ("DB_TYPE_BINARY_INTEGER", True, 1),
    ("DB_TYPE_BINARY_FLOAT", True, 1.0),
    ("DB_TYPE_BINARY_INTEGER", Decimal("1.5"), 1),
    ("DB_TYPE_BINARY_INTEGER", 1.9, 1),
    ("DB_TYPE_BINARY_INTEGER", -1.9, -1),
    ("DB_TYPE_BINARY_INTEGER", 10**30, 10**30),
    ("DB_TYPE_NUMBER", Decimal("1.5"), Decimal("1.5")),
    ("DB_TYPE_BINARY_FLOAT", Decimal("1.5"), 1.5),
    ("DB_TYPE_NUMBER", "12", REFUSED),
    ("DB_TYPE_VARCHAR", b"abc", "abc"),
    ("DB_TYPE_RAW", "abc", b"abc"),
    ("DB_TYPE_VARCHAR", bytearray(b"a"), REFUSED),
    ("DB_TYPE_RAW", bytearray(b"a"), REFUSED),
    ("DB_TYPE_BOOLEAN", True, True),
    ("DB_TYPE_BOOLEAN", 0, False),
    ("DB_TYPE_BOOLEAN", 1, True),
    ("DB_TYPE_BOOLEAN", 5, REFUSED),
    ("DB_TYPE_BOOLEAN", "", REFUSED),
    ("DB_TYPE_DATE", datetime(2020, 1, 2), datetime(2020, 1, 2)),
    ("DB_TYPE_DATE", datetime(2020, 1, 2, 0, 0, 0, 1), REFUSED),
    ("DB_TYPE_TIMESTAMP", date(2020, 1, 2), date(2020, 1, 2)),
    ("DB_TYPE_TIMESTAMP", datetime(2020, 1, 2, tzinfo=timezone.utc), REFUSED),
    ("DB_TYPE_TIMESTAMP_TZ", date(2020, 1, 2), date(2020, 1, 2)),
    ("DB_TYPE_TIMESTAMP_TZ", SAMPLE.replace(tzinfo=WEST), SAMPLE.replace(tzinfo=WEST)),
    ("DB_TYPE_INTERVAL_YM", timedelta(1), REFUSED),
    ("DB_TYPE_INTERVAL_DS", IntervalYM(1, 0), REFUSED),
    ("DB_TYPE_CLOB", 1.5, REFUSED),
]


@pytest.mark.parametrize(("type_name", "value", "kept"), CHECKS)
def test_value_check_keeps_or_refuses(type_name: str, value: Any, kept: Any) -> None:
    dbtype = getattr(driver, type_name)
    if kept is not REFUSED:
        stored = t.check_value(dbtype, value)
        assert (stored, type(stored)) == (kept, type(kept))
        assert t.check_value_flagged(dbtype, value) == (kept, True)
        return
    # Under a was-set flag a refused value comes back unchanged with the flag cleared.
    stored, flag = t.check_value_flagged(dbtype, value)
    assert stored is value and flag is False
    with pytest.raises(Error) as caught:
        t.check_value(dbtype, value)
    assert caught.value.code == "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"
    assert caught.value.details == {
        "py_type_name": type(value).__name__, "db_type_name": type_name,
    }


def test_none_fits_every_type_and_a_cursor_type_takes_nothing_else() -> None:
    for name in dir(driver):
        if name.startswith("DB_TYPE_"):
            assert t.check_value_flagged(getattr(driver, name), None) == (None, True)
    assert t.check_value_flagged(driver.DB_TYPE_CURSOR, "c") == ("c", False)
    with pytest.raises(Error) as caught:
        t.check_value(driver.DB_TYPE_CURSOR, "c")
    assert caught.value.details == {"db_type_name": "DB_TYPE_CURSOR"}


def test_files_are_kept_only_for_byte_and_text_variables(tmp_path: Path) -> None:
    path = tmp_path / "f.bin"
    path.write_bytes(b"x")
    with path.open("rb") as f:
        assert t.check_value(driver.DB_TYPE_BYTE, f) is f
        assert t.check_value(driver.DB_TYPE_TEXT, f) is f
        assert t.check_value_flagged(driver.DB_TYPE_RAW, f) == (f, False)
        assert t.check_value_flagged(driver.DB_TYPE_VARCHAR, f) == (f, False)
    with path.open("r") as f:
        # A file in another mode is an error, also under a flag.
        with pytest.raises(ProgrammingError, match="open the file for binary reading"):
            t.check_value_flagged(driver.DB_TYPE_BYTE, f)


@pytest.mark.parametrize(
    ("size", "pieces"), [(2500, [1024, 1024, 452]), (2048, [1024, 1024]), (1, [1]), (0, [])]
)
def test_blob_data_travels_in_pieces_of_at_most_1024_bytes(size: int, pieces: list[int]) -> None:
    data = bytes(range(256)) * 10
    got = t.blob_pieces(data[:size], size, 1024)
    assert [len(p) for p in got] == pieces
    assert b"".join(got) == data[:size]


def test_a_file_gives_exactly_the_bytes_announced_or_fails(tmp_path: Path) -> None:
    path = tmp_path / "data.bin"
    path.write_bytes(b"0123456789")
    with path.open("rb") as f:
        f.seek(3)
        assert t.blob_pieces(f, 7, 4) == [b"3456", b"789"]
    with path.open("rb") as f:
        f.seek(3)
        _, (_, announced) = bind("BYTE", f)
        path.write_bytes(b"01234567")  # the file shrinks after its size was announced
        pieces: list[bytes] = []
        with pytest.raises(Error) as caught:
            pieces.extend(t.blob_pieces(f, announced, 4))
        assert caught.value.code == "ERR_BLOB_FILE_CHANGED"
        assert caught.value.details == {"read": 5, "size": 7}
    with path.open("rb") as f:
        f.seek(0, 2)  # at its end: nothing to give, never an empty piece
        with pytest.raises(Error) as caught:
            t.blob_pieces(f, 3, 1024)
        assert caught.value.details == {"read": 0, "size": 3}
