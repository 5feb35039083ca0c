"""Server routine tokens: lookup by signature (code 101: a request, and a reply of another
layout), call by handle (code 102, request) and the routine's results (code 103, reply).

A result is the bind frame of its type (type code, indicator, precision) followed by the
value's own bytes, which the caller supplies already encoded for the type. Reading results
back needs each value's width: the context option `value_sizes` gives them, else the
reader knows the fixed-width types.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .layout import Check, Const, Count, Ctx, Get, Items, Layout, Raw, bytes16, bytes32, u16, u32
from .tokens import REPLY, REQUEST, TokenCodec, register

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


def _check_sizes(get: Get, ctx: Ctx) -> None:
    sizes, count = ctx.get("value_sizes"), get("#return_values")
    if sizes is not None and len(sizes) != count:
        raise ValueError(f"reply has {count} results, {len(sizes)} sizes given")


def _value_context(get: Get, ctx: Ctx, index: int) -> Ctx:
    return {**ctx, "index": index}


def _value_size(get: Get, ctx: Ctx) -> int:
    sizes = ctx.get("value_sizes")
    if sizes is not None:
        return int(sizes[ctx["index"]])
    data_type = get("data_type")
    if data_type not in FIXED_VALUE_SIZES:
        raise ValueError(
            f"result {ctx['index']}: the width of a type {data_type} value is not known"
        )
    return FIXED_VALUE_SIZES[data_type]


RETURN_VALUE = Layout(
    ReturnValue, u16("data_type"), u16("indicator"), u16("precision"), Raw("value", _value_size)
)

GETROUTINE_REQUEST = TokenCodec(
    "SQ_GETROUTINE",
    SQ_GETROUTINE,
    REQUEST,
    Layout(
        GetRoutineRequest,
        # The single zero byte leaves every later field at an odd offset.
        Const("B", 0),
        bytes32("signature"),
        u16("send_fparam"),
    ),
)
GETROUTINE_REPLY = TokenCodec(
    "SQ_GETROUTINE", SQ_GETROUTINE, REPLY, Layout(GetRoutineReply, bytes16("dbname"), u32("handle"))
)
EXFPROUTINE = TokenCodec(
    "SQ_EXFPROUTINE",
    SQ_EXFPROUTINE,
    REQUEST,
    Layout(ExFpRoutine, bytes16("dbname"), u32("handle"), u16("params_count"), u16("fparams")),
)
FPROUTINE = TokenCodec(
    "SQ_FPROUTINE",
    SQ_FPROUTINE,
    REPLY,
    Layout(
        FpRoutine,
        Count("return_values", "H"),
        Check(_check_sizes),
        Items("return_values", RETURN_VALUE, each=_value_context),
    ),
)

register(GETROUTINE_REQUEST, GETROUTINE_REPLY, EXFPROUTINE, FPROUTINE)
