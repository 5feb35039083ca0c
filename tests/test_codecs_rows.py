"""Row decoding: mixed rows with NULLs, text encodings, UDT forms, the edge values of each
type read from a row image and from the receive buffer, errors of unknown types and of rows
shorter than their column descriptions, and the bytes after the last column left unread."""

from __future__ import annotations

import random
import struct
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal, localcontext

import pytest
from sqliserver.rows import (
    DATETIME,
    DAY,
    HOUR,
    INTERVAL,
    MINUTE,
    SECOND,
    YEAR,
    Column,
    decimal_image,
    encode_value,
)

from nivradb import IntervalYM, driver
from nivradb import _testing as t
from nivradb.exceptions import DataError, Error


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def lvarchar(flag: int, data: bytes) -> bytes:
    return struct.pack(">bI", flag, len(data)) + data


# (type code, extended id, encoded length), value image, decoded value
COLUMNS = [
    ((2, 0, 4), h("00000005"), 5),
    ((13, 0, 20), h("0002") + b"ab", "ab"),
    ((2, 0, 4), h("80000000"), None),
    ((1, 0, 2), h("8000"), None),
    ((1, 0, 2), h("FFFE"), -2),
    ((52, 0, 8), struct.pack(">q", -(2**63) + 1), -(2**63) + 1),
    ((52, 0, 8), struct.pack(">q", -(2**63)), None),
    ((17, 0, 10), h("FFFF") + struct.pack(">II", 5, 1), -(2**32 + 5)),
    ((17, 0, 10), h("0000") + bytes(8), None),
    ((3, 0, 8), struct.pack(">d", 2.5), 2.5),
    ((3, 0, 8), struct.pack(">d", float("nan")), None),
    ((4, 0, 4), struct.pack(">f", -0.5), -0.5),
    ((5, 0, 0x0502), h("3D624C37"), Decimal("-123.45")),
    ((5, 0, 0x0603), h("0000000000"), None),
    ((7, 0, 4), struct.pack(">i", 43844), datetime(2020, 1, 15)),
    ((10, 0, 0x0E0A), h("C71414010F0C2238"), datetime(2020, 1, 15, 12, 34, 56)),
    ((10, 0, 0x0804), h("0000000000"), None),
    (
        (65, 0, 0x0804),
        h("C71414010F231E"),
        datetime(2020, 1, 15, tzinfo=timezone(timedelta(hours=-3, minutes=-30))),
    ),
    ((65, 0, 0x0804), h("00000000000000"), None),
    ((14, 0, 0x0602), h("C6010200"), IntervalYM(years=1, months=2)),
    ((14, 0, 0x0D4F), h("C401020304384E5A"), timedelta(days=1, seconds=7384, microseconds=567890)),
    ((0, 0, 5), b"ab   ", "ab   "),
    ((0, 0, 4), b"\x00 \t\n", None),
    ((13, 0, 10), h("0001 00"), None),
    ((13, 0, 10), h("0000"), ""),
    ((43, 0, 0), lvarchar(0, b"abc"), "abc"),
    ((43, 0, 0), lvarchar(1, b"zz"), None),
    ((40, 1, 0), lvarchar(0, b""), ""),
    ((40, 25, 0), lvarchar(0, b'{"a":1}'), '{"a":1}'),
    ((40, 35, 0), lvarchar(0, b"\xff\x00\x01"), b"\xff\x00\x01"),
    ((41, 5, 0), lvarchar(0, b"\x01"), True),
    ((41, 5, 0), lvarchar(0, b"\x00"), False),
    ((41, 5, 0), lvarchar(1, b"\x01"), None),
    ((41, 10, 0), lvarchar(0, b"LOC"), h("00000003") + b"LOC"),
    ((41, 33, 0), lvarchar(1, b""), None),
    ((11, 0, 3), b"\x01\x02\x03\x00", b"\x01\x02\x03"),
    ((53, 0, 8), struct.pack(">q", 77), 77),
]


def test_mixed_row_reads_every_value_back_to_back() -> None:
    image = b"".join(c[1] for c in COLUMNS)
    columns = [c[0] for c in COLUMNS]
    row = t.decode_row(image, columns)
    assert row == tuple(c[2] for c in COLUMNS)
    assert type(row[14]) is datetime and row[17].utcoffset() == timedelta(hours=-3, minutes=-30)


def test_null_first_column_and_empty_descriptions() -> None:
    assert t.decode_row(h("00000005 0002 6162"), [(2, 0, 4), (13, 0, 2)]) == (5, "ab")
    assert t.decode_row(h("80000000 0002 6162"), [(2, 0, 4), (13, 0, 2)]) == (None, "ab")
    assert t.decode_row(b"", []) == ()


def test_text_columns_use_the_given_encoding_and_raw_stays_bytes() -> None:
    text = "é".encode("latin-1")
    columns = [(0, 0, 1), (43, 0, 0), (40, 35, 0)]
    image = text + lvarchar(0, text) + lvarchar(0, text)
    assert t.decode_row(image, columns, "latin-1") == ("é", "é", text)
    with pytest.raises(DataError, match="^column 1 is not valid text") as info:
        t.decode_row(image, columns)
    assert info.value.code == "ERR_UNDECODABLE_TEXT"
    assert isinstance(info.value.__cause__, UnicodeDecodeError)


@pytest.mark.parametrize(
    ("column", "code", "details"),
    [
        ((40, 2, 0), "ERR_EXTEND_TYPE_NOT_SUPPORTED", ("2", "SQLUDTVAR")),
        ((41, 6, 0), "ERR_EXTEND_TYPE_NOT_SUPPORTED", ("6", "SQLUDTFIXED")),
        ((8, 0, 0), "ERR_DATATYPE_NOT_SUPPORTED", ("8",)),
        ((9, 0, 0), "ERR_DATATYPE_NOT_SUPPORTED", ("9",)),
        ((66, 0, 0), "ERR_DATATYPE_NOT_SUPPORTED", ("66",)),
    ],
)
def test_unknown_types_fail_the_row(column: tuple, code: str, details: tuple) -> None:
    with pytest.raises(Error) as exc:
        t.decode_row(h("00000001") + bytes(16), [(2, 0, 4), column])
    assert exc.value.code == code
    for d in details:
        assert d in str(exc.value)


def test_boolean_byte_other_than_0_or_1_is_refused() -> None:
    with pytest.raises(Error) as exc:
        t.decode_row(lvarchar(0, b"\x02"), [(41, 5, 0)])
    assert exc.value.code == "ERR_INVALID_VALUE_FOR_DB_TYPE"


def test_every_short_row_is_a_clean_error() -> None:
    image = b"".join(c[1] for c in COLUMNS)
    columns = [c[0] for c in COLUMNS]
    for cut in range(len(image)):
        with pytest.raises(Error) as exc:
            t.decode_row(image[:cut], columns)
        assert exc.value.code == "ERR_INVALID_REPLY", cut
    # An odd image counts as followed by its pad byte: a last BYTE descriptor of odd length
    # needs no pad in the image, but nothing can be read after that pad.
    assert t.decode_row(b"\x01\x02\x03", [(11, 0, 3)]) == (b"\x01\x02\x03",)
    with pytest.raises(Error):
        t.decode_row(b"\x01\x02\x03", [(11, 0, 3), (1, 0, 2)])
    with pytest.raises(Error):
        t.decode_row(b"\x01\x02", [(11, 0, 1), (11, 0, 1)])
    # A length prefix larger than what follows does not reach past the image.
    with pytest.raises(Error):
        t.decode_row(h("FFFF 6162"), [(13, 0, 0)])
    with pytest.raises(Error):
        t.decode_row(h("00 7FFFFFFF 61"), [(43, 0, 0)])


# Row image, column descriptions, the row decoded: bytes after the last column are not read
# (a server may pad its rows), so a result without columns gives () whatever its image holds.
AFTER_THE_LAST_COLUMN = [
    (b"".join(c[1] for c in COLUMNS) + b"\xde\xad", [c[0] for c in COLUMNS],
     tuple(c[2] for c in COLUMNS)),
    (h("00000005 00"), [(2, 0, 4)], (5,)),
    (b"abc\x00\x00", [(0, 0, 3)], ("abc",)),
    (b"abc", [(0, 0, 3)], ("abc",)),
    (h("0102"), [], ()),
    (h("FFFFFFFF"), [], ()),
    (h("0001 61 00 00"), [(13, 0, 9)], ("a",)),
    (lvarchar(0, b"xy") + h("00 7FFFFFFF"), [(43, 0, 0)], ("xy",)),
]  # fmt: skip


@pytest.mark.parametrize(("image", "columns", "row"), AFTER_THE_LAST_COLUMN)
def test_bytes_after_the_last_column_are_not_read(image: bytes, columns: list, row: tuple) -> None:
    assert t.decode_row(image, columns) == row


# Edge values of each type: (type code, extended id, encoded length), image, value. Each is
# read from a row image and, through its codec class, from the receive buffer.
EDGES = [
    ((44, 0, 0), lvarchar(0, b"abc"), h("00000003") + b"abc"),
    ((45, 0, 0), lvarchar(0, b"\x01"), True),
    ((40, 29, 0), lvarchar(1, b""), None),
    ((1, 0, 2), struct.pack(">h", -32767), -32767),
    ((2, 0, 4), struct.pack(">i", 2**31 - 1), 2**31 - 1),
    ((6, 0, 4), struct.pack(">i", -(2**31)), None),
    ((53, 0, 8), struct.pack(">q", -(2**63)), None),
    ((2003, 0, 8), struct.pack(">q", 42), 42),
    ((18, 0, 10), struct.pack(">hII", 0, 9, 9), None),
    ((17, 0, 10), struct.pack(">hII", 1, 0xFFFFFFFF, 0xFFFFFFFF), 2**64 - 1),
    ((3, 0, 8), struct.pack(">d", float("inf")), float("inf")),
    ((4, 0, 4), struct.pack(">f", 0.1), struct.unpack(">f", struct.pack(">f", 0.1))[0]),
    ((4, 0, 4), b"\xff" * 4, None),
    ((12, 0, 4), b"\x09\x08\x07\x06", b"\x09\x08\x07\x06"),
    ((15, 0, 3), b"\x00 \t", None),
    ((64, 0, 9), h("0002 e9e8"), "\u00e9\u00e8"),
]
# The codec classes of the UDT columns, by code and extended id.
UDT_CLASSES = {(40, 1): "SQLLVARCHAR", (40, 25): "SQLJSON", (40, 29): "SQLCLOB2",
               (40, 35): "SQLRAW", (41, 5): "SQLBOOL", (41, 10): "SQLSENDRECV",
               (41, 11): "SQLSENDRECV", (41, 31): "SQLSENDRECV",
               (41, 33): "SQLSENDRECV"}  # fmt: skip


def codec_class(code: int, ext: int) -> type:
    name = UDT_CLASSES.get((code, ext))
    return getattr(driver, name) if name else driver.sqli_datatye_mapping[code]


@pytest.mark.parametrize(("column", "image", "value"), EDGES)
def test_edge_values_read_alike_from_both_sources(
    column: tuple, image: bytes, value: object
) -> None:
    code, ext, length = column
    (row_value,) = t.decode_row(image, [column], "latin-1")
    unpacked = t.codec_unpack(codec_class(code, ext)(), image + b"\x77", length, "latin-1")
    assert unpacked == (value, len(image))
    assert row_value == value and type(row_value) is type(value)


def test_negative_zero_keeps_its_sign() -> None:
    (value,) = t.decode_row(struct.pack(">d", -0.0), [(3, 0, 8)])
    assert str(value) == "-0.0"


def test_decimal_fetched_as_binary_float_matches_the_converter() -> None:
    images = [
        (0x0502, "C201172D"),
        (0x0502, "3D624C37"),
        (0x0500, "C301172D"),
        (0x10FF, "C105" + "00" * 8),
        (0x10FF, "C10132" + "00" * 7),
        (0x0100, "3E00"),
        (0x0502, "00000000"),
        (0x2000, "FF" + "63" * 16),
    ]
    convert = t.converter_dict()[(2, 11)]
    for length, image in images:
        exact = t.decode_row(h(image), [(5, 0, length)])[0]
        fast = t.decode_row(h(image), [(5, 0, length)], decimal_as_binary_float=True)[0]
        expected = None if exact is None else convert(exact)
        assert fast == expected and type(fast) is type(expected), image
    # Values of every size and sign, the widest beyond what a double holds exactly and
    # with more fraction digits than a double's exact powers of ten.
    rng = random.Random(13)
    for length in (0x0C02, 0x1208, 0x1000, 0x2000, 0x200F, 0x201B, 0x1E1E):
        precision, scale = length >> 8, length & 0xFF
        for _ in range(300):
            digits = rng.randint(0, 10 ** rng.randint(1, precision) - 1)
            value = Decimal(rng.choice([-1, 1]) * digits).scaleb(-scale)
            with localcontext() as context:
                context.prec = precision
                image = decimal_image(value, length)
            exact = t.decode_row(image, [(5, 0, length)])[0]
            fast = t.decode_row(image, [(5, 0, length)], decimal_as_binary_float=True)[0]
            assert fast == convert(exact) and type(fast) is type(convert(exact)), value


# DECIMAL images of fixed scale, written by hand: (encoded length, image, value). A value
# keeps the column's scale as its exponent; the coefficients run up to and past one word of
# 19 digits, negative images carry trailing zero pairs that the complement skips.
DECIMAL_IMAGES = [
    (0x0502, "C201172D", "123.45"),
    (0x0502, "3E623200", "-1.50"),
    (0x0502, "C0000000", "0.00"),
    (0x0502, "3F000000", "-0.00"),
    (0x0503, "C10C2232", "12.345"),
    (0x0A08, "BE0117000000", "0.00000123"),
    (0x1300, "CA09" + "63" * 9, "9999999999999999999"),
    (0x1300, "355A" + "00" * 8 + "01", "-9999999999999999999"),
    (0x1400, "CA0A" + "00" * 9, "10000000000000000000"),
    (0x1301, "C9" + "63" * 9 + "5A", "999999999999999999.9"),
]


@pytest.mark.parametrize(("length", "image", "text"), DECIMAL_IMAGES)
def test_decimal_images_keep_value_and_exponent(length: int, image: str, text: str) -> None:
    (value,) = t.decode_row(h(image), [(5, 0, length)])
    expected = Decimal(text)
    assert value.as_tuple() == expected.as_tuple()
    assert str(value) == text and hash(value) == hash(expected)
    (as_float,) = t.decode_row(h(image), [(5, 0, length)], decimal_as_binary_float=True)
    assert as_float == t.converter_dict()[(2, 11)](expected)


@pytest.mark.parametrize("image", ["C1640000", "3E650000"])  # a positive and a negative image
def test_malformed_decimal_digits_fail_the_row(image: str) -> None:
    with pytest.raises(Error, match="packed decimal digit out of range") as info:
        t.decode_row(h(image), [(5, 0, 0x0502)])
    assert info.value.code == "ERR_INVALID_REPLY"


# Images of the decimal, date and interval families: (codec class, encoded length, image)
CODEC_IMAGES = [
    ("SQLDECIMAL", 0x0502, "C201172D"),
    ("SQLDECIMAL", 0x0502, "3D624C37"),
    ("SQLDECIMAL", 0x0503, "BF0A0000"),
    ("SQLDECIMAL", 0x10FF, "C10132" + "00" * 7),
    ("SQLDECIMAL", 0x10FF, "CB01" + "00" * 8),
    ("SQLDECIMAL", 0x0100, "3E00"),
    ("SQLDECIMAL", 0x0502, "00000000"),
    ("SQLDATE", 4, "0000AB44"),
    ("SQLDATE", 4, "80000000"),
    ("SQLDTIME", 0x130F, "C71414010F0C22384E5A0A"),
    ("SQLDTIME", 0x0400, "C71414"),
    ("SQLDTIME", 0x0F0B, "C71414010F0C223846"),
    ("SQLDTIME", 0x0804, "0000000000"),
    ("SQLTIMESTAMP_TZ", 0x130F, "C71414010F0C22384E5A0A231E"),
    ("SQLTIMESTAMP_TZ", 0x0804, "C71414010F052D"),
    ("SQLTIMESTAMP_TZ", 0x0804, "0000000000373B"),
    ("SQLINTERVAL", 0x0602, "39626100"),
    ("SQLINTERVAL", 0x0322, "C60132"),
    ("SQLINTERVAL", 0x0702, "C801172D06"),
    ("SQLINTERVAL", 0x0D4F, "3E62320000000000"),
    ("SQLINTERVAL", 0x0468, "C30C22"),
    ("SQLINTERVAL", 0x144F, "C8 09 63 63 63 63 17 3B 3B 63 63 5A"),
    ("SQLINTERVAL", 0x0D4F, "0000000000000000"),
]


def test_the_packed_families_read_alike_from_both_sources() -> None:
    columns = []
    image = b""
    expected = []
    for name, length, text in CODEC_IMAGES:
        cls = getattr(driver, name)
        code = next(k for k, v in driver.sqli_datatye_mapping.items() if v is cls)
        value, used = t.codec_unpack(cls(), h(text), length)
        assert used == len(h(text)), name
        columns.append((code, 0, length))
        image += h(text)
        expected.append(value)
    row = t.decode_row(image, columns)
    assert row == tuple(expected)
    assert [type(v) for v in row] == [type(v) for v in expected]
    assert [getattr(v, "tzinfo", None) for v in row] == [
        getattr(v, "tzinfo", None) for v in expected
    ]


# DATETIME and INTERVAL values as the test server writes them in both its modes: (type code,
# qualifier, value, image written by hand, value the driver reads from it). A DATETIME
# number runs from the first unit to the second, whatever the last unit; an INTERVAL's
# first unit holds the larger ones.
SERVER_IMAGES = [
    (DATETIME, 0x0828, datetime(2024, 2, 28, 10, 30), "C5021C0A1E", datetime(1900, 2, 28, 10, 30)),
    (DATETIME, 0x0804, datetime(2024, 2, 28, 10, 30), "C7141802 1C", datetime(2024, 2, 28)),
    (DATETIME, 0x0446, datetime(2024, 2, 28, 10, 30), "C41C0A", datetime(1900, 1, 28, 10)),
    (DATETIME, 0x0468, datetime(2024, 2, 28, 10, 30), "C30A1E", datetime(1900, 1, 1, 10, 30)),
    (DATETIME, 0x0424, date(2024, 2, 28), "C5021C", datetime(1900, 2, 28)),
    (DATETIME, 0x0400, datetime(99, 12, 31), "C70063", datetime(99, 1, 1)),
    (DATETIME, 0x110D, datetime(2020, 1, 15, 12, 34, 56, 789010), "C71414010F0C22384E5A",
     datetime(2020, 1, 15, 12, 34, 56, 789000)),
    (DATETIME, 0x07AF, datetime(2020, 1, 15, 12, 34, 56, 789010), "C1384E5A0A",
     datetime(1900, 1, 1, 0, 0, 56, 789010)),
    (INTERVAL, 0x0602, IntervalYM(1, 2), "C6010200", IntervalYM(1, 2)),
    (INTERVAL, 0x0602, IntervalYM(-1, -3), "39626100", IntervalYM(-1, -3)),
    (INTERVAL, 0x0322, IntervalYM(12, 6), "C60132", IntervalYM(12, 6)),
    (INTERVAL, 0x0200, IntervalYM(12, 6), "C60C", IntervalYM(12, 0)),
    (INTERVAL, 0x0D4F, timedelta(seconds=-1.5), "3E62320000000000", timedelta(seconds=-1.5)),
    (INTERVAL, 0x0D4F, timedelta(days=1, seconds=7384, microseconds=567890), "C401020304384E5A",
     timedelta(days=1, seconds=7384, microseconds=567890)),
    (INTERVAL, 0x0568, timedelta(days=1, hours=2, minutes=3), "C31A0300",
     timedelta(hours=26, minutes=3)),
    (INTERVAL, 0x076A, timedelta(hours=150, seconds=5), "C401320005",
     timedelta(hours=150, seconds=5)),
    (INTERVAL, 0x0466, timedelta(hours=5, minutes=59), "C30500", timedelta(hours=5)),
]  # fmt: skip


@pytest.mark.parametrize(("code", "length", "value", "image", "read_back"), SERVER_IMAGES)
def test_the_test_server_writes_datetime_and_interval_values_as_the_driver_reads_them(
    code: int, length: int, value: object, image: str, read_back: object
) -> None:
    written = encode_value(Column("c", code, length), value)
    assert written == h(image)
    assert t.decode_row(written, [(code, 0, length)]) == (read_back,)


def qualifiers(starts: range, first_digits: int | None = None) -> list[int]:
    """The qualifiers from each unit of `starts` to it or a later unit, down to FRACTION(5):
    the first unit takes `first_digits` (the year four, other units two by default), each
    later unit two, FRACTION(n) n."""
    found = []
    for start in starts:
        for end in [*range(start, SECOND + 1, 2), *range(SECOND + 1, SECOND + 6)]:
            if end >= start:
                first = first_digits or (4 if start == YEAR else 2)
                digits = first + 2 * ((min(end, SECOND) - start) // 2) + max(end - SECOND, 0)
                found.append(digits << 8 | start << 4 | end)
    return found


def in_qualifier(value: datetime, length: int) -> datetime:
    """What a DATETIME column of `length` keeps of `value`: the fields before its first
    unit those of 1900-01-01 00:00, those after its last zero (month and day one)."""
    start, end = length >> 4 & 0xF, length & 0xF
    fields = [value.year, value.month, value.day, value.hour, value.minute, value.second]
    first = [1900, 1, 1, 0, 0, 0]
    kept = [f if start <= 2 * i <= end else first[i] for i, f in enumerate(fields)]
    step = 10 ** (6 - max(end - SECOND, 0))
    return datetime(*kept, value.microsecond // step * step)


def interval_in_qualifier(value: timedelta, length: int) -> timedelta:
    """What an INTERVAL column of `length` keeps of `value`: its magnitude cut to the last
    unit."""
    end = length & 0xF
    units = {DAY: 86400_000000, HOUR: 3600_000000, MINUTE: 60_000000, SECOND: 1_000000}
    step = units[end] if end <= SECOND else 10 ** (6 - (end - SECOND))
    micros = abs(value) // timedelta(microseconds=1) // step * step
    return timedelta(microseconds=micros if value >= timedelta(0) else -micros)


def test_every_qualifier_the_test_server_writes_is_read_back_as_written() -> None:
    moment = datetime(2024, 2, 28, 13, 14, 15, 678901)
    for length in qualifiers(range(YEAR, SECOND + 1, 2)):
        image = encode_value(Column("c", DATETIME, length), moment)
        read = t.decode_row(image, [(DATETIME, 0, length)])
        assert read == (in_qualifier(moment, length),), hex(length)
    span = timedelta(days=3, hours=4, minutes=5, seconds=6, microseconds=789012)
    for length in qualifiers(range(DAY, SECOND + 1, 2), first_digits=5):
        for value in (span, -span):
            image = encode_value(Column("c", INTERVAL, length), value)
            read = t.decode_row(image, [(INTERVAL, 0, length)])
            assert read == (interval_in_qualifier(value, length),), hex(length)
    # YEAR(5) TO YEAR, YEAR(5) TO MONTH, MONTH(5) TO MONTH
    for length, kept in ((0x0500, IntervalYM(-12, 0)), (0x0702, IntervalYM(-12, -6)),
                         (0x0522, IntervalYM(-12, -6))):  # fmt: skip
        image = encode_value(Column("c", INTERVAL, length), IntervalYM(-12, -6))
        assert t.decode_row(image, [(INTERVAL, 0, length)]) == (kept,), hex(length)
