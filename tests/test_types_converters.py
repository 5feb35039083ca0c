"""Fetch converters: the converter table, each converter's result, the lookup with its error,
and the binary-read file test."""

from __future__ import annotations

import io
from datetime import datetime, timedelta, timezone
from decimal import Decimal as D
from pathlib import Path

import pytest

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import Error, ProgrammingError

# The table's pairs in their order.
EXPECTED_KEYS = [
    (11, 1), (11, 2), (11, 3), (11, 4), (1, 11), (1, 2), (1, 3), (1, 4),
    (2, 1), (2, 11), (2, 3), (2, 4), (3, 11), (3, 1), (3, 2),
    (6, 3), (6, 4), (6, 7), (6, 8), (7, 3), (7, 4), (7, 6), (7, 8),
    (8, 3), (8, 4), (8, 6), (8, 7), (9, 3), (9, 4), (10, 3), (10, 4),
]  # fmt: skip



class Stamp(datetime):
    """A datetime subclass: converters keep its class."""


STAMP = datetime(2020, 1, 2, 3, 4, 5, 678901)
FOLDED = datetime(2021, 10, 31, 1, 30, fold=1)
PLUS8 = timezone(timedelta(hours=8))

# (source, requested), fetched value, converted value
CONVERSIONS = [
    ((11, 1), 2.7, 2),
    ((11, 1), -2.7, -2),
    ((11, 2), 0.1, D("0.1")),
    ((11, 3), 1.5, "1.5"),
    ((11, 4), 1.5, b"1.5"),
    ((1, 11), 3, 3.0),
    ((1, 2), 7, D("7")),
    ((1, 4), 42, b"42"),
    ((2, 1), D("-2.7"), -2),
    ((2, 11), D("2.50"), 2.5),
    ((2, 11), D("3"), 3),
    ((2, 11), D("3.0"), 3.0),
    ((2, 11), D("1.2E+3"), 1200.0),
    ((2, 11), D("0"), 0),
    ((2, 3), D("12.50"), "12.50"),
    ((2, 4), D("12.50"), b"12.50"),
    ((3, 2), "12.70", D("12.70")),
    ((3, 1), "12.9", 12),
    ((3, 11), "2.5", 2.5),
    ((6, 7), datetime(2020, 1, 2), datetime(2020, 1, 2)),
    ((6, 4), datetime(2020, 1, 2), b"2020-01-02 00:00:00"),
    ((7, 6), STAMP, datetime(2020, 1, 2, 3, 4, 5)),
    ((7, 8), STAMP, STAMP.replace(tzinfo=timezone.utc)),
    ((8, 7), STAMP.replace(tzinfo=PLUS8), STAMP),
    ((8, 6), STAMP.replace(tzinfo=PLUS8), datetime(2020, 1, 2, 3, 4, 5, tzinfo=PLUS8)),
    ((2, 11), D("-0"), 0),
    ((7, 6), Stamp(2020, 1, 2, 3, 4, 5, 678901), Stamp(2020, 1, 2, 3, 4, 5)),
    ((7, 8), Stamp(2020, 1, 2, 3, 4, 5), Stamp(2020, 1, 2, 3, 4, 5, tzinfo=timezone.utc)),
    ((8, 7), FOLDED.replace(tzinfo=PLUS8), FOLDED),
    ((9, 3), timedelta(days=1, seconds=5), "1 day, 0:00:05"),
    ((9, 4), timedelta(days=1, seconds=5), b"1 day, 0:00:05"),
]


def test_table_holds_exactly_the_supported_pairs() -> None:
    table = t.converter_dict()
    assert list(table) == EXPECTED_KEYS
    assert table[(6, 7)] is None and table[(6, 8)] is None
    assert table[(11, 3)] is str and table[(1, 11)] is float and table[(2, 1)] is int


@pytest.mark.parametrize(("pair", "value", "expected"), CONVERSIONS)
def test_converter_results(pair: tuple[int, int], value: object, expected: object) -> None:
    conv = t.converter_dict()[pair]
    result = value if conv is None else conv(value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, datetime):
        assert (result.tzinfo, result.fold) == (expected.tzinfo, expected.fold)


def test_converters_take_one_argument_named_fetch_value() -> None:
    conv = t.converter_dict()[(2, 11)]
    assert conv(fetch_value=D("1.5")) == 1.5
    with pytest.raises(TypeError):
        conv(D("1"), D("2"))
    with pytest.raises(ValueError):
        t.converter_dict()[(3, 11)]("twelve")


class FakeLob:
    def __init__(self, data: object, fail_read: bool = False) -> None:
        self.data, self.fail_read, self.calls = data, fail_read, []

    def read(self) -> object:
        self.calls.append("read")
        if self.fail_read:
            raise OSError("gone")
        return self.data

    def close(self) -> None:
        self.calls.append("close")


def test_read_lob_reads_then_closes() -> None:
    for pair, data in (((10, 3), "text"), ((10, 4), b"raw")):
        lob = FakeLob(data)
        assert t.converter_dict()[pair](lob) == data
        assert lob.calls == ["read", "close"]
    lob = FakeLob("x", fail_read=True)
    with pytest.raises(OSError):
        t.converter_dict()[(10, 3)](lob)
    assert lob.calls == ["read"]


def test_conversion_helper_picks_the_pair_or_refuses_it() -> None:
    conv = t.conversion_helper(driver.DB_TYPE_BINARY_FLOAT, driver.DB_TYPE_NUMBER)
    assert conv(D("2.5")) == 2.5
    assert t.conversion_helper(driver.DB_TYPE_TIMESTAMP, driver.DB_TYPE_DATE, "old") is None
    for var, col in (
        (driver.DB_TYPE_BINARY_FLOAT, driver.DB_TYPE_DATE),
        (driver.DB_TYPE_RAW, driver.DB_TYPE_VARCHAR),
        (driver.DB_TYPE_VARCHAR, driver.DB_TYPE_BOOLEAN),
    ):
        with pytest.raises(Error) as exc:
            t.conversion_helper(var, col)
        assert exc.value.code == "ERR_INCONSISTENT_DATATYPES"
        assert col.name in str(exc.value) and var.name in str(exc.value)


def test_is_rb_file(tmp_path: Path) -> None:
    path = tmp_path / "data.bin"
    path.write_bytes(b"x")
    for mode in ("rb", "r+b"):
        with open(path, mode) as f:
            assert t.is_rb_file(f) is True
    # Any other stream is refused with an error that says what to pass instead.
    for mode, need in [("r", "it reads text; open the file for binary reading ('rb')"),
                       ("wb", "open the file for binary reading ('rb')"),
                       ("ab", "open the file for binary reading ('rb')")]:  # fmt: skip
        with open(path, mode) as f, pytest.raises(ProgrammingError) as exc:
            t.is_rb_file(f)
        assert exc.value.code == "ERR_UNUSABLE_FILE_VALUE"
        shown = f"the file {str(path)!r} cannot be sent as a value: {need}"
        assert str(exc.value).startswith(shown)
    for value in (b"bytes", None, "text", 5):
        assert t.is_rb_file(value) is False
    for stream, shown in [(io.BytesIO(b"x"), "a stream of type BytesIO cannot be sent as a "
                           "value: bind the bytes it holds (getvalue())"),
                          (io.StringIO("x"), "a stream of type StringIO cannot be sent as a "
                           "value: it reads text")]:  # fmt: skip
        with pytest.raises(ProgrammingError) as exc:
            t.is_rb_file(stream)
        assert str(exc.value).startswith(shown)
