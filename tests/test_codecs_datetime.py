"""DATE, DATETIME and TIMESTAMP WITH TIME ZONE codecs: day numbers, packed date-time images
with their qualifiers, UTC offset bytes, bind frames and PUT images."""

from __future__ import annotations

import struct
from datetime import date, datetime, timedelta, timezone
from types import SimpleNamespace

import pytest

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import Error


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# day number, date
DAYS = [
    (1, date(1900, 1, 1)),
    (0, date(1899, 12, 31)),
    (-1, date(1899, 12, 30)),
    (36525, date(2000, 1, 1)),
    (43844, date(2020, 1, 15)),
    (40236, date(2010, 2, 28)),
    (36584, date(2000, 2, 29)),
    (-693594, date(1, 1, 1)),
    (2958464, date(9999, 12, 31)),
]


@pytest.mark.parametrize(("day", "value"), DAYS)
def test_date_day_numbers_both_ways(day: int, value: date) -> None:
    wire = struct.pack(">i", day)
    fetched, used = t.codec_unpack(driver.SQLDATE(), wire + b"\x01", 0)
    assert used == 4
    assert type(fetched) is datetime
    assert fetched == datetime(value.year, value.month, value.day)
    assert t.codec_put_bytes(driver.SQLDATE(value)) == wire
    assert (
        t.codec_put_bytes(driver.SQLDATE(datetime(value.year, value.month, value.day, 23, 59)))
        == wire
    )
    assert t.codec_pack(driver.SQLDATE(value)) == h("0007 0000 0A00") + wire


def test_day_numbers_across_the_calendar_are_the_days_after_the_epoch() -> None:
    # Every day of the leap-rule years, and a stride over the whole range.
    epoch = date(1899, 12, 31)
    days = [
        d
        for year in (1600, 1900, 2000, 2100)
        for d in range((date(year, 1, 1) - epoch).days, (date(year + 1, 1, 1) - epoch).days)
    ]
    days += range(-693594, 2958465, 97)
    for day in days:
        (fetched,) = t.decode_row(struct.pack(">i", day), [(7, 0, 4)])
        expected = epoch + timedelta(days=day)
        assert fetched == datetime(expected.year, expected.month, expected.day), day


def test_date_null_image_and_range() -> None:
    assert t.codec_unpack(driver.SQLDATE(), h("80000000"), 0) == (None, 4)
    assert t.codec_put_bytes(driver.SQLDATE(None)) == h("80000000")
    assert t.codec_pack(driver.SQLDATE(None)) == h("0007 FFFF 0000")
    for day in (2958465, -693595, 2**31 - 1):
        with pytest.raises(OverflowError):
            t.codec_unpack(driver.SQLDATE(), struct.pack(">i", day), 0)
    with pytest.raises(TypeError):
        t.codec_pack(driver.SQLDATE("2020-01-15"))
    # A day number equal to the NULL image is refused rather than stored as NULL.
    with pytest.raises(OverflowError):
        t.codec_put_bytes(driver.SQLDATE(DayNumberAt(-(2**31))))
    assert t.codec_put_bytes(driver.SQLDATE(DayNumberAt(-(2**31) + 1))) == h("80000001")


class DayNumberAt:
    """A value that is no date but subtracts from one to a given day number."""

    def __init__(self, day: int) -> None:
        self.day = day

    def __sub__(self, other: date) -> SimpleNamespace:
        return SimpleNamespace(days=self.day - 1)


def test_new_codecs_carry_their_qualifiers() -> None:
    for cls, code, qualifier in (
        (driver.SQLDTIME, 10, 0x130F),
        (driver.SQLTIMESTAMP_TZ, 65, 0x130F),
        (driver.SQLINTERVAL, 14, 0),
    ):
        codec = cls()
        assert t.codec_fields(codec)[:3] == (code, 0, qualifier)
        assert t.decimal_fields(codec)["fraction_digits"] == 5


SAMPLE = datetime(2020, 1, 15, 12, 34, 56, 789012)
SAMPLE_IMAGE = "C71414010F0C22384E5A0A"


@pytest.mark.parametrize(
    ("value", "image"),
    [
        (SAMPLE, SAMPLE_IMAGE),
        (date(2020, 1, 15), "C71414010F000000000000"),
        (datetime(999, 1, 1), "C709630101000000000000"),
        (datetime(99, 12, 31, 23, 59, 59), "C6630C1F173B3B000000"),
        (datetime(9999, 12, 31, 23, 59, 59, 999999), "C763630C1F173B3B63635A"),
    ],
)
def test_datetime_bind_image_keeps_five_fraction_digits(value: date, image: str) -> None:
    codec = driver.SQLDTIME(value)
    assert t.codec_to_packet(codec) == (h(image), 0x130F)
    frame = t.codec_pack(driver.SQLDTIME(value))
    n = len(h(image))
    assert frame == h("000A 0000 130F") + struct.pack(">H", n) + h(image) + b"\x00" * (n & 1)


# qualifier, PUT image of SAMPLE, value read back from that image
QUALIFIERS = [
    (0x0400, "C71414", datetime(2020, 1, 1)),
    (0x0602, "C7141401", datetime(2020, 1, 1)),
    (0x0804, "C71414010F", datetime(2020, 1, 15)),
    (0x0A06, "C71414010F0C", datetime(2020, 1, 15, 12)),
    (0x0C08, "C71414010F0C22", datetime(2020, 1, 15, 12, 34)),
    (0x0E0A, "C71414010F0C2238", datetime(2020, 1, 15, 12, 34, 56)),
    (0x0F0B, "C71414010F0C223846", datetime(2020, 1, 15, 12, 34, 56, 700000)),
    (0x100C, "C71414010F0C22384E", datetime(2020, 1, 15, 12, 34, 56, 780000)),
    (0x110D, "C71414010F0C22384E5A", datetime(2020, 1, 15, 12, 34, 56, 789000)),
    (0x120E, "C71414010F0C22384E5A", datetime(2020, 1, 15, 12, 34, 56, 789000)),
    (0x130F, SAMPLE_IMAGE, datetime(2020, 1, 15, 12, 34, 56, 789010)),
    # Qualifiers that start after YEAR: the exponent counts the pairs from the start unit to
    # the second; the fields before the start unit read as those of 1900-01-01.
    (0x066A, "C30C2238", datetime(1900, 1, 1, 12, 34, 56)),  # HOUR TO SECOND
    (0x0468, "C30C22", datetime(1900, 1, 1, 12, 34)),  # HOUR TO MINUTE
    (0x0424, "C5010F", datetime(1900, 1, 15)),  # MONTH TO DAY
    (0x0A2A, "C5010F0C2238", datetime(1900, 1, 15, 12, 34, 56)),  # MONTH TO SECOND
    (0x0B4D, "C40F0C22384E5A", datetime(1900, 1, 15, 12, 34, 56, 789000)),  # DAY TO FRACTION(3)
    (0x048A, "C22238", datetime(1900, 1, 1, 0, 34, 56)),  # MINUTE TO SECOND
    (0x07AF, "C1384E5A0A", datetime(1900, 1, 1, 0, 0, 56, 789010)),  # SECOND TO FRACTION(5)
]


@pytest.mark.parametrize(("qualifier", "image", "read_back"), QUALIFIERS)
def test_datetime_put_image_matches_the_fetched_form(
    qualifier: int, image: str, read_back: datetime
) -> None:
    put = t.codec_put_bytes(driver.SQLDTIME(SAMPLE), qualifier)
    assert put == h(image)
    # Written and read byte counts agree; missing month and day read as the first.
    assert t.codec_unpack(driver.SQLDTIME(), put + b"\x63\x63", qualifier) == (read_back, len(put))
    null = t.codec_put_bytes(driver.SQLDTIME(None), qualifier)
    assert null == bytes(len(put))
    assert t.codec_unpack(driver.SQLDTIME(), null, qualifier) == (None, len(put))


def test_datetime_put_of_years_below_100_keeps_every_field_in_place() -> None:
    value = datetime(99, 12, 31, 23, 59, 59)
    put = t.codec_put_bytes(driver.SQLDTIME(value), 0x0E0A)
    assert put == h("C700630C1F173B3B")
    assert t.codec_unpack(driver.SQLDTIME(), put, 0x0E0A) == (value, 8)
    codec = driver.SQLDTIME(value)
    t.codec_put_bytes(codec, 0x0E0A)
    assert t.decimal_fields(codec)["fraction_digits"] == 0


def test_datetime_put_for_a_qualifier_no_column_has_is_refused() -> None:
    # an odd end unit before SECOND, a start after the end, an odd start, a start past SECOND
    for qualifier in (0x0803, 0x0486, 0x0A3A, 0x02CF):
        with pytest.raises(Error) as exc:
            t.codec_put_bytes(driver.SQLDTIME(SAMPLE), qualifier)
        assert exc.value.code == "ERR_DATATYPE_NOT_SUPPORTED"
    # A usable qualifier whose digit count says another size than its units: the image
    # would not be as long as described.
    for qualifier in (0x0E08, 0x0000, 0x1406):
        with pytest.raises(Error) as exc:
            t.codec_put_bytes(driver.SQLDTIME(None), qualifier)
        assert exc.value.code == "ERR_INVALID_REPLY"


# qualifier, image, what the refusal says: values no column of the qualifier holds
MALFORMED = [
    (0x0E0A, "C714140D0F0C2238", "month must be in 1..12"),
    # a start unit after the end unit, whatever the image (NULL too)
    (0x0EA0, "C71414010F0C2238", "qualifier SECOND TO YEAR starts after it ends"),
    (0x0442, "C5010F", "qualifier DAY TO MONTH starts after it ends"),
    (0x0442, "000000", "qualifier DAY TO MONTH starts after it ends"),
    # SECOND TO FRACTION(1) with 63 digit pairs before the point, positive and negative
    (0x03AB, "FF6363", "digits reach above the start unit SECOND of its qualifier SECOND TO"),
    (0x03AB, "006363", "digits reach above the start unit SECOND"),
    # HOUR TO SECOND with a day digit above the hour
    (0x076A, "C4010C2238", "digits reach above the start unit HOUR"),
]


@pytest.mark.parametrize(("qualifier", "image", "says"), MALFORMED)
def test_datetime_values_no_column_holds_are_refused(qualifier: int, image: str, says: str) -> None:
    with pytest.raises(ValueError, match=says):
        t.codec_unpack(driver.SQLDTIME(), h(image), qualifier)


def test_a_malformed_datetime_in_a_row_names_its_column() -> None:
    with pytest.raises(Error) as exc:
        t.decode_row(h("C71414010F0C2238"), [(10, 0, 0x0EA0)])
    assert exc.value.code == "ERR_INVALID_REPLY"
    assert "column 1 holds a DATETIME value that Python cannot represent (its qualifier" in str(
        exc.value
    )
    # The digits a qualifier starting after YEAR may carry still read.
    assert t.codec_unpack(driver.SQLDTIME(), h("C10B4600"), 0x03AB)[0].second == 11


def test_datetime_fetch_errors() -> None:
    with pytest.raises(AttributeError):
        t.codec_pack(driver.SQLDTIME("2020-01-15"))


# offset, the two offset bytes
OFFSETS = [
    (timedelta(hours=-3, minutes=-30), "231E"),
    (timedelta(hours=5, minutes=45), "052D"),
    (timedelta(minutes=-30), "201E"),
    (timedelta(hours=1), "0100"),
    (timedelta(hours=-23, minutes=-59), "373B"),
    (timedelta(0), "0000"),
]


@pytest.mark.parametrize(("offset", "tail"), OFFSETS)
def test_timestamp_tz_offset_both_ways(offset: timedelta, tail: str) -> None:
    aware = SAMPLE.replace(tzinfo=timezone(offset))
    image = h(SAMPLE_IMAGE + tail)
    assert t.codec_to_packet(driver.SQLTIMESTAMP_TZ(aware))[0] == image
    codec = driver.SQLTIMESTAMP_TZ()
    value, used = t.codec_unpack(codec, image + b"\x77", 0x130F)
    assert used == 13
    assert value == aware.replace(microsecond=789010)
    assert value.utcoffset() == offset


def test_timestamp_tz_naive_values_dropped_seconds_and_bind_frame() -> None:
    for naive in (SAMPLE, date(2020, 1, 15)):
        assert t.codec_to_packet(driver.SQLTIMESTAMP_TZ(naive))[0][-2:] == h("0000")
    odd = SAMPLE.replace(tzinfo=timezone(timedelta(hours=5, minutes=30, seconds=45)))
    assert t.codec_to_packet(driver.SQLTIMESTAMP_TZ(odd))[0][-2:] == h("051E")
    aware = SAMPLE.replace(tzinfo=timezone(timedelta(hours=-3, minutes=-30)))
    assert t.codec_pack(driver.SQLTIMESTAMP_TZ(aware)) == (
        h("0041 0000 130F 000D") + h(SAMPLE_IMAGE + "231E") + b"\x00"
    )
    assert t.codec_pack(driver.SQLTIMESTAMP_TZ(None)) == h("0041 FFFF 0000")


def test_timestamp_tz_put_images_and_nulls() -> None:
    aware = SAMPLE.replace(tzinfo=timezone(timedelta(hours=-3, minutes=-30)))
    cases = [
        (0x0804, "C71414010F231E"),
        (0x110D, "C71414010F0C22384E5A231E"),
        (0x130F, SAMPLE_IMAGE + "231E"),
    ]
    for qualifier, image in cases:
        put = t.codec_put_bytes(driver.SQLTIMESTAMP_TZ(aware), qualifier)
        assert put == h(image)
        assert t.codec_unpack(driver.SQLTIMESTAMP_TZ(), put, qualifier)[1] == len(put)
        null = t.codec_put_bytes(driver.SQLTIMESTAMP_TZ(None), qualifier)
        assert null == bytes(len(put))
        # A NULL still carries its two offset bytes.
        assert t.codec_unpack(driver.SQLTIMESTAMP_TZ(), null, qualifier) == (None, len(put))


def test_timestamp_tz_offset_of_a_day_or_more_is_refused() -> None:
    with pytest.raises(ValueError):
        t.codec_unpack(driver.SQLTIMESTAMP_TZ(), h(SAMPLE_IMAGE + "3F00"), 0x130F)
