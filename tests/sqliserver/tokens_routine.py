"""Server routine tokens: lookup by signature (code 101: a request, and a reply of another
layout), call by handle (code 102, request) and the routine's results (code 103, reply).

A result is the bind frame of its type (type code, indicator, precision) followed by the
value's own bytes, which the caller supplies already encoded for the type. Reading results
back needs each value's width: the registered reader knows the fixed-width types.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

from .records import body_reader, encode_with, record_codec
from .tokens import REPLY, REQUEST, register
from .wire import Reader, Writer

SQ_GETROUTINE = 101
SQ_EXFPROUTINE = 102
SQ_FPROUTINE = 103

# Wire width of the values of the fixed-width server types, by type code.
FIXED_VALUE_SIZES = {
    1: 2,  # SMALLINT
    2: 4,  # INTEGER
    3: 8,  # FLOAT
    4: 4,  # SMALLFLOAT
    6: 4,  # SERIAL
    7: 4,  # DATE
    17: 10,  # INT8: sign word and 8-byte magnitude
    18: 10,  # SERIAL8
    52: 8,  # BIGINT
    53: 8,  # BIGSERIAL
}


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


def write_getroutine_request(w: Writer, g: GetRoutineRequest) -> None:
    # The single zero byte leaves every later field at an odd offset.
    w.u8(0).bytes32(g.signature).u16(g.send_fparam)


def read_getroutine_request(r: Reader) -> GetRoutineRequest:
    r.u8()
    signature = r.bytes32()
    return GetRoutineRequest(signature, r.u16())


def write_getroutine_reply(w: Writer, g: GetRoutineReply) -> None:
    w.bytes16(g.dbname).u32(g.handle)


def read_getroutine_reply(r: Reader) -> GetRoutineReply:
    return GetRoutineReply(r.bytes16(), r.u32())


def write_exfproutine(w: Writer, x: ExFpRoutine) -> None:
    w.bytes16(x.dbname).u32(x.handle).u16(x.params_count).u16(x.fparams)


def read_exfproutine(r: Reader) -> ExFpRoutine:
    return ExFpRoutine(r.bytes16(), r.u32(), r.u16(), r.u16())


def write_fproutine(w: Writer, f: FpRoutine) -> None:
    w.u16(len(f.return_values))
    for v in f.return_values:
        w.u16(v.data_type).u16(v.indicator).u16(v.precision).raw(v.value)


def read_fproutine(r: Reader, value_sizes: Sequence[int] | None = None) -> FpRoutine:
    """`value_sizes`: the wire width of each value; by default taken from the value's type
    (fixed-width types only)."""
    count = r.u16()
    if value_sizes is not None and len(value_sizes) != count:
        raise ValueError(f"reply has {count} results, {len(value_sizes)} sizes given")
    values = []
    for i in range(count):
        data_type, indicator, precision = r.u16(), r.u16(), r.u16()
        if value_sizes is not None:
            size = value_sizes[i]
        elif data_type in FIXED_VALUE_SIZES:
            size = FIXED_VALUE_SIZES[data_type]
        else:
            raise ValueError(f"result {i}: the width of a type {data_type} value is not known")
        values.append(ReturnValue(data_type, indicator, precision, r.raw(size)))
    return FpRoutine(values)


def encode_getroutine_request(g: GetRoutineRequest) -> bytes:
    return encode_with(SQ_GETROUTINE, write_getroutine_request, g)


def decode_getroutine_request(data: bytes | Reader) -> GetRoutineRequest:
    return read_getroutine_request(body_reader(data, SQ_GETROUTINE))


def encode_getroutine_reply(g: GetRoutineReply) -> bytes:
    return encode_with(SQ_GETROUTINE, write_getroutine_reply, g)


def decode_getroutine_reply(data: bytes | Reader) -> GetRoutineReply:
    return read_getroutine_reply(body_reader(data, SQ_GETROUTINE))


def encode_exfproutine(x: ExFpRoutine) -> bytes:
    return encode_with(SQ_EXFPROUTINE, write_exfproutine, x)


def decode_exfproutine(data: bytes | Reader) -> ExFpRoutine:
    return read_exfproutine(body_reader(data, SQ_EXFPROUTINE))


def encode_fproutine(f: FpRoutine) -> bytes:
    return encode_with(SQ_FPROUTINE, write_fproutine, f)


def decode_fproutine(data: bytes | Reader, value_sizes: Sequence[int] | None = None) -> FpRoutine:
    return read_fproutine(body_reader(data, SQ_FPROUTINE), value_sizes)


register(
    record_codec("SQ_GETROUTINE", SQ_GETROUTINE, REQUEST, GetRoutineRequest,
                 write_getroutine_request, read_getroutine_request),
    record_codec("SQ_GETROUTINE", SQ_GETROUTINE, REPLY, GetRoutineReply,
                 write_getroutine_reply, read_getroutine_reply),
    record_codec("SQ_EXFPROUTINE", SQ_EXFPROUTINE, REQUEST, ExFpRoutine, write_exfproutine,
                 read_exfproutine),
    record_codec("SQ_FPROUTINE", SQ_FPROUTINE, REPLY, FpRoutine, write_fproutine,
                 read_fproutine, {"return_values": ReturnValue}),
)
