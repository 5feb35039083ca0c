"""Statement and cursor request tokens (client to server)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .tokens import REQUEST, TokenCodec, code_only, register
from .wire import Reader, Writer


def _command_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f.get("reserved", 0)).bytes32(f["command"])


def _command_r(r: Reader) -> dict[str, Any]:
    return {"reserved": r.u16(), "command": r.bytes32()}


def _prepare_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f.get("inputs_count", 0)).bytes32(f["statement"])


def _prepare_r(r: Reader) -> dict[str, Any]:
    return {"inputs_count": r.u16(), "statement": r.bytes32()}


def _curname_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.bytes16(f["name"])


def _curname_r(r: Reader) -> dict[str, Any]:
    return {"name": r.bytes16()}


def _id_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f["stmt_id"])


def _id_r(r: Reader) -> dict[str, Any]:
    return {"stmt_id": r.u16()}


def _nfetch_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u32(f["tuple_buffer_size"]).u16(f["fetch_array_size"])


def _nfetch_r(r: Reader) -> dict[str, Any]:
    return {"tuple_buffer_size": r.u32(), "fetch_array_size": r.u16()}


# The scroll type and position come before the buffer size.
def _sfetch_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f["scrolltype"]).u32(f["offset"]).u32(f["tuple_buffer_size"])


def _sfetch_r(r: Reader) -> dict[str, Any]:
    return {"scrolltype": r.u16(), "offset": r.u32(), "tuple_buffer_size": r.u32()}


def _curid_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u64(f["cur_id"])


def _curid_r(r: Reader) -> dict[str, Any]:
    return {"cur_id": r.u64()}


register(
    TokenCodec("SQ_COMMAND", 1, REQUEST, _command_w, _command_r),
    TokenCodec("SQ_PREPARE", 2, REQUEST, _prepare_w, _prepare_r),
    TokenCodec("SQ_CURNAME", 3, REQUEST, _curname_w, _curname_r),
    TokenCodec("SQ_ID", 4, REQUEST, _id_w, _id_r),
    TokenCodec("SQ_NFETCH", 9, REQUEST, _nfetch_w, _nfetch_r),
    TokenCodec("SQ_SFETCH", 23, REQUEST, _sfetch_w, _sfetch_r),
    TokenCodec("SQ_CURID", 143, REQUEST, _curid_w, _curid_r),
    *code_only("SQ_OPEN", 6),
    *code_only("SQ_EXECUTE", 7),
    *code_only("SQ_CLOSE", 10),
    *code_only("SQ_RELEASE", 11),
    *code_only("SQ_EXSELECT", 16),
    *code_only("SQ_NDESCRIBE", 22),
    *code_only("SQ_SCROLL", 24),
    *code_only("SQ_WANTDONE", 49),
    *code_only("SQ_CIDESCRIBE", 124),
)
