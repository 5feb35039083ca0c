"""Integer, INT8 and float codecs: bind frames, PUT images, fetched values and NULL images."""

from __future__ import annotations

import math
import struct
from decimal import Decimal

import pytest

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import DataError

# class: (type code, precision word, struct format of the value, NULL image)
INTEGERS = {
    "SQLSMALLINT": (1, 0x0A00, ">h", -(2**15)),
    "SQLINT": (2, 0x0A00, ">i", -(2**31)),
    "SQLSERIAL": (6, 0x0A00, ">i", -(2**31)),
    "SQLBIGINT": (52, 0x0A00, ">q", -(2**63)),
    "SQLBIGSERIAL": (53, 0x0A00, ">q", -(2**63)),
    "SQLCURSOR": (2003, 0x0A00, ">q", -(2**63)),
}
C_TYPES = {">h": "int16_t", ">i": "int32_t", ">q": "int64_t"}


def serial8(magnitude: int) -> bytes:
    """The 8-byte serial form: low 32-bit half first, each half big-endian."""
    return struct.pack(">II", magnitude & 0xFFFFFFFF, magnitude >> 32)


@pytest.mark.parametrize("name", INTEGERS)
def test_integer_round_trip_at_the_limits(name: str) -> None:
    code, precision, fmt, null_image = INTEGERS[name]
    for value in (0, 7, -1, null_image + 1, -null_image - 1):
        wire = struct.pack(fmt, value)
        assert t.codec_pack(getattr(driver, name)(value)) == struct.pack(
            ">HHH", code, 0, precision
        ) + wire
        assert t.codec_put_bytes(getattr(driver, name)(value)) == wire
        assert t.codec_unpack(getattr(driver, name)(), wire + b"\x00") == (value, len(wire))


@pytest.mark.parametrize("name", INTEGERS)
def test_integer_null_image(name: str) -> None:
    _, _, fmt, null_image = INTEGERS[name]
    wire = struct.pack(fmt, null_image)
    assert t.codec_unpack(getattr(driver, name)(), wire) == (None, len(wire))
    codec = getattr(driver, name)(None)
    assert t.codec_put_bytes(codec) == wire
    assert t.codec_fields(codec)[4] == null_image


@pytest.mark.parametrize("name", INTEGERS)
def test_integer_out_of_range_and_null_image_values_are_refused(name: str) -> None:
    _, _, fmt, null_image = INTEGERS[name]
    text = f"value too large to convert to {C_TYPES[fmt]}"
    # The NULL image itself would be stored as NULL: it is out of range for a value.
    for value in (null_image, null_image - 1, -null_image):
        with pytest.raises(OverflowError, match=text):
            t.codec_pack(getattr(driver, name)(value))
        with pytest.raises(OverflowError, match=text):
            t.codec_put_bytes(getattr(driver, name)(value))


@pytest.mark.parametrize(
    ("value", "expected"), [(True, 1), (2.9, 2), (-2.9, -2), (Decimal("-7.5"), -7)]
)
def test_integer_conversion_truncates_numbers(value: object, expected: int) -> None:
    assert t.codec_put_bytes(driver.SQLINT(value)) == struct.pack(">i", expected)


@pytest.mark.parametrize("value", ["5", b"5", [5]])
def test_integer_conversion_refuses_non_numbers(value: object) -> None:
    with pytest.raises(TypeError):
        t.codec_pack(driver.SQLINT(value))
    with pytest.raises(TypeError):
        t.codec_put_bytes(driver.SQLSMALLINT(value))


def test_integer_bind_examples() -> None:
    assert t.codec_pack(driver.SQLINT(7)) == bytes.fromhex("0002 0000 0a00 00000007")
    assert t.codec_pack(driver.SQLBIGINT(5)) == bytes.fromhex("0034 0000 0a00 0000000000000005")
    with pytest.raises(OverflowError, match="int16_t"):
        t.codec_pack(driver.SQLSMALLINT(40000))
    with pytest.raises(OverflowError, match="int32_t"):
        t.codec_pack(driver.SQLINT(2147483648))


@pytest.mark.parametrize("name", ["SQLINT8", "SQLSERIAL8"])
@pytest.mark.parametrize(
    ("value", "sign", "magnitude"),
    [(0, 1, 0), (-1, -1, 1), (-5, -1, 5), (2**32, 1, 2**32), (2**63 - 1, 1, 2**63 - 1),
     (-(2**63 - 1), -1, 2**63 - 1)],
)
def test_int8_bind_put_and_fetch(name: str, value: int, sign: int, magnitude: int) -> None:
    code = 17 if name == "SQLINT8" else 18
    wire = struct.pack(">h", sign) + serial8(magnitude)
    assert t.codec_pack(getattr(driver, name)(value)) == struct.pack(">HHH", code, 0, 0x1300) + wire
    assert t.codec_put_bytes(getattr(driver, name)(value)) == wire
    assert t.codec_unpack(getattr(driver, name)(), wire) == (value, 10)


def test_int8_examples() -> None:
    expected = bytes.fromhex("0011 0000 1300 ffff 00000005 00000000")
    assert t.codec_pack(driver.SQLINT8(-5)) == expected
    assert t.codec_put_bytes(driver.SQLINT8(-1)) == bytes.fromhex("ffff 00000001 00000000")
    assert t.codec_put_bytes(driver.SQLINT8(2**32)) == bytes.fromhex("0001 00000000 00000001")


def test_int8_null_and_other_signs() -> None:
    assert t.codec_put_bytes(driver.SQLINT8(None)) == b"\x00" * 10
    assert t.codec_unpack(driver.SQLINT8(), b"\x00\x00" + serial8(99)) == (None, 10)
    assert t.codec_unpack(driver.SQLINT8(), b"\x00\x02" + serial8(3)) == (3, 10)
    # A magnitude beyond the signed range still reads as an integer.
    assert t.codec_unpack(driver.SQLINT8(), b"\x00\x01" + serial8(2**64 - 1)) == (2**64 - 1, 10)


def test_int8_magnitude_limits() -> None:
    # The bind accepts magnitudes up to the unsigned 64-bit limit, the PUT image only up
    # to the signed one.
    assert t.codec_pack(driver.SQLINT8(2**63))[6:] == b"\x00\x01" + serial8(2**63)
    with pytest.raises(OverflowError):
        t.codec_pack(driver.SQLINT8(2**64))
    with pytest.raises(OverflowError):
        t.codec_put_bytes(driver.SQLINT8(2**63))
    # The sign and header are written before the magnitude fails.
    assert t.codec_pack_partial(driver.SQLINT8(-(2**64))) == bytes.fromhex("0011 0000 1300 ffff")


@pytest.mark.parametrize(
    ("name", "value", "image"),
    [
        ("SQLFLOAT", 1.5, "3ff8000000000000"),
        ("SQLFLOAT", 3, "4008000000000000"),
        ("SQLFLOAT", -0.0, "8000000000000000"),
        ("SQLFLOAT", Decimal("0.5"), "3fe0000000000000"),
        ("SQLSMALLFLOAT", 0.1, "3dcccccd"),
        ("SQLSMALLFLOAT", -2, "c0000000"),
    ],
)
def test_float_bind_and_put(name: str, value: object, image: str) -> None:
    code = 3 if name == "SQLFLOAT" else 4
    wire = bytes.fromhex(image)
    assert t.codec_pack(getattr(driver, name)(value)) == struct.pack(">HHH", code, 0, 0) + wire
    assert t.codec_put_bytes(getattr(driver, name)(value)) == wire


@pytest.mark.parametrize(
    ("name", "wire", "value"),
    [
        ("SQLFLOAT", "3ff8000000000000", 1.5),
        ("SQLFLOAT", "fff0000000000000", -math.inf),
        ("SQLFLOAT", "7ff8000000000000", None),
        ("SQLFLOAT", "ffffffffffffffff", None),
        ("SQLSMALLFLOAT", "3dcccccd", 0.10000000149011612),
        ("SQLSMALLFLOAT", "ffffffff", None),
        ("SQLSMALLFLOAT", "7f800000", math.inf),
    ],
)
def test_float_fetch(name: str, wire: str, value: object) -> None:
    data = bytes.fromhex(wire)
    assert t.codec_unpack(getattr(driver, name)(), data) == (value, len(data))


def test_float_null_put_image() -> None:
    assert t.codec_put_bytes(driver.SQLFLOAT(None)) == b"\xff" * 8
    assert t.codec_put_bytes(driver.SQLSMALLFLOAT(None)) == b"\xff" * 4


@pytest.mark.parametrize("name", ["SQLFLOAT", "SQLSMALLFLOAT"])
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, Decimal("NaN")])
def test_float_refuses_infinity_and_nan(name: str, value: object) -> None:
    with pytest.raises(DataError, match="NaN or infinite"):
        t.codec_pack(getattr(driver, name)(value))
    with pytest.raises(DataError, match="NaN or infinite"):
        t.codec_put_bytes(getattr(driver, name)(value))
    # Nothing of the value is written, not even its type code.
    assert t.codec_pack_partial(getattr(driver, name)(value)) == b""


def test_smallfloat_refuses_values_beyond_single_precision() -> None:
    with pytest.raises(DataError, match="invalid number"):
        t.codec_pack(driver.SQLSMALLFLOAT(1e39))
    with pytest.raises(DataError, match="invalid number"):
        t.codec_put_bytes(driver.SQLSMALLFLOAT(-1e39))
    assert t.codec_put_bytes(driver.SQLFLOAT(1e39)) == struct.pack(">d", 1e39)


@pytest.mark.parametrize(("value", "error"), [("1.5", TypeError), (10**400, OverflowError)])
def test_float_refuses_non_numbers(value: object, error: type) -> None:
    with pytest.raises(error):
        t.codec_pack(driver.SQLFLOAT(value))
