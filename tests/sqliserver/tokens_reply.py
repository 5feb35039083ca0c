"""Statement outcome replies: rows, completion, insert serials, errors, transaction events,
cost and row-id reports.

`SQ_DONE` and `SQ_COST` can also be written by a client, so their decoders read what
their encoders write.
"""

from __future__ import annotations

from dataclasses import dataclass

from .wire import Reader, Writer, as_reader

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


def encode_tuple(t: Tuple) -> bytes:
    w = Writer()
    w.u16(SQ_TUPLE)
    w.u16(t.warning)
    w.u32(len(t.tuple_data))
    w.raw(t.tuple_data, pad=True)
    return w.getvalue()


def decode_tuple(data: bytes | Reader) -> Tuple:
    r = as_reader(data)
    warning = r.u16()
    size = r.u32()
    return Tuple(warning, r.raw(size, pad=True))


def encode_done(d: Done) -> bytes:
    w = Writer()
    w.u16(SQ_DONE)
    w.u16(d.warning_code)
    w.u32(d.rows)
    w.u32(d.row_id)
    w.u32(d.serial_id)
    return w.getvalue()


def decode_done(data: bytes | Reader) -> Done:
    r = as_reader(data)
    return Done(r.u16(), r.u32(), r.u32(), r.u32())


def encode_insertdone(d: InsertDone) -> bytes:
    w = Writer()
    w.u16(SQ_INSERTDONE)
    w.u16(d.rowcount)
    # An 8-byte serial travels low half first.
    w.u32(d.serial8 & 0xFFFFFFFF)
    w.u32(d.serial8 >> 32)
    w.u64(d.bigserial)
    return w.getvalue()


def decode_insertdone(data: bytes | Reader) -> InsertDone:
    r = as_reader(data)
    rowcount = r.u16()
    low, high = r.u32(), r.u32()
    return InsertDone(rowcount, (high << 32) | low, r.u64())


def write_error_body(w: Writer, e: Err) -> None:
    """The error body, shared by the error reply and the PUT-error reply."""
    w.i16(e.code)
    w.i16(e.isam_code)
    w.u32(e.offset)
    w.bytes16(e.error_info)
    if e.code in ROUTINE_ERROR_CODES:
        state = (e.sql_state or b"").ljust(SQL_STATE_WIDTH, b"\0")[:SQL_STATE_WIDTH]
        w.raw(state, pad=True)
        w.bytes16(e.mi_error_msg or b"")


def read_error_body(r: Reader) -> Err:
    e = Err(r.i16(), r.i16(), r.u32(), r.bytes16())
    if e.code in ROUTINE_ERROR_CODES:
        e.sql_state = r.raw(SQL_STATE_WIDTH, pad=True)
        e.mi_error_msg = r.bytes16()
    return e


def encode_err(e: Err) -> bytes:
    w = Writer()
    w.u16(SQ_ERR)
    write_error_body(w, e)
    return w.getvalue()


def decode_err(data: bytes | Reader) -> Err:
    return read_error_body(as_reader(data))


def encode_xactstat(x: XactStat) -> bytes:
    w = Writer()
    w.u16(SQ_XACTSTAT)
    w.u16(x.event)
    w.u16(x.new_level)
    w.u16(x.old_level)
    return w.getvalue()


def decode_xactstat(data: bytes | Reader) -> XactStat:
    r = as_reader(data)
    return XactStat(r.u16(), r.u16(), r.u16())


def encode_cost(c: Cost) -> bytes:
    w = Writer()
    w.u16(SQ_COST)
    w.u32(c.cost_1)
    w.u32(c.cost_2)
    return w.getvalue()


def decode_cost(data: bytes | Reader) -> Cost:
    r = as_reader(data)
    return Cost(r.u32(), r.u32())


def encode_tupid(t: TupId) -> bytes:
    w = Writer()
    w.u16(SQ_TUPID)
    w.u32(t.first_rowid)
    return w.getvalue()


def decode_tupid(data: bytes | Reader) -> TupId:
    return TupId(as_reader(data).u32())
