"""Bind frames of the values inside SQ_BIND, as the server reads them.

After its 16-bit type code a bound value is, for most types, a 16-bit indicator, a 16-bit
precision and the value in its type's own form. A NULL is the type code followed by
FF FF 00 00; for the UDT codes 44 and 45 the owner and type names (bytes16 each) come
before those four bytes. The exceptions to the common frame:

- BYTE and TEXT (11, 12) carry no indicator and precision: the 64-byte descriptor as
  bytes32;
- LVARCHAR (43) and the send/receive UDT form (44) carry a 16-bit UDT word and the UDT name
  (bytes16) before the indicator, and their bytes as bytes32 (a send/receive value brings
  its own 32-bit length, so it reads the same way).

Each reader takes the frame after the type code and gives ``{"value": ...}``: numbers
decoded, the other types in their wire form (text bytes, packed decimal images, large-object
handles), with the precision word where it carries the type's qualifier and the UDT name
where one is sent.
"""

from __future__ import annotations

import struct
from collections.abc import Callable
from typing import Any

from .tokens_bind import register_bind_value_reader
from .wire import Reader

NULL_TAIL = b"\xff\xff\x00\x00"
NULL_INDICATOR = 0xFFFF

CHAR_TYPES = (0, 13, 15, 16, 63, 64)
DECIMAL_TYPES = (5, 10, 14, 65)  # DECIMAL, DATETIME, INTERVAL, TIMESTAMP WITH TIME ZONE
BYTE_TYPES = (11, 12)
LVARCHAR = 43
UDT_NAMED_NULL_TYPES = (44, 45)
SENDRECV = 44
NULL_TYPE = 9
# Fixed-width values: struct format of the value after indicator and precision.
FIXED_FORMATS = {1: "h", 2: "i", 6: "i", 7: "i", 52: "q", 53: "q", 3: "d", 4: "f"}
INT8_TYPES = (17, 18)


_U16 = struct.Struct(">H")


def _peek_u16(r: Reader) -> int:
    if r.remaining < 2:
        return -1
    (value,) = _U16.unpack_from(r.data, r.pos)
    return int(value)


def _null(r: Reader) -> bool:
    """Consumes a plain NULL frame (FF FF 00 00) when one follows."""
    if _peek_u16(r) != NULL_INDICATOR:
        return False
    if r.take(4) != NULL_TAIL:
        raise ValueError("a NULL frame is FF FF 00 00")
    return True


def _fixed(fmt: str) -> Callable[[Reader], dict[str, Any]]:
    size = struct.calcsize(">" + fmt)

    def read(r: Reader) -> dict[str, Any]:
        if _null(r):
            return {"value": None}
        r.u16()  # indicator
        r.u16()  # precision
        (value,) = struct.unpack(">" + fmt, r.take(size))
        return {"value": value}

    return read


def _int8(r: Reader) -> dict[str, Any]:
    if _null(r):
        return {"value": None}
    r.u16()
    r.u16()
    sign = r.i16()
    # The magnitude is 64 bits with its two 32-bit halves exchanged: low half first.
    low, high = r.u32(), r.u32()
    magnitude = high << 32 | low
    return {"value": -magnitude if sign < 0 else magnitude}


def _char(r: Reader) -> dict[str, Any]:
    if _null(r):
        return {"value": None}
    r.u16()
    r.u16()
    return {"value": r.bytes16()}


def _decimal(r: Reader) -> dict[str, Any]:
    if _null(r):
        return {"value": None}
    r.u16()
    precision = r.u16()
    return {"precision": precision, "value": r.bytes16()}


def _byte(r: Reader) -> dict[str, Any]:
    if _null(r):
        return {"value": None}
    return {"value": r.bytes32()}


def _named_udt_null(r: Reader) -> dict[str, Any] | None:
    """The NULL of a type 44 or 45 value: owner and type names, then FF FF 00 00. Anything
    else leaves the reader where it was."""
    start = r.pos
    try:
        owner, name = r.bytes16(), r.bytes16()
        if r.take(4) == NULL_TAIL:
            return {"owner_name": owner, "extended_name": name, "value": None}
    except Exception:  # noqa: BLE001 - not a NULL frame: read it as a value below
        pass
    r.pos = start
    return None


def _udt_value(r: Reader) -> dict[str, Any]:
    r.u16()  # UDT word
    udt_name = r.bytes16()
    r.u16()
    r.u16()
    return {"udt_name": udt_name, "value": r.bytes32()}


def _lvarchar(r: Reader) -> dict[str, Any]:
    if _null(r):
        return {"value": None}
    return _udt_value(r)


def _sendrecv(r: Reader) -> dict[str, Any]:
    null = _named_udt_null(r)
    return null if null is not None else _udt_value(r)


def _null_only(r: Reader) -> dict[str, Any]:
    if not _null(r):
        raise ValueError("values of this type are bound as NULL only")
    return {"value": None}


def _named_null_only(r: Reader) -> dict[str, Any]:
    null = _named_udt_null(r)
    if null is None:
        raise ValueError("a bound boolean UDT is sent as a NULL only")
    return null


for _code, _fmt in FIXED_FORMATS.items():
    register_bind_value_reader(_code, _fixed(_fmt))
for _code in INT8_TYPES:
    register_bind_value_reader(_code, _int8)
for _code in CHAR_TYPES:
    register_bind_value_reader(_code, _char)
for _code in DECIMAL_TYPES:
    register_bind_value_reader(_code, _decimal)
for _code in BYTE_TYPES:
    register_bind_value_reader(_code, _byte)
register_bind_value_reader(LVARCHAR, _lvarchar)
register_bind_value_reader(SENDRECV, _sendrecv)
register_bind_value_reader(45, _named_null_only)
register_bind_value_reader(NULL_TYPE, _null_only)
