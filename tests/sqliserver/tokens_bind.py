"""Bind and blob tokens: bound values, the blob count, blob pieces and the blob fetch."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

from .tokens import REPLY, REQUEST, TokenCodec, register
from .wire import Reader, Writer

BLOB_DESCRIPTOR_SIZE = 64
BLOB_PIECE_SIZE = 1024

# Readers of one bound value, by its 16-bit server type code: each reads what follows the
# type code and returns the value's fields; `values` registers those of every bound type.
BindValueReader = Callable[[Reader], dict[str, Any]]
BIND_VALUE_READERS: dict[int, BindValueReader] = {}


def register_bind_value_reader(type_code: int, reader: BindValueReader) -> None:
    BIND_VALUE_READERS[type_code] = reader


def _bind_w(w: Writer, f: Mapping[str, Any]) -> None:
    # `values` holds each value's bind frame as bytes, type code first.
    values = f.get("values", [])
    w.u16(f.get("count", len(values)))
    for frame in values:
        w.raw(frame)


def _bind_r(r: Reader) -> dict[str, Any]:
    count = r.u16()
    values = []
    for _ in range(count):
        type_code = r.u16()
        reader = BIND_VALUE_READERS.get(type_code)
        if reader is None:
            raise ValueError(f"SQ_BIND: no reader for values of type {type_code}")
        values.append({"type": type_code, **reader(r)})
    return {"count": count, "values": values}


def _bbind_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f["count"])


def _bbind_r(r: Reader) -> dict[str, Any]:
    return {"count": r.u16()}


def _blob_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.bytes16(f.get("data", b""))


def _blob_r(r: Reader) -> dict[str, Any]:
    return {"data": r.bytes16()}


def _fetchblob_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.fixed(f.get("blob_descriptor", b""), BLOB_DESCRIPTOR_SIZE)


def _fetchblob_r(r: Reader) -> dict[str, Any]:
    return {"blob_descriptor": r.take(BLOB_DESCRIPTOR_SIZE)}


def blob_pieces(data: bytes) -> list[dict[str, Any]]:
    """The SQ_BLOB fields that carry one value: pieces of at most 1024 bytes, then an empty
    piece that closes the value."""
    pieces = [{"data": data[i : i + BLOB_PIECE_SIZE]} for i in range(0, len(data), BLOB_PIECE_SIZE)]
    return [*pieces, {"data": b""}]


register(
    TokenCodec("SQ_BIND", 5, REQUEST, _bind_w, _bind_r),
    TokenCodec("SQ_BBIND", 41, REQUEST, _bbind_w, _bbind_r),
    TokenCodec("SQ_BLOB", 39, REQUEST, _blob_w, _blob_r),
    TokenCodec("SQ_BLOB", 39, REPLY, _blob_w, _blob_r),
    TokenCodec("SQ_FETCHBLOB", 38, REQUEST, _fetchblob_w, _fetchblob_r),
)
