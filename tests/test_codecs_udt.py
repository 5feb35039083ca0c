"""UDT forms, SENDRECV, BOOLEAN and BYTE/TEXT codecs."""

from __future__ import annotations

import pytest

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import DataError, OperationalError


@pytest.mark.parametrize(
    ("name", "wire", "value", "consumed"),
    [
        ("SQLUDTFIXED", b"\x00\x00\x00\x00\x05\x01\x02\x03\x04\x05",
         b"\x00\x00\x00\x05\x01\x02\x03\x04\x05", 10),
        # A NULL still consumes its length and bytes.
        ("SQLUDTFIXED", b"\x01\x00\x00\x00\x05\x01\x02\x03\x04\x05", None, 10),
        ("SQLSENDRECV", b"\x00\x00\x00\x00\x02ab", b"\x00\x00\x00\x02ab", 7),
        # The variable form has an indicator and precision first and skips a pad byte.
        ("SQLUDTVAR", b"\x00\x00\x00\x00\x00\x00\x00\x03abc\x00", b"\x00\x00\x00\x03abc", 12),
        ("SQLUDTVAR", b"\x00\x00\x00\x00\x00\x00\x00\x00", b"\x00\x00\x00\x00", 8),
    ],
)
def test_fetched_udt_forms(name: str, wire: bytes, value: object, consumed: int) -> None:
    assert t.codec_unpack(getattr(driver, name)(), wire + b"\x09") == (value, consumed)


def test_udtvar_keeps_indicator_and_precision() -> None:
    codec = driver.SQLUDTVAR()
    t.codec_unpack(codec, b"\x00\x07\x01\x02\x00\x00\x00\x00")
    assert t.codec_fields(codec)[1:3] == (7, 0x0102)


def test_sendrecv_bind_writes_the_handle_as_it_was_fetched() -> None:
    handle, _ = t.codec_unpack(driver.SQLSENDRECV(), b"\x00\x00\x00\x00\x01z")
    codec = driver.SQLSENDRECV(handle)
    t.set_udt_name(codec, "blob")
    assert t.codec_pack(codec) == (
        b"\x00\x2c\x00\x00\x00\x04blob\x00\x00\x00\x00" + b"\x00\x00\x00\x01z\x00"
    )


def test_sendrecv_bind_of_five_bytes() -> None:
    codec = driver.SQLSENDRECV(b"\x01\x02\x03\x04\x05")
    t.set_udt_name(codec, "blob")
    assert t.codec_pack(codec) == bytes.fromhex("002c 0000 0004 626c6f62 0000 0000 0102030405 00")


@pytest.mark.parametrize("value", ["text", bytearray(b"x"), 5])
def test_sendrecv_bind_refuses_anything_but_bytes(value: object) -> None:
    with pytest.raises(TypeError, match=f"Expected bytes, got {type(value).__name__}"):
        t.codec_pack(driver.SQLSENDRECV(value))
    assert t.codec_pack_partial(driver.SQLSENDRECV(value)) == b""


@pytest.mark.parametrize(
    ("wire", "value"),
    [
        (b"\x00\x00\x00\x00\x01\x01", True),
        (b"\x00\x00\x00\x00\x01\x00", False),
        (b"\x01\x00\x00\x00\x01\x07", None),
        (b"\x01\x00\x00\x00\x00", None),
    ],
)
def test_fetched_boolean(wire: bytes, value: object) -> None:
    assert t.codec_unpack(driver.SQLBOOL(), wire) == (value, len(wire))


def test_fetched_boolean_with_another_byte_is_refused() -> None:
    with pytest.raises(DataError, match="type BOOLEAN"):
        t.codec_unpack(driver.SQLBOOL(), b"\x00\x00\x00\x00\x01\x02")


@pytest.mark.parametrize(
    ("value", "image"),
    [
        (None, "010000000000"),
        (True, "000000000101"), (1, "000000000101"), ("x", "000000000101"),
        (False, "000000000100"), (0, "000000000100"), ("", "000000000100"),
    ],
)
def test_boolean_put_images(value: object, image: str) -> None:
    codec = driver.SQLBOOL(value)
    assert t.codec_put_bytes(codec) == bytes.fromhex(image)
    assert t.codec_fields(codec)[3] == bytes.fromhex(image)


def test_boolean_put_passes_truth_test_errors_on() -> None:
    class Bad:
        def __bool__(self) -> bool:
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        t.codec_put_bytes(driver.SQLBOOL(Bad()))


@pytest.mark.parametrize("name", ["SQLBYTE", "SQLTEXT"])
@pytest.mark.parametrize("size", [0, 1, 1000, 2**40])
def test_byte_descriptor_bind(name: str, size: int) -> None:
    codec = getattr(driver, name)(b"ignored")
    t.set_byte_size(codec, size)
    descriptor = bytes(16) + size.to_bytes(8, "big") + bytes(40)
    assert t.codec_pack(codec) == b"\x00\x0b\x00\x00\x00\x40" + descriptor


@pytest.mark.parametrize("name", ["SQLBYTE", "SQLTEXT"])
def test_fetched_byte_descriptor(name: str) -> None:
    descriptor = bytes(range(56))
    assert t.codec_unpack(getattr(driver, name)(), descriptor + b"\x09", 56) == (descriptor, 56)
    # An odd length is followed by a pad byte, which is skipped but not kept.
    assert t.codec_unpack(getattr(driver, name)(), b"abc\x00", 3) == (b"abc", 4)


def test_short_udt_values_are_errors() -> None:
    with pytest.raises(OperationalError):
        t.codec_unpack(driver.SQLUDTFIXED(), b"\x00\x00\x00\x00\x05ab")
    with pytest.raises(OperationalError):
        t.codec_unpack(driver.SQLBYTE(), b"ab", 56)
