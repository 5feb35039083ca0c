"""Result columns and the fetch form of their values, as the server writes them into the
row image of an SQ_TUPLE.

A `Column` describes one result column (type code, encoded length, extended id,
nullability, name); `encode_row(columns, values)` writes one row image from Python values
(None is the column type's NULL). Values are written in each type's own fetch form:

- SMALLINT, INTEGER, SERIAL, BIGINT, BIGSERIAL, DATE: big-endian integers whose smallest
  value is NULL (DATE: days since 1899-12-31);
- INT8, SERIAL8: a 16-bit sign (0 NULL, 1 positive, -1 negative), then the magnitude's
  low 32 bits and its high 32 bits;
- FLOAT, SMALLFLOAT: IEEE doubles and singles, NaN for NULL;
- DECIMAL, DATETIME, INTERVAL, TIMESTAMP WITH TIME ZONE: packed base-100 decimals padded
  or cut to the column's byte count (the last with two offset bytes after it); bytes given
  for a DECIMAL, DATETIME or INTERVAL value are sent as its image. A DATETIME has every
  field from its first unit down to the second before the point, so that the exponent
  places each field, whatever its last unit; an INTERVAL's first unit holds every larger
  one (30 hours are HOUR 30), a year-to-month interval's number has eight zeros after it.
  The database mode writes these values with the same functions;
- CHAR, NCHAR: the declared number of bytes, blank-padded (NULL: a zero byte, then blanks);
  VARCHAR, NVARCHAR: a 16-bit length and the bytes (NULL: length 1 and a zero byte);
- LVARCHAR and the variable UDT forms: a null flag byte, a 32-bit length and the bytes;
  BOOLEAN and the large-object locators: a null flag byte, then 4 length bytes and the body;
- BYTE, TEXT: the blob descriptor the server hands out, padded to an even length.

The values are written in the server's own terms here; nothing is taken from the client.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import date, datetime, timedelta
from decimal import Context, Decimal
from typing import Any

from .tokens_describe import Describe, OutputField

# Server type codes.
CHAR, SMALLINT, INTEGER, FLOAT, SMALLFLOAT, DECIMAL, SERIAL, DATE = 0, 1, 2, 3, 4, 5, 6, 7
DATETIME, BYTE, TEXT, VARCHAR, INTERVAL, NCHAR, NVARCHAR = 10, 11, 12, 13, 14, 15, 16
INT8, SERIAL8, UDTVAR, UDTFIXED, LVARCHAR, BOOLEAN = 17, 18, 40, 41, 43, 45
BIGINT, BIGSERIAL, TIMESTAMP_TZ = 52, 53, 65
# Extended ids of the UDT forms.
XID_LVARCHAR, XID_BOOLEAN, XID_BLOB, XID_CLOB, XID_JSON, XID_CURSOR = 1, 5, 10, 11, 25, 27
XID_NCLOB, XID_LONG = 31, 33
LOCATOR_XIDS = (XID_BLOB, XID_CLOB, XID_NCLOB, XID_LONG)
# Qualifier units.
YEAR, MONTH, DAY, HOUR, MINUTE, SECOND = 0, 2, 4, 6, 8, 10

DAY_ZERO = date(1899, 12, 31)
BLOB_DESCRIPTOR_SIZE = 56  # what this server hands out for a BYTE or TEXT value
# Decimal arithmetic wide enough for every value a column holds (32 digits, and the 39 of
# the engine's widest integers): the default context's 28 digits would round them.
DECIMAL_CONTEXT = Context(prec=80)


def qualifier(digits: int, start: int, end: int) -> int:
    return digits << 8 | start << 4 | end


@dataclass
class Column:
    name: str | bytes  # bytes: sent as they are
    col_type: int
    length: int = 0
    xid: int = 0
    nullable: bool = True
    owner_name: bytes = b""
    type_name: bytes = b""

    def output_field(self, index: int) -> OutputField:
        return OutputField(field_index=index, col_type=self.col_type, nullable=self.nullable,
                           col_extended_builtin_id=self.xid, owner_name=self.owner_name,
                           extended_name=self.type_name, length=self.length)


def describe(columns: Sequence[Column], stmt_type: int, stmt_id: int) -> Describe:
    table = b"".join(_text(c.name, "utf-8") + b"\0" for c in columns) if columns else None
    return Describe(stmt_type=stmt_type, stmt_id=stmt_id, string_table=table,
                    output_fields=[c.output_field(i) for i, c in enumerate(columns)])


# -- packed base-100 decimals ---------------------------------------------------------------

def packed_byte_count(length: int) -> int:
    precision, scale = length >> 8, length & 0xFF
    count = ((precision + 1) >> 1) + 1
    if scale & 1 and not precision & 1:
        count += 1
    return count


def complement_pairs(digits: list[int]) -> list[int]:
    """The base-100 complement of a negative value's pairs: trailing zero pairs stay, the
    last non-zero pair d becomes 100 - d and every pair before it 99 - d."""
    out = list(digits)
    i = len(out) - 1
    while i >= 0 and out[i] == 0:
        i -= 1
    if i >= 0:
        out[i] = 100 - out[i]
        for j in range(i):
            out[j] = 99 - out[j]
    return out


def packed(negative: bool, integer_pairs: list[int], fraction_pairs: list[int], size: int,
           exponent_extra: int = 0) -> bytes:
    """Exponent byte and base-100 digit pairs, padded with zero pairs or cut to `size`
    bytes."""
    pairs = (integer_pairs + fraction_pairs)[: size - 1]
    pairs += [0] * (size - 1 - len(pairs))
    exponent = 64 + len(integer_pairs) + exponent_extra
    if negative:
        return bytes([exponent ^ 0x7F, *complement_pairs(pairs)])
    return bytes([exponent | 0x80, *pairs])


def _pairs(digits: str) -> list[int]:
    return [int(digits[i:i + 2]) for i in range(0, len(digits), 2)]


def decimal_image(value: Decimal, length: int) -> bytes:
    scale = length & 0xFF
    if scale != 255:
        value = value.quantize(Decimal(1).scaleb(-scale), context=DECIMAL_CONTEXT)
    sign, digits, exponent = value.as_tuple()
    assert isinstance(exponent, int), "NaN and infinities have no packed form"
    text = "".join(map(str, digits))
    if exponent < 0:
        # Fewer digits than the scale (0.0148241): the fraction starts with zeros.
        text = text.rjust(1 - exponent, "0")
    fraction = text[len(text) + exponent:] if exponent < 0 else ""
    integer = (text[:len(text) + exponent] if exponent < 0 else text + "0" * exponent)
    integer = integer.lstrip("0")
    if len(integer) % 2:
        integer = "0" + integer
    if len(fraction) % 2:
        fraction += "0"
    return packed(bool(sign), _pairs(integer), _pairs(fraction), packed_byte_count(length))


def _packed_digits(negative: bool, integer: str, fraction: str, size: int,
                   exponent_extra: int = 0) -> bytes:
    """The packed form of the number `integer`.`fraction` (decimal digits), `size` bytes."""
    if len(integer) % 2:
        integer = "0" + integer
    if len(fraction) % 2:
        fraction += "0"
    return packed(negative, _pairs(integer), _pairs(fraction), size, exponent_extra)


def qualifier_units(length: int) -> tuple[int, int]:
    """The first and the last unit of a DATETIME or INTERVAL qualifier."""
    return (length >> 4) & 0xF, length & 0xF


def fraction_digits(length: int) -> int:
    """Digits of a second's fraction that a qualifier ending at FRACTION(n) keeps."""
    return max(0, (length & 0xF) - SECOND)


def datetime_image(value: date, length: int) -> bytes:
    """A DATETIME value of any qualifier. The number holds every field from the first unit
    to the second (a year in four digits, the others in two), the fraction of a second cut
    to the qualifier's digits after the point; the column's byte count then leaves out the
    fields after its last unit."""
    if not isinstance(value, datetime):
        value = datetime(value.year, value.month, value.day)
    start, _ = qualifier_units(length)
    fields = [(YEAR, f"{value.year:04d}"), (MONTH, f"{value.month:02d}"),
              (DAY, f"{value.day:02d}"), (HOUR, f"{value.hour:02d}"),
              (MINUTE, f"{value.minute:02d}"), (SECOND, f"{value.second:02d}")]
    integer = "".join(text for unit, text in fields if unit >= start)
    fraction = f"{value.microsecond:06d}"[: fraction_digits(length)]
    return _packed_digits(False, integer, fraction, packed_byte_count(length))


def timestamp_tz_image(value: datetime, length: int) -> bytes:
    offset = value.utcoffset() or timedelta(0)
    seconds = int(offset.total_seconds())
    hours, minutes = divmod(abs(seconds) // 60, 60)
    hours_byte = hours | 0x20 if seconds < 0 else hours
    return datetime_image(value, length) + struct.pack(">Bb", hours_byte, minutes)


def is_year_month(length: int) -> bool:
    """Whether an INTERVAL qualifier holds years and months: its first unit says so (the
    digit count cannot: HOUR(2) TO MINUTE has fewer digits than YEAR(5) TO MONTH)."""
    return qualifier_units(length)[0] <= MONTH


# The units of a day-to-fraction interval, with their seconds.
_DAY_TIME_UNITS = ((DAY, 86400), (HOUR, 3600), (MINUTE, 60), (SECOND, 1))
# A year-to-month interval's number: years and months, then eight zero digits.
YEAR_MONTH_EXPONENT_EXTRA = 4


def interval_image(value: Any, length: int) -> bytes:
    """An INTERVAL value of any qualifier: a count of months (an int, or an object with
    `years` and `months`) for a year-to-month qualifier, else a timedelta. The first unit
    holds every larger unit, the others two digits each down to the second, then the
    fraction cut to the qualifier's digits; leading zeros are left out."""
    start, end = qualifier_units(length)
    size = packed_byte_count(length)
    if is_year_month(length):
        months = value if isinstance(value, int) else value.years * 12 + value.months
        years, rest = divmod(abs(months), 12)
        if end < MONTH:
            rest = 0
        integer = str(abs(months)) if start == MONTH else f"{years}{rest:02d}"
        return _packed_digits(
            months < 0, integer.lstrip("0"), "", size, YEAR_MONTH_EXPONENT_EXTRA
        )
    micros = value // timedelta(microseconds=1)
    seconds, micro = divmod(abs(micros), 1_000_000)
    integer = ""
    for unit, unit_seconds in _DAY_TIME_UNITS:
        if unit >= start:
            count, seconds = divmod(seconds, unit_seconds)
            # The units after the last one are zeros: the digit count of the first unit
            # varies with the value, so the byte count alone cannot leave them out.
            integer += (f"{count:02d}" if unit <= end else "00") if integer else str(count)
    fraction = f"{micro:06d}"[: fraction_digits(length)]
    return _packed_digits(micros < 0, integer.lstrip("0"), fraction, size)


# -- one value ------------------------------------------------------------------------------

def _text(value: Any, encoding: str) -> bytes:
    return value if isinstance(value, bytes) else str(value).encode(encoding)


def _flagged(value: bytes | None) -> bytes:
    if value is None:
        return struct.pack(">bI", 1, 0)
    return struct.pack(">bI", 0, len(value)) + value


def _fixed_udt(body: bytes | None) -> bytes:
    if body is None:
        return struct.pack(">bI", 1, 0)
    return struct.pack(">bI", 0, len(body)) + body


def int8_image(value: int | None) -> bytes:
    """The row image of an INT8 or SERIAL8 value."""
    if value is None:
        return bytes(10)
    magnitude = abs(value)
    return struct.pack(">hII", -1 if value < 0 else 1, magnitude & 0xFFFFFFFF, magnitude >> 32)


def encode_value(col: Column, value: Any, encoding: str = "utf-8") -> bytes:
    t = col.col_type
    if t in (INTEGER, SERIAL):
        return struct.pack(">i", -(2**31) if value is None else value)
    if t == SMALLINT:
        return struct.pack(">h", -(2**15) if value is None else value)
    if t in (BIGINT, BIGSERIAL):
        return struct.pack(">q", -(2**63) if value is None else value)
    if t in (INT8, SERIAL8):
        return int8_image(value)
    if t == FLOAT:
        return struct.pack(">d", float("nan") if value is None else value)
    if t == SMALLFLOAT:
        return struct.pack(">f", float("nan") if value is None else value)
    if t == DATE:
        day = -(2**31) if value is None else (value - DAY_ZERO).days
        return struct.pack(">i", day)
    if t in (DECIMAL, DATETIME, INTERVAL):
        if isinstance(value, bytes):
            return value  # an image as it is, sound or not
        if value is None:
            return bytes(packed_byte_count(col.length))
        if t == DECIMAL:
            return decimal_image(Decimal(value), col.length)
        if t == DATETIME:
            return datetime_image(value, col.length)
        return interval_image(value, col.length)
    if t == TIMESTAMP_TZ:
        if value is None:
            return bytes(packed_byte_count(col.length) + 2)
        return timestamp_tz_image(value, col.length)
    if t in (CHAR, NCHAR):
        if value is None:
            return b"\0" + b" " * (col.length - 1)
        return _text(value, encoding).ljust(col.length, b" ")
    if t in (VARCHAR, NVARCHAR):
        data = b"\0" if value is None else _text(value, encoding)
        return struct.pack(">H", len(data)) + data
    if t == LVARCHAR or (t == UDTVAR and col.xid in (XID_LVARCHAR, XID_JSON)):
        return _flagged(None if value is None else _text(value, encoding))
    if t == BOOLEAN or (t == UDTFIXED and col.xid == XID_BOOLEAN):
        return _fixed_udt(None if value is None else bytes([1 if value else 0]))
    if t == UDTFIXED and col.xid in LOCATOR_XIDS:
        return _fixed_udt(value)
    if t in (BYTE, TEXT):
        descriptor = bytes(col.length) if value is None else value
        return descriptor + (b"\0" if len(descriptor) % 2 else b"")
    raise ValueError(f"no fetch form for column type {t}")


def encode_row(columns: Sequence[Column], values: Sequence[Any], encoding: str = "utf-8") -> bytes:
    if len(columns) != len(values):
        raise ValueError(f"{len(values)} values for {len(columns)} columns")
    return b"".join(encode_value(c, v, encoding) for c, v in zip(columns, values, strict=True))
