"""How the embedded engine's column types travel: the server type code, extended id and
encoded length of each, the image of a value inside a row, and the reading of a value's
image inside a PUT row.

`column_type(type_text)` maps the engine's type names to a `ColumnType`; a type without a
server form of its own travels as VARCHAR holding the value's text.
"""

from __future__ import annotations

import math
import re
import struct
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from datetime import date, timedelta, timezone
from decimal import ROUND_HALF_UP, Decimal
from typing import Any

from ..rows import (
    DECIMAL_CONTEXT,
    complement_pairs,
    datetime_image,
    int8_image,
    interval_image,
    is_year_month,
    timestamp_tz_image,
)
from ..wire import Reader
from . import packed

# Server type codes.
CHAR, SMALLINT, INTEGER, FLOAT, SMALLFLOAT, DECIMAL, DATE = 0, 1, 2, 3, 4, 5, 7
DATETIME, BYTE, TEXT, VARCHAR, INTERVAL, NCHAR, NVARCHAR = 10, 11, 12, 13, 14, 15, 16
INT8, LVARCHAR, BOOLEAN, BIGINT, DATETIME_TZ = 17, 43, 45, 52, 65
# Integers the server numbers itself when a row brings 0 or no value for them.
SERIAL, SERIAL8, BIGSERIAL = 6, 18, 53
SERIAL_CODES = (SERIAL, SERIAL8, BIGSERIAL)
UDT_VAR, UDT_FIXED = 40, 41
EXTENDED_ID_LVARCHAR, EXTENDED_ID_BOOLEAN, EXTENDED_ID_BLOB, EXTENDED_ID_CLOB = 1, 5, 10, 11
# BOOLEAN and LVARCHAR are described in their server-defined forms (41 and 40): every
# column whose values travel as type 43, 44 or 45 is then one of those forms, so a
# client's return-type descriptors read alike for every statement.

VARCHAR_MAX = 255
FLOATING_SCALE = 0xFF
MAX_VARCHAR_BYTES = 0xFFFF
# A BYTE or TEXT column carries a descriptor in its row: a non-zero marker word, the
# handle under which the session keeps the value, its size, then zero bytes.
BLOB_DESCRIPTOR_SIZE = 56
BLOB_MARKER = 1

INT_NULLS = {
    SMALLINT: ">h",
    INTEGER: ">i",
    SERIAL: ">i",
    DATE: ">i",
    BIGINT: ">q",
    BIGSERIAL: ">q",
}
# The largest magnitude of each integer column: the smallest value of its bytes is the
# NULL image, so a column holds -limit ... limit (INT8 and SERIAL8 carry a sign word and
# a magnitude, and so every 64-bit value but the smallest).
INT_LIMITS = {
    SMALLINT: 2**15 - 1,
    INTEGER: 2**31 - 1,
    SERIAL: 2**31 - 1,
    BIGINT: 2**63 - 1,
    BIGSERIAL: 2**63 - 1,
    SERIAL8: 2**63 - 1,
}
# INT8 and SERIAL8 values: a 16-bit sign (1, -1; 0 for NULL), then the magnitude as two
# 32-bit halves, the low half first.
INT8_WIDTH = 10


def out_of_range(col: ColumnType, value: Any) -> bool:
    """Whether `value` is an integer that a column of type `col` cannot hold."""
    limit = INT_LIMITS.get(col.code)
    if limit is None or isinstance(value, bool):
        return False
    if isinstance(value, Decimal) and value.is_finite():
        # Numbers are often bound as decimals; the engine rounds them half away from zero.
        value = int(value.to_integral_value(ROUND_HALF_UP))
    return isinstance(value, int) and not -limit <= value <= limit


@dataclass(frozen=True)
class ColumnType:
    code: int
    length: int
    extended_id: int = 0
    engine_type: str = ""
    nullable: bool = True
    serial_start: int = 1  # the first number of a SERIAL, SERIAL8 or BIGSERIAL column

    @property
    def is_large_object(self) -> bool:
        """A BLOB or CLOB: its values travel as locators of large objects."""
        return self.code == UDT_FIXED and self.extended_id in (EXTENDED_ID_BLOB, EXTENDED_ID_CLOB)

    @property
    def width(self) -> int:
        """Bytes of a value in a row (variable types: their smallest image)."""
        fixed = {
            SMALLINT: 2,
            INTEGER: 4,
            SERIAL: 4,
            DATE: 4,
            BIGINT: 8,
            BIGSERIAL: 8,
            SERIAL8: INT8_WIDTH,
            FLOAT: 8,
            SMALLFLOAT: 4,
        }
        if self.code in fixed:
            return fixed[self.code]
        if self.code in (DECIMAL, DATETIME, INTERVAL):
            return packed.packed_size(self.length)
        if self.code == DATETIME_TZ:
            return packed.packed_size(self.length) + 2
        if self.code in (BYTE, TEXT):
            return self.length
        if self.code in (CHAR, NCHAR):
            return self.length
        if self.code == UDT_FIXED and self.extended_id != EXTENDED_ID_BOOLEAN:
            return 5 + self.length
        if self.code in (UDT_FIXED, UDT_VAR):
            return 5
        if self.code in (LVARCHAR, BOOLEAN):
            return 5
        return 2


_DECIMAL = re.compile(r"DECIMAL\((\d+),\s*(\d+)\)")
_SIMPLE = {
    "BOOLEAN": (UDT_FIXED, 1),
    "TINYINT": (SMALLINT, 2),
    "SMALLINT": (SMALLINT, 2),
    "UTINYINT": (SMALLINT, 2),
    "INTEGER": (INTEGER, 4),
    "USMALLINT": (INTEGER, 4),
    "BIGINT": (BIGINT, 8),
    "UINTEGER": (BIGINT, 8),
    "FLOAT": (SMALLFLOAT, 4),
    "DOUBLE": (FLOAT, 8),
    "DATE": (DATE, 4),
    "TIMESTAMP": (DATETIME, packed.QUALIFIER_YEAR_TO_FRACTION5),
    "TIMESTAMP_NS": (DATETIME, packed.QUALIFIER_YEAR_TO_FRACTION5),
    "TIMESTAMP_MS": (DATETIME, packed.QUALIFIER_YEAR_TO_FRACTION3),
    "TIMESTAMP_S": (DATETIME, packed.QUALIFIER_YEAR_TO_SECOND),
    "TIMESTAMP WITH TIME ZONE": (DATETIME_TZ, packed.QUALIFIER_YEAR_TO_FRACTION5),
    "INTERVAL": (INTERVAL, packed.QUALIFIER_DAY9_TO_FRACTION5),
    "BLOB": (BYTE, BLOB_DESCRIPTOR_SIZE),
    "VARCHAR": (VARCHAR, VARCHAR_MAX),
    # Integers beyond 64 bits travel as whole decimals.
    "HUGEINT": (DECIMAL, 38 << 8),
    "UBIGINT": (DECIMAL, 20 << 8),
    "UHUGEINT": (DECIMAL, 39 << 8),
}


def column_type(type_text: str) -> ColumnType:
    """The server form of a column of the engine type named `type_text`."""
    name = type_text.upper()
    if name in _SIMPLE:
        code, length = _SIMPLE[name]
        ext = EXTENDED_ID_BOOLEAN if name == "BOOLEAN" else 0
        return ColumnType(code, length, ext, engine_type=name)
    match = _DECIMAL.fullmatch(name)
    if match:
        precision, scale = int(match[1]), int(match[2])
        return ColumnType(DECIMAL, precision << 8 | scale, engine_type=name)
    return ColumnType(VARCHAR, VARCHAR_MAX, engine_type=name)


# ---------------------------------------------------------------------------------------
# Row images of fetched values.

BlobStore = Callable[[bytes], int]  # keeps a BYTE/TEXT value, returns its handle
LobKeeper = Callable[[bytes], bytes]  # keeps a BLOB/CLOB value, returns its locator
LOB_LOCATOR_SIZE = 72


def _no_lobs(data: bytes) -> bytes:
    raise ValueError("large-object values need a session's object store")


def _whole_characters(data: bytes, size: int) -> bytes:
    """At most `size` bytes of UTF-8 text, cut before a character that does not fit whole:
    half a character would make the row image undecodable."""
    cut = data[:size]
    if len(data) > size:
        # A UTF-8 character is at most 4 bytes: drop the start of one that was cut through.
        for end in range(len(cut), max(len(cut) - 4, -1), -1):
            try:
                cut[:end].decode("utf-8")
            except UnicodeDecodeError:
                continue
            return cut[:end]
    return cut


def _text_bytes(value: Any) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, bool):
        return b"t" if value else b"f"
    return str(value).encode("utf-8")


def encode_value(
    col: ColumnType, value: Any, keep_blob: BlobStore, keep_lob: LobKeeper = _no_lobs
) -> bytes:
    """The image of one value in a row of a column of type `col` (None is NULL)."""
    code = col.code
    if code == UDT_FIXED and col.extended_id == EXTENDED_ID_BOOLEAN:
        code = BOOLEAN
    if code == UDT_VAR:
        code = LVARCHAR
    if code == UDT_FIXED:  # BLOB and CLOB: the locator of an object made from the value
        if value is None:
            return b"\x01" + bytes(4)
        locator = keep_lob(_text_bytes(value))
        return b"\x00" + struct.pack(">I", len(locator)) + locator
    if code in (INT8, SERIAL8):
        return int8_image(None if value is None else int(value))
    if code in INT_NULLS:
        fmt = INT_NULLS[code]
        if value is None:
            return struct.pack(fmt, -(1 << (struct.calcsize(fmt) * 8 - 1)))
        if code == DATE:
            return struct.pack(fmt, (value - date(1900, 1, 1)).days + 1)
        return struct.pack(fmt, int(value))
    if code in (FLOAT, SMALLFLOAT):
        size = 8 if code == FLOAT else 4
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return b"\xff" * size
        return struct.pack(">d" if code == FLOAT else ">f", float(value))
    if code == DECIMAL:
        size = packed.packed_size(col.length)
        if value is None:
            return bytes(size)
        scale = col.length & 0xFF
        number = Decimal(value)
        if scale == FLOATING_SCALE:
            # Only the significant digits: the zeros of the stored scale would push them
            # out of the column's bytes.
            number = number.normalize(DECIMAL_CONTEXT) if number else Decimal(0)
        else:
            number = number.quantize(Decimal(1).scaleb(-scale), context=DECIMAL_CONTEXT)
        return packed.fit(packed.pack_decimal(number)[0], size)
    # DATETIME and INTERVAL values are written as the scripted mode writes them.
    if code == DATETIME:
        if value is None:
            return bytes(packed.packed_size(col.length))
        return datetime_image(value, col.length)
    if code == DATETIME_TZ:
        if value is None:
            return bytes(packed.packed_size(col.length) + 2)
        return timestamp_tz_image(value, col.length)
    if code == INTERVAL:
        if value is None:
            return bytes(packed.packed_size(col.length))
        return interval_image(int(value) if is_year_month(col.length) else value, col.length)
    if code == BOOLEAN:
        if value is None:
            return b"\x01" + bytes(4)
        return b"\x00" + struct.pack(">I", 1) + (b"\x01" if value else b"\x00")
    if code in (BYTE, TEXT):
        if value is None:
            return bytes(col.length)
        data = value if isinstance(value, bytes) else _text_bytes(value)
        handle = keep_blob(data)
        descriptor = struct.pack(">HIq", BLOB_MARKER, handle, len(data))
        return descriptor.ljust(col.length, b"\x00")
    if code in (CHAR, NCHAR):
        if value is None:
            return b"\x00" + b" " * (col.length - 1)
        return _whole_characters(_text_bytes(value), col.length).ljust(col.length, b" ")
    if code == LVARCHAR:
        if value is None:
            return b"\x01" + bytes(4)
        data = _text_bytes(value)
        return b"\x00" + struct.pack(">I", len(data)) + data
    # VARCHAR and every type that travels as text.
    if value is None:
        return b"\x00\x01\x00"
    data = _text_bytes(value)
    if len(data) > MAX_VARCHAR_BYTES:
        raise ValueError(f"a VARCHAR value holds at most {MAX_VARCHAR_BYTES} bytes")
    return struct.pack(">H", len(data)) + data


class OutOfRange(ValueError):
    """A fetched integer that its column's image cannot carry (the smallest value of the
    bytes is the NULL image)."""

    def __init__(self, col: ColumnType, value: int) -> None:
        super().__init__(f"{value} is beyond the range of type {col.code}")
        self.smallint = col.code == SMALLINT
        self.value = value


ValueEncoder = Callable[[Any], bytes]
RowEncoder = Callable[[Sequence[Any]], bytes]
_DAY_ONE = date(1900, 1, 1).toordinal() - 1  # DATE values count days from 1899-12-31


def _int_encoder(col: ColumnType) -> ValueEncoder:
    packer = struct.Struct(INT_NULLS[col.code]).pack
    smallest = -(1 << (struct.calcsize(INT_NULLS[col.code]) * 8 - 1))
    null = packer(smallest)

    def encode(value: Any) -> bytes:
        if value is None:
            return null
        number = int(value)
        if number == smallest:
            raise OutOfRange(col, number)
        return packer(number)

    return encode


def _date_encoder(col: ColumnType) -> ValueEncoder:
    packer = struct.Struct(">i").pack
    null = packer(-(1 << 31))

    def encode(value: Any) -> bytes:
        return null if value is None else packer(value.toordinal() - _DAY_ONE)

    return encode


def _decimal_encoder(col: ColumnType) -> ValueEncoder:
    """DECIMAL(p,s) values as whole numbers of units of 10**-s, their digit pairs cut from
    the number's text."""
    size = packed.packed_size(col.length)
    null = bytes(size)
    scale = col.length & 0xFF
    quantum = Decimal(1).scaleb(-scale)

    def encode(value: Any) -> bytes:
        if value is None:
            return null
        number = Decimal(value).quantize(quantum, context=DECIMAL_CONTEXT)
        units = number.scaleb(scale, DECIMAL_CONTEXT)
        whole = int(units)
        digits = str(abs(whole)).rjust(scale, "0")
        integer, fraction = digits[: len(digits) - scale], digits[len(digits) - scale :]
        if len(integer) % 2:
            integer = "0" + integer
        if len(fraction) % 2:
            fraction += "0"
        text = integer + fraction
        pairs = [int(text[i : i + 2]) for i in range(0, len(text), 2)]
        exponent = packed.EXPONENT_BIAS + len(integer) // 2
        if whole < 0:
            image = bytes([exponent ^ 0x7F, *complement_pairs(pairs)])
        else:
            image = bytes([exponent | 0x80, *pairs])
        return image[:size].ljust(size, b"\x00")

    return encode


def _varchar_encoder(col: ColumnType) -> ValueEncoder:
    length = struct.Struct(">H").pack
    null = b"\x00\x01\x00"

    def encode(value: Any) -> bytes:
        if value is None:
            return null
        data = value.encode("utf-8") if isinstance(value, str) else _text_bytes(value)
        if len(data) > MAX_VARCHAR_BYTES:
            raise ValueError(f"a VARCHAR value holds at most {MAX_VARCHAR_BYTES} bytes")
        return length(len(data)) + data

    return encode


def _value_encoder(col: ColumnType, keep_blob: BlobStore, keep_lob: LobKeeper) -> ValueEncoder:
    """The encoder of the values of one column: chosen once for a whole result."""
    if col.code in (SMALLINT, INTEGER, BIGINT, SERIAL, BIGSERIAL):
        return _int_encoder(col)
    if col.code == DATE:
        return _date_encoder(col)
    if col.code == DECIMAL and col.length & 0xFF != FLOATING_SCALE:
        return _decimal_encoder(col)
    if col.code in (VARCHAR, NVARCHAR):
        return _varchar_encoder(col)
    return lambda value: encode_value(col, value, keep_blob, keep_lob)


def row_encoder(
    cols: Sequence[ColumnType], keep_blob: BlobStore, keep_lob: LobKeeper = _no_lobs
) -> RowEncoder:
    """Writes the row images of a result whose columns have these types."""
    encoders = [_value_encoder(col, keep_blob, keep_lob) for col in cols]
    join = b"".join

    def encode(row: Sequence[Any]) -> bytes:
        return join([enc(value) for enc, value in zip(encoders, row)])  # noqa: B905

    return encode


def descriptor_handle(descriptor: bytes) -> int | None:
    """The handle a BYTE/TEXT descriptor of this server names, or None for another one."""
    if len(descriptor) < 6 or struct.unpack_from(">H", descriptor)[0] != BLOB_MARKER:
        return None
    return int(struct.unpack_from(">I", descriptor, 2)[0])


# ---------------------------------------------------------------------------------------
# Values inside PUT rows: each parameter's image as its described type gives it.


def _zone(offset: timedelta) -> timezone:
    return timezone(offset)


def read_put_value(r: Reader, col: ColumnType) -> Any:
    """Reads one value of a PUT row image for a parameter of type `col`."""
    code = col.code
    if code in INT_NULLS:
        fmt = INT_NULLS[code]
        (value,) = struct.unpack(fmt, r.take(struct.calcsize(fmt)))
        if value == -(1 << (struct.calcsize(fmt) * 8 - 1)):
            return None
        return date(1900, 1, 1) + timedelta(days=value - 1) if code == DATE else value
    if code in (INT8, SERIAL8):
        sign, low, high = r.i16(), r.u32(), r.u32()
        magnitude = high << 32 | low
        return None if sign == 0 else (-magnitude if sign < 0 else magnitude)
    if code in (FLOAT, SMALLFLOAT):
        size = 8 if code == FLOAT else 4
        (value,) = struct.unpack(">d" if size == 8 else ">f", r.take(size))
        return None if math.isnan(value) else value
    if code in (DECIMAL, DATETIME, INTERVAL, DATETIME_TZ):
        image = r.take(packed.packed_size(col.length))
        offset = r.take(2) if code == DATETIME_TZ else b""
        number = packed.unpack_decimal(image)
        if number is None:
            return None
        if code == DECIMAL:
            return number
        if code == INTERVAL:
            if is_year_month(col.length):
                return packed.number_to_months(number, col.length)
            return packed.number_to_timedelta(number, col.length)
        moment = packed.number_to_datetime(number, col.length)
        if code == DATETIME_TZ:
            return moment.replace(tzinfo=_zone(packed.offset_from_bytes(*offset)))
        return moment
    if code == BOOLEAN or (code == UDT_FIXED and col.extended_id == EXTENDED_ID_BOOLEAN):
        # A null flag, the value's length (0 for NULL), then its one-byte slot either way.
        flag, _size = r.u8(), r.u32()
        data = r.take(1)
        return None if flag == 1 else data == b"\x01"
    if code in (CHAR, NCHAR):
        data = r.take(col.length)
        return None if data.rstrip() == b"\x00" else data.decode("utf-8")
    if code in (LVARCHAR, 40):
        flag, size = r.u8(), r.u32()
        data = r.take(size)
        return None if flag == 1 else data.decode("utf-8")
    data = r.take(r.u16())
    return None if data == b"\x00" else data.decode("utf-8")


def read_put_row(image: bytes, cols: list[ColumnType]) -> list[Any]:
    r = Reader(image)
    return [read_put_value(r, col) for col in cols]


def describe_fields(
    stmt_type: int, stmt_id: int, named: Iterable[tuple[str, ColumnType]]
) -> dict[str, Any]:
    """The fields of the SQ_DESCRIBE token of a statement whose result has these columns:
    each column's place in the row image and its name's place in the string table."""
    fields, table, start = [], b"", 0
    for name, col in named:
        fields.append(
            {
                "field_index": len(table),
                "col_start_pos": start,
                "col_type": col.code,
                "col_extended_builtin_id": col.extended_id,
                "length": col.length,
                "nullable": col.nullable,
            }
        )
        table += name.encode("utf-8") + b"\x00"
        start += col.width
    return {
        "stmt_type": stmt_type,
        "stmt_id": stmt_id,
        "tuple_size": start,
        "string_table": table or None,
        "output_fields": fields,
    }
