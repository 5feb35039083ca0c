"""Batch tokens and return-type descriptors: PUT rows, the new-style batch header and its
answer, the PUT error and SQ_RET_TYPE with its column descriptors."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from .layout import (
    Count,
    Ctx,
    Custom,
    Derived,
    Get,
    IntList,
    Items,
    Layout,
    bytes16,
    count_of,
    i32,
    u16,
    u32,
)
from .tokens import REPLY, REQUEST, TokenCodec, register
from .tokens_reply import ERROR_BODY, Err
from .wire import Reader, ShortRead

UDT_VAR, UDT_FIXED = 40, 41
# The wire types that a UDT value may travel as.
UDT_WIRE_TYPES = (UDT_VAR, UDT_FIXED, 43, 44, 45)
# SQ_RET_TYPE directions: the values of PUT rows (one per parameter), or fetched columns.
RET_TYPE_PARAMETERS, RET_TYPE_COLUMNS = 0, 1


@dataclass
class Put:
    """Row images (bytes, without their pad byte). A fixed-size token states its row count
    and holds every row; a variable-size one holds one row, or, in a new-style batch, a
    header per row. Reading a token with a header per row needs the count from elsewhere
    (the batch header, `row_count`), else it holds one row."""

    # Read only: the size of the first row and the number of rows (the writer states the
    # rows of a fixed-size token, else 1).
    tuplesize: int = 0
    count: int = 0
    rows: list[bytes] = field(default_factory=list)
    fixed_size: bool = True
    support_newbatch: bool = False
    row_count: int | None = None


@dataclass
class NewBatch:
    row_count: int = 0
    data_type: int = 1
    batch_type: int = 1


@dataclass
class NewBatchDone:
    batch_count: int | None = None  # by default, the number of counts
    counts: list[int] = field(default_factory=list)
    rowcount: int = 0  # read only: the sum of the counts


@dataclass
class PutErr(Err):
    """The rows inserted before the error, then the error body of SQ_ERR."""

    rows_inserted: int = 0


@dataclass
class ColDesc:
    """One descriptor: its wire type, the UDT names for columns whose own type
    (`coltype`) is 40 or 41, the length. A reader that does not know `coltype` reads the
    names for every wire type that a UDT may travel as: the wire type alone cannot tell
    a rewritten UDT from a plain LVARCHAR or BOOLEAN."""

    type: int = 0
    owner_name: bytes = b""
    extend_type_name: bytes = b""
    length: int = 0
    coltype: int | None = None


@dataclass
class RetType:
    """Descriptors of PUT values (direction 0) are read by the parameters' own types
    (`param_types`), those of fetched columns by the columns' (`coltypes`); without
    them, by the wire types."""

    direction: int = 1
    count: int = 0  # read only
    cols_desc: list[Any] = field(default_factory=list)
    coltypes: list[int] | None = None
    param_types: list[int] | None = None


def _even(image: bytes) -> bytes:
    return image + b"\x00" if len(image) % 2 else image


def _read_rows(r: Reader, get: Get, ctx: Ctx) -> list[bytes]:
    size, fixed = get("tuplesize"), get("fixed_size")
    # Fixed-size rows lie at a fixed stride: checked once, then cut.
    stride, count = size + (size & 1), get("count") if fixed else 1
    start, end = r.pos, r.pos + stride * count
    if end > len(r.data):
        raise ShortRead(f"need {stride * count} bytes at offset {start}, have {r.remaining}")
    rows = [r.data[p : p + size] for p in range(start, end, stride)]
    r.pos = end
    if not fixed:
        for _ in range((get("row_count") or 1) - 1):
            size, _one = r.u32(), r.u16()
            rows.append(r.raw(size, pad=True))
    return rows


def _write_rows(out: bytearray, rows: list[bytes], get: Get, ctx: Ctx) -> None:
    if get("fixed_size"):
        for image in rows:
            out += _even(image)
    elif get("support_newbatch"):
        out += _even(rows[0])
        for image in rows[1:]:
            out += len(image).to_bytes(4, "big") + b"\x00\x01" + _even(image)
    else:
        out += _even(rows[0])


def _has_udt_names(get: Get, ctx: Ctx) -> bool:
    coltype = get("coltype")
    return coltype in (UDT_VAR, UDT_FIXED) if coltype is not None else get("type") in UDT_WIRE_TYPES


COL_DESC = Layout(
    ColDesc,
    u16("type"),
    bytes16("owner_name", when=_has_udt_names),
    bytes16("extend_type_name", when=_has_udt_names),
    u32("length"),
    omit_unread=("owner_name", "extend_type_name"),
)


def _own_type(get: Get, ctx: Ctx, index: int) -> Ctx:
    own = get("param_types") if get("direction") == RET_TYPE_PARAMETERS else get("coltypes")
    return {**ctx, "coltype": own[index] if own and index < len(own) else None}


PUT = TokenCodec(
    "SQ_PUT",
    17,
    REQUEST,
    Layout(
        Put,
        u32("tuplesize", written=lambda get: len(get("rows")[0])),
        u16("count", written=lambda get: len(get("rows")) if get("fixed_size") else 1),
        Custom("rows", _read_rows, _write_rows),
        Derived("count", lambda get: len(get("rows"))),
    ),
)
RET_TYPE = TokenCodec(
    "SQ_RET_TYPE",
    100,
    REQUEST,
    Layout(
        RetType,
        u16("direction"),
        Count("cols_desc", "H"),
        Derived("count", lambda get: get("#cols_desc")),
        Items("cols_desc", COL_DESC, each=_own_type),
    ),
)

register(
    PUT,
    TokenCodec(
        "SQ_NEWBATCH",
        149,
        REQUEST,
        Layout(NewBatch, u32("row_count"), u16("data_type"), u16("batch_type")),
    ),
    TokenCodec(
        "SQ_NEWBATCH_DONE",
        150,
        REPLY,
        Layout(
            NewBatchDone,
            u32("batch_count", auto=count_of("counts")),
            IntList("counts", "I", count_field="batch_count"),
            Derived("rowcount", lambda get: sum(get("counts"))),
        ),
    ),
    TokenCodec(
        "SQ_PUTERR", 18, REPLY, Layout(PutErr, i32("rows_inserted", wrap=True), *ERROR_BODY)
    ),
    RET_TYPE,
)
