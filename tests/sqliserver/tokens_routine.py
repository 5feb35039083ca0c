"""Server routine tokens: lookup by signature (code 101, both directions), call by handle
(code 102, request) and the routine's results (code 103, reply).

A result value is the bind frame of its type (type code, indicator, precision) followed by
the value's own bytes; the caller supplies those bytes already encoded for the type.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .wire import Reader, Writer, as_reader

SQ_GETROUTINE = 101
SQ_EXFPROUTINE = 102
SQ_FPROUTINE = 103


@dataclass
class GetRoutineRequest:
    signature: bytes = b""
    send_fparam: int = 0


@dataclass
class GetRoutineReply:
    dbname: bytes = b""
    handle: int = 0


@dataclass
class ExFpRoutine:
    dbname: bytes = b""
    handle: int = 0
    params_count: int = 0
    fparams: int = 0


@dataclass
class ReturnValue:
    data_type: int = 0
    indicator: int = 0
    precision: int = 0
    value: bytes = b""  # the value in its type's wire form


@dataclass
class FpRoutine:
    return_values: list[ReturnValue] = field(default_factory=list)


def encode_getroutine_request(g: GetRoutineRequest) -> bytes:
    w = Writer()
    w.u16(SQ_GETROUTINE)
    w.u8(0)
    w.bytes32(g.signature)
    w.u16(g.send_fparam)
    return w.getvalue()


def decode_getroutine_request(data: bytes | Reader) -> GetRoutineRequest:
    r = as_reader(data)
    r.u8()
    signature = r.bytes32()
    return GetRoutineRequest(signature, r.u16())


def encode_getroutine_reply(g: GetRoutineReply) -> bytes:
    w = Writer()
    w.u16(SQ_GETROUTINE)
    w.bytes16(g.dbname)
    w.u32(g.handle)
    return w.getvalue()


def decode_getroutine_reply(data: bytes | Reader) -> GetRoutineReply:
    r = as_reader(data)
    return GetRoutineReply(r.bytes16(), r.u32())


def encode_exfproutine(x: ExFpRoutine) -> bytes:
    w = Writer()
    w.u16(SQ_EXFPROUTINE)
    w.bytes16(x.dbname)
    w.u32(x.handle)
    w.u16(x.params_count)
    w.u16(x.fparams)
    return w.getvalue()


def decode_exfproutine(data: bytes | Reader) -> ExFpRoutine:
    r = as_reader(data)
    return ExFpRoutine(r.bytes16(), r.u32(), r.u16(), r.u16())


def encode_fproutine(f: FpRoutine) -> bytes:
    w = Writer()
    w.u16(SQ_FPROUTINE)
    w.u16(len(f.return_values))
    for v in f.return_values:
        w.u16(v.data_type)
        w.u16(v.indicator)
        w.u16(v.precision)
        w.raw(v.value, pad=False)
    return w.getvalue()


def decode_fproutine(data: bytes | Reader, value_sizes: list[int]) -> FpRoutine:
    """Reads a results reply; `value_sizes` gives the wire size of each value, which only
    the value's type knows."""
    r = as_reader(data)
    count = r.u16()
    if count != len(value_sizes):
        raise ValueError(f"reply has {count} results, {len(value_sizes)} sizes given")
    values = []
    for size in value_sizes:
        values.append(ReturnValue(r.u16(), r.u16(), r.u16(), r.raw(size, pad=False)))
    return FpRoutine(values)
