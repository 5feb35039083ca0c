"""INTERVAL codec: day-to-fraction and year-to-month values, their qualifiers, exact digits,
rounding with carry, leading units and PUT images."""

from __future__ import annotations

from datetime import datetime, timedelta

import pytest

from nivradb import IntervalYM, driver
from nivradb import _testing as t
from nivradb.exceptions import DataError, Error


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# value, qualifier sent, packed image
ENCODED = [
    (timedelta(0), 0x0D4F, "C0000000"),
    (
        timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=567890),
        0x0D4F,
        "C40102030438 4E5A",
    ),
    (timedelta(microseconds=123456), 0x0D4F, "C00C223C"),
    (timedelta(seconds=-1.5), 0x0D4F, "3E62320000"),
    (timedelta(microseconds=-1), 0x0D4F, "3F000000"),
    (timedelta(days=99, hours=23), 0x0D4F, "C463170000000000"),
    (timedelta(days=100), 0x144F, "C501000000000000 00"),
    (timedelta(days=-99, seconds=-1), 0x144F, "3B00636363000000"),
    (timedelta(days=5000), 0x144F, "C53200000000000000"),
    # Rounding to five places carries into the next unit instead of making a 60.
    (timedelta(seconds=59, microseconds=999996), 0x0D4F, "C20100000000"),
    (timedelta(days=1, seconds=86399, microseconds=999995), 0x0D4F, "C402000000000000"),
    (IntervalYM(years=1, months=2), 0x0602, "C601020000000000 0000"),
    (IntervalYM(years=1, months=14), 0x0602, "C602020000000000 0000"),
    (IntervalYM(years=1, months=-3), 0x0602, "C509000000000000 00"),
    (IntervalYM(years=-1, months=-3), 0x0602, "3962610000000000 0000"),
]


@pytest.mark.parametrize(("value", "qualifier", "image"), ENCODED)
def test_encoded_image_and_qualifier(value: object, qualifier: int, image: str) -> None:
    assert t.codec_to_packet(driver.SQLINTERVAL(value)) == (h(image), qualifier)
    frame = t.codec_pack(driver.SQLINTERVAL(value))
    n = len(h(image))
    assert frame[:8] == h("000E 0000") + qualifier.to_bytes(2, "big") + n.to_bytes(2, "big")
    assert frame[8 : 8 + n] == h(image)


def test_largest_timedelta_travels_without_losing_a_microsecond() -> None:
    value = timedelta(days=999999999, seconds=86399, microseconds=999990)
    packet, qualifier = t.codec_to_packet(driver.SQLINTERVAL(value))
    assert qualifier == 0x144F
    assert packet == h("C8 09 63 63 63 63 17 3B 3B 63 63 5A")
    assert t.codec_unpack(driver.SQLINTERVAL(), packet, 0x144F) == (value, 12)
    negative = timedelta(days=-999999999)
    packet = t.codec_to_packet(driver.SQLINTERVAL(negative))[0]
    assert t.codec_unpack(driver.SQLINTERVAL(), packet + bytes(12), 0x144F) == (negative, 12)


@pytest.mark.parametrize("value", ["1 day", 5, datetime(2020, 1, 1), 1.5])
def test_other_python_types_are_refused(value: object) -> None:
    with pytest.raises(Error) as exc:
        t.codec_to_packet(driver.SQLINTERVAL(value))
    assert exc.value.code == "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"
    assert "INTERVAL" in str(exc.value) and type(value).__name__ in str(exc.value)
    with pytest.raises(OverflowError):
        t.codec_to_packet(driver.SQLINTERVAL(IntervalYM(years=2**31, months=0)))


# qualifier, fetched image, value
DECODED = [
    (0x0602, "C6010200", IntervalYM(years=1, months=2)),
    (0x0602, "39626100", IntervalYM(years=-1, months=-3)),
    (0x0D4F, "C40102030438 4E5A", timedelta(days=1, seconds=7384, microseconds=567890)),
    (0x0D4F, "3E62320000000000", timedelta(seconds=-1.5)),
    (0x0D4F, "00000000 00000000", None),
    (0x144F, "C53200000000000000000000", timedelta(days=5000)),
    # A leading HOUR, MINUTE or MONTH takes every digit above its place.
    (0x076A, "C401320005", timedelta(hours=150, seconds=5)),
    (0x058A, "C3013207", timedelta(minutes=150, seconds=7)),
    (0x0468, "C30C22", timedelta(hours=12, minutes=34)),
    (0x0322, "C60132", IntervalYM(years=12, months=6)),
    # The start unit, not the digit count, tells year-to-month from day-to-fraction.
    (0x0702, "C801172D06", IntervalYM(years=12345, months=6)),
]


@pytest.mark.parametrize(("qualifier", "image", "value"), DECODED)
def test_decoded_value_and_byte_count(qualifier: int, image: str, value: object) -> None:
    codec = driver.SQLINTERVAL()
    assert t.codec_unpack(codec, h(image) + b"\x63", qualifier) == (value, len(h(image)))


def test_the_start_unit_tells_years_and_months_from_days() -> None:
    # The digit count cannot: HOUR(2) TO MINUTE has fewer digits than YEAR(5) TO MONTH.
    image = h("C1 01") + bytes(14)
    for qualifier, year_month in ((0x0602, True), (0x0322, True), (0x0702, True),
                                  (0x0D4F, False), (0x0468, False)):  # fmt: skip
        value, _ = t.codec_unpack(driver.SQLINTERVAL(), image, qualifier)
        assert isinstance(value, timedelta) is not year_month, hex(qualifier)


# qualifier, value, PUT image, value read back from that image (the value when None)
PUT = [
    (
        0x0D4F,
        timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=567890),
        "C401020304384E5A",
        None,
    ),
    (0x0D4F, timedelta(0), "C000000000000000", None),
    (0x0D4F, None, "0000000000000000", None),
    (0x144F, timedelta(days=5000), "C53200000000000000000000", None),
    (0x144F, None, "00" * 12, None),
    # The fraction is rounded to the column's own FRACTION(n), also behind DAY(9).
    (
        0x144F,
        timedelta(days=5000, microseconds=123456),
        "C532000000000C223C000000",
        timedelta(days=5000, microseconds=123460),
    ),
    (0x0B4A, timedelta(seconds=1.6), "C1020000000000", timedelta(seconds=2)),
    (0x0602, IntervalYM(years=1, months=2), "C6010200", None),
    # A column led by HOUR or MONTH counts the larger units in its leading one.
    (0x0568, timedelta(days=1, hours=2, minutes=3), "C31A0300", None),
    (0x0322, IntervalYM(years=1, months=2), "C50E00", None),
]


@pytest.mark.parametrize(("qualifier", "value", "image", "back"), PUT)
def test_put_image_has_the_fetched_byte_count(
    qualifier: int, value: object, image: str, back: object
) -> None:
    put = t.codec_put_bytes(driver.SQLINTERVAL(value), qualifier)
    assert put == h(image)
    assert t.codec_unpack(driver.SQLINTERVAL(), put, qualifier) == (back or value, len(put))


def test_put_value_that_does_not_fit_its_image_is_refused() -> None:
    with pytest.raises(DataError) as exc:
        t.codec_put_bytes(driver.SQLINTERVAL(timedelta(days=5000, microseconds=10)), 0x0D4F)
    assert exc.value.code == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"


@pytest.mark.parametrize("qualifier", [0x0EA0, 0x0642, 0x0B84])  # SECOND, DAY, MINUTE TO ...
def test_a_qualifier_whose_start_comes_after_its_end_is_refused_both_ways(qualifier: int) -> None:
    # Read: the value is malformed, whatever its image (NULL too); PUT: no column has it.
    for image in ("C71414010F0C2238", "00" * 8):
        with pytest.raises(ValueError, match="qualifier .* starts after it ends"):
            t.codec_unpack(driver.SQLINTERVAL(), h(image), qualifier)
    with pytest.raises(Error) as exc:
        t.codec_put_bytes(driver.SQLINTERVAL(timedelta(seconds=5)), qualifier)
    assert exc.value.code == "ERR_DATATYPE_NOT_SUPPORTED"
