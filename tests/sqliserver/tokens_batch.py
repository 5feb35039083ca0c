"""Batch tokens and return-type descriptors: PUT rows, the new-style batch header and its
answer, the PUT error and SQ_RET_TYPE with its column descriptors."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import asdict, fields
from typing import Any

from .tokens import REPLY, REQUEST, TokenCodec, register
from .tokens_reply import Err, read_error_body, write_error_body
from .wire import Reader, Writer

UDT_VAR, UDT_FIXED = 40, 41


def _even(image: bytes) -> bytes:
    return image + b"\x00" if len(image) % 2 else image


def _put_w(w: Writer, f: Mapping[str, Any]) -> None:
    """``rows`` holds the row images (bytes, without their pad byte)."""
    rows: list[bytes] = f["rows"]
    fixed, newbatch = f.get("fixed_size", True), f.get("support_newbatch", False)
    if fixed:
        w.u32(len(rows[0])).u16(len(rows))
        for image in rows:
            w.raw(_even(image))
    elif newbatch:
        for image in rows:
            w.u32(len(image)).u16(1).raw(_even(image))
    else:
        w.u32(len(rows[0])).u16(1).raw(_even(rows[0]))


def decode_put_body(
    r: Reader, fixed_size: bool = True, row_count: int | None = None
) -> dict[str, Any]:
    """Reads SQ_PUT rows. A fixed-size token says its row count; a token with one header
    per row needs the count from elsewhere (the batch header), else it holds one row."""
    tuplesize, count = r.u32(), r.u16()
    if fixed_size:
        rows = [r.raw(tuplesize, pad=True) for _ in range(count)]
        return {"tuplesize": tuplesize, "count": count, "rows": rows}
    rows = [r.raw(tuplesize, pad=True)]
    for _ in range((row_count or 1) - 1):
        size, _one = r.u32(), r.u16()
        rows.append(r.raw(size, pad=True))
    return {"tuplesize": tuplesize, "count": len(rows), "rows": rows}


def _newbatch_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u32(f.get("row_count", 0)).u16(f.get("data_type", 1)).u16(f.get("batch_type", 1))


def _newbatch_r(r: Reader) -> dict[str, Any]:
    return {"row_count": r.u32(), "data_type": r.u16(), "batch_type": r.u16()}


def _newbatch_done_w(w: Writer, f: Mapping[str, Any]) -> None:
    counts = f.get("counts", [])
    w.u32(f.get("batch_count", len(counts)))
    for n in counts:
        w.u32(n)


def _newbatch_done_r(r: Reader) -> dict[str, Any]:
    batch_count = r.u32()
    counts = [r.u32() for _ in range(batch_count)]
    return {"batch_count": batch_count, "counts": counts, "rowcount": sum(counts)}


_ERR_FIELDS = tuple(f.name for f in fields(Err))


def _puterr_w(w: Writer, f: Mapping[str, Any]) -> None:
    """The rows inserted before the error, then the error body of SQ_ERR."""
    w.u32(f.get("rows_inserted", 0) & 0xFFFFFFFF)
    write_error_body(w, Err(**{k: f[k] for k in _ERR_FIELDS if k in f}))


def _puterr_r(r: Reader) -> dict[str, Any]:
    rows_inserted = r.i32()
    return {"rows_inserted": rows_inserted, **asdict(read_error_body(r))}


def write_col_desc(w: Writer, d: Mapping[str, Any]) -> None:
    """One descriptor: its wire type, the UDT names for types 40 and 41, the length."""
    w.u16(d["type"])
    if d["coltype"] in (UDT_VAR, UDT_FIXED):
        w.bytes16(d["owner_name"]).bytes16(d["extend_type_name"])
    w.u32(d["length"])


# The wire types that a UDT value may travel as.
UDT_WIRE_TYPES = (UDT_VAR, UDT_FIXED, 43, 44, 45)


def read_col_desc(r: Reader, coltype: int | None = None) -> dict[str, Any]:
    """One descriptor. The UDT names follow only when the column's own type is 40 or 41;
    the wire type alone cannot tell a rewritten UDT from a plain LVARCHAR or BOOLEAN, so
    without ``coltype`` the names are read for every type that a UDT may travel as."""
    wire_type = r.u16()
    d: dict[str, Any] = {"type": wire_type}
    has_names = (
        coltype in (UDT_VAR, UDT_FIXED) if coltype is not None else (wire_type in UDT_WIRE_TYPES)
    )
    if has_names:
        d["owner_name"], d["extend_type_name"] = r.bytes16(), r.bytes16()
    d["length"] = r.u32()
    return d


def _ret_type_w(w: Writer, f: Mapping[str, Any]) -> None:
    cols = f.get("cols_desc", [])
    w.u16(f.get("direction", 1)).u16(len(cols))
    for d in cols:
        write_col_desc(w, d)


# SQ_RET_TYPE directions: the values of PUT rows (one per parameter), or fetched columns.
RET_TYPE_PARAMETERS, RET_TYPE_COLUMNS = 0, 1


def decode_ret_type_body(
    r: Reader, coltypes: list[int] | None = None, param_types: list[int] | None = None
) -> dict[str, Any]:
    """Descriptors of PUT values (direction 0) are read by the parameters' own types,
    those of fetched columns by the columns'; without them, by the wire types."""
    direction, count = r.u16(), r.u16()
    own = param_types if direction == RET_TYPE_PARAMETERS else coltypes
    cols = [read_col_desc(r, own[i] if own and i < len(own) else None) for i in range(count)]
    return {"direction": direction, "count": count, "cols_desc": cols}


register(
    TokenCodec("SQ_PUT", 17, REQUEST, _put_w, decode_put_body),
    TokenCodec("SQ_NEWBATCH", 149, REQUEST, _newbatch_w, _newbatch_r),
    TokenCodec("SQ_NEWBATCH_DONE", 150, REPLY, _newbatch_done_w, _newbatch_done_r),
    TokenCodec("SQ_PUTERR", 18, REPLY, _puterr_w, _puterr_r),
    TokenCodec("SQ_RET_TYPE", 100, REQUEST, _ret_type_w, decode_ret_type_body),
)
