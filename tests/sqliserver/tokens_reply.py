"""Statement outcome replies: rows, completion, insert serials, errors, transaction events,
cost and row-id reports.

`SQ_DONE` and `SQ_COST` can also be written by a client, so they are registered in both
directions. The error body is shared with the PUT-error reply.
"""

from __future__ import annotations

from dataclasses import dataclass

from .layout import Ctx, Custom, Fixed, Get, Layout, bytes16, bytes32, field_in, i16, u16, u32, u64
from .tokens import REPLY, REQUEST, TokenCodec, register
from .wire import Reader

SQ_ERR = 13
SQ_TUPLE = 14
SQ_DONE = 15
SQ_TUPID = 25
SQ_COST = 55
SQ_INSERTDONE = 94
SQ_XACTSTAT = 99

# Server error codes whose error body also carries an SQL state and a routine message.
ROUTINE_ERROR_CODES = (0, -937)
SQL_STATE_WIDTH = 5


@dataclass
class Tuple:
    warning: int = 0
    tuple_data: bytes = b""


@dataclass
class Done:
    warning_code: int = 0
    rows: int = 0
    row_id: int = 0
    serial_id: int = 0


@dataclass
class InsertDone:
    rowcount: int = 0
    serial8: int = 0
    bigserial: int = 0


@dataclass
class Err:
    code: int = 0
    isam_code: int = 0
    offset: int = 0
    error_info: bytes = b""
    sql_state: bytes | None = None
    mi_error_msg: bytes | None = None


@dataclass
class XactStat:
    event: int = 0
    new_level: int = 0
    old_level: int = 0


@dataclass
class Cost:
    cost_1: int = 0
    cost_2: int = 0


@dataclass
class TupId:
    first_rowid: int = 0


def _read_low_first(r: Reader, get: Get, ctx: Ctx) -> int:
    low, high = r.u32(), r.u32()
    return (high << 32) | low


def _write_low_first(out: bytearray, value: int, get: Get, ctx: Ctx) -> None:
    out += (value & 0xFFFFFFFF).to_bytes(4, "big") + (value >> 32).to_bytes(4, "big")


_ROUTINE_ERROR = field_in("code", ROUTINE_ERROR_CODES)

# The error body, shared by the error reply and the PUT-error reply.
ERROR_BODY = (
    i16("code"),
    i16("isam_code"),
    u32("offset"),
    bytes16("error_info"),
    Fixed("sql_state", SQL_STATE_WIDTH, pad=True, when=_ROUTINE_ERROR),
    bytes16("mi_error_msg", when=_ROUTINE_ERROR),
)

TUPLE = TokenCodec(
    "SQ_TUPLE", SQ_TUPLE, REPLY, Layout(Tuple, u16("warning"), bytes32("tuple_data"))
)
_DONE = Layout(Done, u16("warning_code"), u32("rows"), u32("row_id"), u32("serial_id"))
DONE = TokenCodec("SQ_DONE", SQ_DONE, REPLY, _DONE)
INSERTDONE = TokenCodec(
    "SQ_INSERTDONE",
    SQ_INSERTDONE,
    REPLY,
    Layout(
        # An 8-byte serial travels low half first.
        InsertDone,
        u16("rowcount"),
        Custom("serial8", _read_low_first, _write_low_first),
        u64("bigserial"),
    ),
)
ERR = TokenCodec("SQ_ERR", SQ_ERR, REPLY, Layout(Err, *ERROR_BODY))
XACTSTAT = TokenCodec(
    "SQ_XACTSTAT",
    SQ_XACTSTAT,
    REPLY,
    Layout(XactStat, u16("event"), u16("new_level"), u16("old_level")),
)
_COST = Layout(Cost, u32("cost_1"), u32("cost_2"))
COST = TokenCodec("SQ_COST", SQ_COST, REPLY, _COST)
TUPID = TokenCodec("SQ_TUPID", SQ_TUPID, REPLY, Layout(TupId, u32("first_rowid")))

register(
    TUPLE,
    DONE,
    TokenCodec("SQ_DONE", SQ_DONE, REQUEST, _DONE),
    INSERTDONE,
    ERR,
    XACTSTAT,
    COST,
    TokenCodec("SQ_COST", SQ_COST, REQUEST, _COST),
    TUPID,
)
