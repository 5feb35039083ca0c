"""Byte images of the large-object routines: the empty locator, the creation
specification with its column part, the ten-byte integer form and the status structure."""

from __future__ import annotations

import struct

import pytest

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import OperationalError


def ten_bytes(value: int) -> bytes:
    """Low and high 32 bits of the magnitude, then the sign, each little-endian."""
    magnitude = abs(value)
    return struct.pack("<IIh", magnitude & 0xFFFFFFFF, magnitude >> 32, -1 if value < 0 else 1)


def column_part(texts=(b"", b"", b""), shorts=(0, 0), ints=(0, -1, -1, 0, 0, 0, 0)) -> bytes:
    out = b"".join(struct.pack(">i", len(x)) + x for x in texts)
    return out + struct.pack(">2h", *shorts) + struct.pack(">7i", *ints)


def specification(
    magic=0xEDFEDADA,
    words=(0, 0),
    longs=(-1, -1),
    int_3=-1,
    name=b"",
    name_size=128,
    column=None,
) -> bytes:
    body = struct.pack(">I2i", magic, *words)
    body += b"".join(ten_bytes(v) + b"\0\0" for v in longs)
    body += struct.pack(">i", int_3) + name + bytes(max(0, name_size - len(name)))
    body += column if column is not None else column_part()
    return struct.pack(">i", len(body)) + body


@pytest.mark.parametrize(
    "size, image",
    [
        (72, b"\x00\x00\x00\x48" + bytes(72)),
        (5, b"\x00\x00\x00\x05" + bytes(6)),  # odd: one zero byte more
        (0, b"\x00\x00\x00\x00"),
    ],
)
def test_locator_image(size: int, image: bytes) -> None:
    locator = driver.LOBLocator()
    if size != 72:
        t.set_lob_fields(locator, size=size)
    assert t.raw_lob_locator(locator) == image


def test_locator_of_negative_size_is_refused() -> None:
    locator = driver.LOBLocator()
    t.set_lob_fields(locator, size=-2)
    with pytest.raises(OverflowError):
        t.raw_lob_locator(locator)


@pytest.mark.parametrize(
    "value, image",
    [
        (-1, "01 00 00 00 00 00 00 00 FF FF"),
        (0, "00 00 00 00 00 00 00 00 01 00"),
        (2**32 + 5, "05 00 00 00 01 00 00 00 01 00"),
        (-(2**32), "00 00 00 00 01 00 00 00 FF FF"),
        (2**31, "00 00 00 80 00 00 00 00 01 00"),
        (2**32 - 1, "FF FF FF FF 00 00 00 00 01 00"),
        (2**63 - 1, "FF FF FF FF FF FF FF 7F 01 00"),
        (-(2**63), "00 00 00 00 00 00 00 80 FF FF"),  # magnitude 2^63, not wrapped
    ],
)
def test_ten_byte_form(value: int, image: str) -> None:
    descriptor = driver.LOBDescriptor()
    assert ten_bytes(value) == bytes.fromhex(image)
    t.set_lob_fields(descriptor, long_format_flag=0)
    assert t.lob_read_long(descriptor, value) == bytes.fromhex(image)
    t.set_lob_fields(descriptor, long_format_flag=1)
    assert t.lob_read_long(descriptor, value) == bytes.fromhex(image) + b"\0\0"


def test_default_specification() -> None:
    descriptor = driver.LOBDescriptor()
    t.set_lob_fields(descriptor, long_format_flag=0)
    image = t.raw_lob_descriptor(descriptor)
    assert image == specification()
    assert len(image) == 216 and image[:8] == bytes.fromhex("000000D4EDFEDADA")
    assert image[172:] == t.raw_lob_col_descriptor(descriptor) == column_part()
    assert len(column_part()) == 44
    assert t.lob_fields(descriptor)["long_format_flag"] == 1
    assert t.raw_lob_descriptor(driver.LOBDescriptor()) == image
    assert t.raw_lob_col_descriptor(driver.LOBColumnDescriptor()) == column_part()


def test_every_written_field_in_its_place() -> None:
    descriptor = driver.LOBDescriptor()
    t.set_lob_fields(
        descriptor,
        magic=0x01020304,
        word_1=-2,
        word_2=3,
        long_1=2**40 + 7,
        long_2=-9,
        int_3=11,
        name=b"tmp",
        name_size=6,
        **{
            "col_descriptor.text_1": b"abc",
            "col_descriptor.text_3": b"z",
            "col_descriptor.short_1": -4,
            "col_descriptor.short_2": 5,
            **{f"col_descriptor.int_{i}": 100 + i for i in range(1, 8)},
            # Kept but never written.
            "col_descriptor.text_size": 1,
        },
        header_1=1,
        header_2=2,
        header_3=3,
        header_4=4,
    )
    column = column_part((b"abc", b"", b"z"), (-4, 5), tuple(100 + i for i in range(1, 8)))
    expected = specification(0x01020304, (-2, 3), (2**40 + 7, -9), 11, b"tmp", 6, column)
    assert t.raw_lob_descriptor(descriptor) == expected


def test_name_at_or_beyond_its_area_is_not_cut() -> None:
    descriptor = driver.LOBDescriptor()
    t.set_lob_fields(descriptor, name=b"x" * 130)
    assert t.raw_lob_descriptor(descriptor) == specification(name=b"x" * 130)


@pytest.mark.parametrize(
    "cls", [driver.LOBLocator, driver.LOBDescriptor, driver.LOBColumnDescriptor]
)
def test_records_take_no_arguments(cls: type) -> None:
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize(
    "status, size",
    [
        (bytes(8) + bytes.fromhex("10270000") + bytes(4), 10000),
        (bytes(8) + b"\xff" * 4 + bytes(4), 4294967295),
        (b"\x00\x00\x00\x20" + b"\xaa" * 4 + struct.pack("<II", 5, 1) + b"\xbb" * 22, 2**32 + 5),
        (bytes(8) + struct.pack("<Q", 2**63 + 1), 2**63 + 1),
    ],
)
def test_status_structure_size(status: bytes, size: int) -> None:
    assert t.lob_stat_size(status) == size


@pytest.mark.parametrize("length", [0, 11, 12, 15])
def test_short_status_structure_is_refused(length: int) -> None:
    with pytest.raises(OperationalError) as info:
        t.lob_stat_size(b"\x01" * length)
    assert info.value.code == "ERR_INVALID_REPLY"


@pytest.mark.parametrize(
    "status, text",
    [(None, "'NoneType' object is unsliceable"), (bytearray(16), "Expected bytes, got bytearray")],
)
def test_status_structure_that_is_not_bytes(status: object, text: str) -> None:
    with pytest.raises(TypeError, match=text):
        t.lob_stat_size(status)
