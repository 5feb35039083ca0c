"""The driver-wide defaults object DEFAULTS."""

from __future__ import annotations

from decimal import Decimal

import pytest

from nivradb import _testing, driver


@pytest.fixture
def defaults() -> driver.CyDefaults:
    return driver.CyDefaults()


def test_defaults_object_and_initial_values() -> None:
    assert _testing.internal_refs()["C_DEFAULTS"] is driver.DEFAULTS
    d = driver.CyDefaults()
    assert (d.arraysize, d.fetch_lobs, d.fetch_decimals, d.prefetchrows) == (1, True, False, 2)
    assert d is not driver.DEFAULTS
    with pytest.raises(TypeError):
        driver.CyDefaults(1)
    with pytest.raises(TypeError):
        driver.CyDefaults(arraysize=1)


@pytest.mark.parametrize("field", ["arraysize", "prefetchrows"])
@pytest.mark.parametrize(
    ("value", "stored"),
    [(0, 0), (4294967295, 4294967295), (2.9, 2), (True, 1), (Decimal("7.5"), 7)],
)
def test_count_fields_store_unsigned_32_bit(defaults, field: str, value: object,
                                            stored: int) -> None:
    setattr(defaults, field, value)
    assert getattr(defaults, field) == stored
    assert type(getattr(defaults, field)) is int


@pytest.mark.parametrize("field", ["arraysize", "prefetchrows"])
@pytest.mark.parametrize(
    ("value", "error", "text"),
    [
        (-1, OverflowError, "can't convert negative value to uint32_t"),
        (4294967296, OverflowError, "value too large to convert to uint32_t"),
        (-1.5, OverflowError, "can't convert negative value to uint32_t"),
        ("5", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
    ],
)
def test_count_fields_refuse_bad_values(defaults, field: str, value: object,
                                        error: type[Exception], text: str) -> None:
    before = getattr(defaults, field)
    with pytest.raises(error) as info:
        setattr(defaults, field, value)
    assert str(info.value) == text
    assert getattr(defaults, field) == before


@pytest.mark.parametrize("field", ["fetch_lobs", "fetch_decimals"])
@pytest.mark.parametrize(("value", "stored"), [(None, False), (0, False), ("", False),
                                               ("yes", True), ([0], True), (1, True)])
def test_flags_store_truth_value(defaults, field: str, value: object, stored: bool) -> None:
    setattr(defaults, field, value)
    assert getattr(defaults, field) is stored


def test_flag_keeps_value_when_truth_test_fails(defaults) -> None:
    class NoTruth:
        def __bool__(self) -> bool:
            raise ValueError("undecidable")

    with pytest.raises(ValueError, match="undecidable"):
        defaults.fetch_lobs = NoTruth()
    assert defaults.fetch_lobs is True


@pytest.mark.parametrize("field", ["arraysize", "fetch_lobs", "fetch_decimals", "prefetchrows"])
def test_fields_cannot_be_deleted(defaults, field: str) -> None:
    with pytest.raises(NotImplementedError, match="__del__"):
        delattr(defaults, field)
