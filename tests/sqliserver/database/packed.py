"""The packed base-100 decimal form, and the values of the DATETIME and INTERVAL numbers
that clients send (the row images of those types are written by `rows`, as the scripted
mode writes them).

A packed value is one exponent byte (bit 7 set for zero and positive values; the low seven
bits hold the base-100 exponent plus 64, inverted for negative values) followed by one
byte per pair of decimal digits, most significant first. Negative values carry the
base-100 complement of their digit bytes. A value whose first two bytes are zero is NULL.
"""

from __future__ import annotations

from datetime import date, datetime, timedelta
from decimal import Decimal

from ..rows import DAY, HOUR, MINUTE, MONTH, SECOND, YEAR, complement_pairs

EXPONENT_BIAS = 64
MAX_PAIR = 99
_PAIR_TEXT = [f"{n:02d}" for n in range(MAX_PAIR + 1)]  # the two digits of each pair
MAX_POSITIVE_EXPONENT = 126


def _pairs(digits: list[int]) -> list[int]:
    return [digits[i] * 10 + digits[i + 1] for i in range(0, len(digits), 2)]


def pack_decimal(value: Decimal) -> tuple[bytes, int]:
    """The packed bytes of a finite Decimal and its precision word (digit count << 8 | scale).

    Every digit is kept: no rounding and no normalisation."""
    sign, digit_tuple, exponent = value.as_tuple()
    if not isinstance(exponent, int):
        raise ValueError(f"{value} has no packed decimal form")
    digits = list(digit_tuple)
    if exponent > 0:
        if exponent >= MAX_POSITIVE_EXPONENT:
            raise ValueError(f"{value} is too large for a packed decimal")
        digits += [0] * exponent
        exponent = 0
    scale = -exponent
    precision_word = (len(digits) << 8) | min(scale, 0xFF)
    if len(digits) < scale:
        digits = [0] * (scale - len(digits)) + digits
    integer = digits[: len(digits) - scale]
    fraction = digits[len(digits) - scale :]
    if len(integer) % 2:
        integer = [0, *integer]
    if len(fraction) % 2:
        fraction = [*fraction, 0]
    body = _pairs(integer) + _pairs(fraction)
    exponent_value = len(integer) // 2 + EXPONENT_BIAS
    if exponent_value > 0x7F:
        raise ValueError(f"{value} is too large for a packed decimal")
    if sign:
        return bytes([exponent_value ^ 0x7F, *complement_pairs(body)]), precision_word
    return bytes([exponent_value | 0x80, *body]), precision_word


def unpack_decimal(packet: bytes, exponent_adjust: int = 0) -> Decimal | None:
    """The exact number a packed value holds (every digit pair it carries, none cut)."""
    if len(packet) < 2 or (packet[0] == 0 and packet[1] == 0):
        return None
    head = packet[0]
    negative = not head & 0x80
    if negative:
        head ^= 0x7F
    pairs = list(packet[1:])
    if negative:
        pairs = complement_pairs(pairs)
    if any(pair > MAX_PAIR for pair in pairs):
        raise ValueError(f"{packet.hex()} is no packed decimal")
    exponent = exponent_adjust + (head & 0x7F) - EXPONENT_BIAS
    # The number is 0.p1 p2 p3 ... times 100 ** exponent.
    digits = "".join([_PAIR_TEXT[pair] for pair in pairs]) or "0"
    return Decimal(f"{'-' if negative else ''}{digits}E{2 * (exponent - len(pairs))}")


def packed_size(encoded_length: int) -> int:
    """Bytes of a packed value of a column whose encoded length is digits << 8 | scale."""
    digits, scale = encoded_length >> 8, encoded_length & 0xFF
    size = ((digits + 1) >> 1) + 1
    if (scale == 0xFF or scale % 2) and digits % 2 == 0:
        size += 1
    return size


def fit(packet: bytes, size: int) -> bytes:
    """A packed value cut or padded with zero bytes to a column's size."""
    return packet[:size].ljust(size, b"\x00")


# DATETIME: the digits of year, month, day, hour, minute, second, then the fraction.
QUALIFIER_YEAR_TO_FRACTION5 = 0x130F
QUALIFIER_YEAR_TO_SECOND = 0x0E0A
QUALIFIER_YEAR_TO_FRACTION3 = 0x110D
UNIT_FRACTION = 10  # end codes above 10 are FRACTION(n), n = code - 10
# The fields of a DATETIME value before its first unit, as the engine keeps them: a leap
# year, so that a MONTH TO DAY value of February 29 is a date.
DATETIME_BASE = datetime(2000, 1, 1)


def datetime_units(qualifier: int) -> tuple[int, int]:
    """The first and last unit codes of a DATETIME qualifier."""
    return (qualifier >> 4) & 0x0F, qualifier & 0x0F


def _base_fields(first_unit: int, year: int, month: int, day: int) -> tuple[int, int, int]:
    """Year, month and day, those before `first_unit` taken from DATETIME_BASE."""
    return (
        DATETIME_BASE.year if first_unit > YEAR else year,
        DATETIME_BASE.month if first_unit > MONTH else month,
        DATETIME_BASE.day if first_unit > DAY else day,
    )


def fit_datetime(value: date, qualifier: int) -> datetime:
    """A DATETIME value as a column of `qualifier` holds it: the fields before its first
    unit those of DATETIME_BASE, the fields after its last unit zero."""
    if not isinstance(value, datetime):
        value = datetime(value.year, value.month, value.day)
    first, last = datetime_units(qualifier)
    year, month, day = _base_fields(first, value.year, value.month, value.day)
    value = value.replace(year=year, month=month, day=day)
    # The fields after the last unit, the finest first.
    step = 10 ** (6 - max(0, min(last - UNIT_FRACTION, 6)))
    value = value.replace(microsecond=value.microsecond // step * step)
    for unit, field, zero in (
        (MINUTE, "second", 0),
        (HOUR, "minute", 0),
        (DAY, "hour", 0),
        (MONTH, "day", 1),
        (YEAR, "month", 1),
    ):
        if last <= unit:
            value = value.replace(**{field: zero})
    return value


def number_to_datetime(number: Decimal, qualifier: int = QUALIFIER_YEAR_TO_FRACTION5) -> datetime:
    """The value of a DATETIME number of a qualifier; a month or day the qualifier ends
    before reads as the first, the fields before its first unit as those of DATETIME_BASE."""
    _, digits, exponent = number.as_tuple()
    assert isinstance(exponent, int)
    fraction = list(digits[len(digits) + exponent :]) if exponent < 0 else []
    integer = "".join(map(str, digits[: len(digits) + exponent] if exponent < 0 else digits))
    integer += "0" * max(exponent, 0)  # the zero fields a short qualifier leaves out
    integer = integer.rjust(14, "0")
    micro = int("".join(map(str, fraction[:6])).ljust(6, "0")) if fraction else 0
    first, last = datetime_units(qualifier)
    year, month, day = _base_fields(
        first, int(integer[:-10]), int(integer[-10:-8]), int(integer[-8:-6])
    )
    return datetime(
        year,
        month if month or last >= MONTH else 1,
        day if day or last >= DAY else 1,
        int(integer[-6:-4]),
        int(integer[-4:-2]),
        int(integer[-2:]),
        micro,
    )


def offset_from_bytes(hours: int, minutes: int) -> timedelta:
    west = bool(hours & 0x20)
    seconds = (hours & 0x1F) * 3600 + minutes * 60
    return timedelta(seconds=-seconds if west else seconds)


# INTERVAL: the units after the first at fixed places down to the second, the fraction
# after the point; year-to-month values are years * 10**10 + months * 10**8.
QUALIFIER_DAY9_TO_FRACTION5 = 0x144F
QUALIFIER_YEAR4_TO_MONTH = 0x0602


def number_to_timedelta(number: Decimal, qualifier: int = QUALIFIER_DAY9_TO_FRACTION5) -> timedelta:
    """The value of a day-to-fraction number. The units after the qualifier's first take two
    digits each, from the second up; the first unit takes the digits above them (an HOUR
    TO SECOND number is hours * 10**4 + minutes * 100 + seconds, with any count of hours)."""
    first, _ = datetime_units(qualifier)
    magnitude = abs(number)
    whole = int(magnitude)
    micro = int(((magnitude - whole) * 1000000).to_integral_value())
    seconds = 0
    for unit, unit_seconds in ((SECOND, 1), (MINUTE, 60), (HOUR, 3600), (DAY, 86400)):
        if unit in (first, DAY):
            seconds += whole * unit_seconds
            break
        whole, part = divmod(whole, 100)
        seconds += part * unit_seconds
    value = timedelta(seconds=seconds, microseconds=micro)
    return -value if number < 0 else value


def number_to_months(number: Decimal, qualifier: int = QUALIFIER_YEAR4_TO_MONTH) -> int:
    """Months of a year-to-month number: years * 10**10 + months * 10**8, or months *
    10**8 for a qualifier that starts at MONTH."""
    whole = int(number / 10**8)
    if datetime_units(qualifier)[0] == MONTH:
        return whole
    years, months = divmod(abs(whole), 100)
    return (years * 12 + months) * (-1 if whole < 0 else 1)
