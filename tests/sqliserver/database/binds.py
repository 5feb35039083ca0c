"""Bound values as the engine takes them.

`values` reads each bind frame into its wire fields; this turns those into Python values:
numbers as they are, character values as bytes (the parameter's type tells text from
binary), packed decimals, dates, datetimes and intervals rebuilt.
BYTE and TEXT values arrive apart from their frame, as the blob pieces that follow the
bind token; large-object values as the locator of an object the session keeps.
"""

from __future__ import annotations

import struct
from collections.abc import Callable
from datetime import date, timedelta, timezone
from typing import Any

from ..rows import is_year_month
from . import columns, packed

CHAR_CODES = (0, 13, 15, 16, 63, 64)
NUMBER_CODES = (1, 2, 6, 17, 18, 52, 53, 3, 4)
BLOB_CODES = (11, 12)
SENDRECV = 44
LVARCHAR = 43

LocatorReader = Callable[[bytes], bytes]


class BindError(ValueError):
    """A bound value this server cannot take."""


class Months(int):
    """A bound year-to-month interval: its count of months."""

    def as_engine_value(self) -> str:
        """The interval as the engine reads it from text."""
        return f"{int(self)} months"


def bind_value(frame: dict[str, Any], blobs: list[bytes], read_locator: LocatorReader) -> Any:
    """The Python value of one bound frame; `blobs` holds the values of the BYTE and TEXT
    frames not yet taken, in parameter order."""
    code, value = frame["type"], frame.get("value")
    if code in BLOB_CODES:
        if value is None:
            return None
        if not blobs:
            raise BindError("a BYTE or TEXT value came without its blob pieces")
        return blobs.pop(0)
    if value is None:
        return None
    if code in NUMBER_CODES:
        return value
    if code in CHAR_CODES or code == LVARCHAR:
        return value  # text or bytes: the parameter's type decides

    if code == columns.DATE:
        return date(1900, 1, 1) + timedelta(days=value - 1)
    if code == columns.DECIMAL:
        return packed.unpack_decimal(value)
    if code == columns.DATETIME:
        number = packed.unpack_decimal(value)
        return None if number is None else packed.number_to_datetime(number)
    if code == columns.DATETIME_TZ:
        number = packed.unpack_decimal(value[:-2])
        if number is None:
            return None
        zone = timezone(packed.offset_from_bytes(value[-2], value[-1]))
        return packed.number_to_datetime(number).replace(tzinfo=zone)
    if code == columns.INTERVAL:
        number = packed.unpack_decimal(value)
        if number is None:
            return None
        qualifier = frame.get("precision", 0)
        if is_year_month(qualifier):
            return Months(packed.number_to_months(number, qualifier))
        return packed.number_to_timedelta(number, qualifier)
    if code == SENDRECV:
        return read_locator(value)  # a large object's bytes
    raise BindError(f"values of type {code} are not taken")


def locator_of(value: bytes) -> bytes:
    """A SENDRECV value carries its own 32-bit length before the bytes."""
    (size,) = struct.unpack_from(">I", value)
    return value[4 : 4 + size]
