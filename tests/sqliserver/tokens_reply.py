"""Statement outcome replies: rows, completion, insert serials, errors, transaction events,
cost and row-id reports.

`SQ_DONE` and `SQ_COST` can also be written by a client, so they are registered in both
directions. The error body is shared with the PUT-error reply.
"""

from __future__ import annotations

from dataclasses import dataclass

from .records import body_reader, encode_with, record_codec
from .tokens import REPLY, REQUEST, register
from .wire import Reader, Writer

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


def write_tuple(w: Writer, t: Tuple) -> None:
    w.u16(t.warning).u32(len(t.tuple_data)).raw(t.tuple_data, pad=True)


def read_tuple(r: Reader) -> Tuple:
    warning = r.u16()
    return Tuple(warning, r.raw(r.u32(), pad=True))


def write_done(w: Writer, d: Done) -> None:
    w.u16(d.warning_code).u32(d.rows).u32(d.row_id).u32(d.serial_id)


def read_done(r: Reader) -> Done:
    return Done(r.u16(), r.u32(), r.u32(), r.u32())


def write_insertdone(w: Writer, d: InsertDone) -> None:
    # An 8-byte serial travels low half first.
    w.u16(d.rowcount).u32(d.serial8 & 0xFFFFFFFF).u32(d.serial8 >> 32).u64(d.bigserial)


def read_insertdone(r: Reader) -> InsertDone:
    rowcount = r.u16()
    low, high = r.u32(), r.u32()
    return InsertDone(rowcount, (high << 32) | low, r.u64())


def write_error_body(w: Writer, e: Err) -> None:
    """The error body, shared by the error reply and the PUT-error reply."""
    w.i16(e.code).i16(e.isam_code).u32(e.offset).bytes16(e.error_info)
    if e.code in ROUTINE_ERROR_CODES:
        w.fixed(e.sql_state or b"", SQL_STATE_WIDTH).u8(0)
        w.bytes16(e.mi_error_msg or b"")


def read_error_body(r: Reader) -> Err:
    e = Err(r.i16(), r.i16(), r.u32(), r.bytes16())
    if e.code in ROUTINE_ERROR_CODES:
        e.sql_state = r.raw(SQL_STATE_WIDTH, pad=True)
        e.mi_error_msg = r.bytes16()
    return e


def write_xactstat(w: Writer, x: XactStat) -> None:
    w.u16(x.event).u16(x.new_level).u16(x.old_level)


def read_xactstat(r: Reader) -> XactStat:
    return XactStat(r.u16(), r.u16(), r.u16())


def write_cost(w: Writer, c: Cost) -> None:
    w.u32(c.cost_1).u32(c.cost_2)


def read_cost(r: Reader) -> Cost:
    return Cost(r.u32(), r.u32())


def write_tupid(w: Writer, t: TupId) -> None:
    w.u32(t.first_rowid)


def read_tupid(r: Reader) -> TupId:
    return TupId(r.u32())


def encode_tuple(t: Tuple) -> bytes:
    return encode_with(SQ_TUPLE, write_tuple, t)


def decode_tuple(data: bytes | Reader) -> Tuple:
    return read_tuple(body_reader(data, SQ_TUPLE))


def encode_done(d: Done) -> bytes:
    return encode_with(SQ_DONE, write_done, d)


def decode_done(data: bytes | Reader) -> Done:
    return read_done(body_reader(data, SQ_DONE))


def encode_insertdone(d: InsertDone) -> bytes:
    return encode_with(SQ_INSERTDONE, write_insertdone, d)


def decode_insertdone(data: bytes | Reader) -> InsertDone:
    return read_insertdone(body_reader(data, SQ_INSERTDONE))


def encode_err(e: Err) -> bytes:
    return encode_with(SQ_ERR, write_error_body, e)


def decode_err(data: bytes | Reader) -> Err:
    return read_error_body(body_reader(data, SQ_ERR))


def encode_xactstat(x: XactStat) -> bytes:
    return encode_with(SQ_XACTSTAT, write_xactstat, x)


def decode_xactstat(data: bytes | Reader) -> XactStat:
    return read_xactstat(body_reader(data, SQ_XACTSTAT))


def encode_cost(c: Cost) -> bytes:
    return encode_with(SQ_COST, write_cost, c)


def decode_cost(data: bytes | Reader) -> Cost:
    return read_cost(body_reader(data, SQ_COST))


def encode_tupid(t: TupId) -> bytes:
    return encode_with(SQ_TUPID, write_tupid, t)


def decode_tupid(data: bytes | Reader) -> TupId:
    return read_tupid(body_reader(data, SQ_TUPID))


register(
    record_codec("SQ_TUPLE", SQ_TUPLE, REPLY, Tuple, write_tuple, read_tuple),
    record_codec("SQ_DONE", SQ_DONE, REPLY, Done, write_done, read_done),
    record_codec("SQ_DONE", SQ_DONE, REQUEST, Done, write_done, read_done),
    record_codec("SQ_INSERTDONE", SQ_INSERTDONE, REPLY, InsertDone, write_insertdone,
                 read_insertdone),
    record_codec("SQ_ERR", SQ_ERR, REPLY, Err, write_error_body, read_error_body),
    record_codec("SQ_XACTSTAT", SQ_XACTSTAT, REPLY, XactStat, write_xactstat, read_xactstat),
    record_codec("SQ_COST", SQ_COST, REPLY, Cost, write_cost, read_cost),
    record_codec("SQ_COST", SQ_COST, REQUEST, Cost, write_cost, read_cost),
    record_codec("SQ_TUPID", SQ_TUPID, REPLY, TupId, write_tupid, read_tupid),
)
