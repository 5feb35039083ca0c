"""Bind and blob tokens: bound values, the blob count, blob pieces and the blob fetch."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from .layout import Ctx, Custom, Fixed, Get, Layout, bytes16, count_of, u16
from .tokens import REPLY, REQUEST, TokenCodec, register
from .wire import Reader

BLOB_DESCRIPTOR_SIZE = 64
BLOB_PIECE_SIZE = 1024

# Readers of one bound value, by its 16-bit server type code: each reads what follows the
# type code and returns the value's fields; `values` registers those of every bound type.
BindValueReader = Callable[[Reader], dict[str, Any]]
BIND_VALUE_READERS: dict[int, BindValueReader] = {}


def register_bind_value_reader(type_code: int, reader: BindValueReader) -> None:
    BIND_VALUE_READERS[type_code] = reader


@dataclass
class Bind:
    """Written from each value's bind frame as bytes (type code first); read as each
    value's fields (``type`` and what its type's reader gives)."""

    count: int | None = None  # by default, the number of values
    values: list[Any] = field(default_factory=list)


@dataclass
class BlobCount:
    count: int = 0


@dataclass
class Blob:
    data: bytes = b""


@dataclass
class FetchBlob:
    blob_descriptor: bytes = b""


def _read_values(r: Reader, get: Get, ctx: Ctx) -> list[dict[str, Any]]:
    values = []
    for _ in range(get("count")):
        type_code = r.u16()
        reader = BIND_VALUE_READERS.get(type_code)
        if reader is None:
            raise ValueError(f"SQ_BIND: no reader for values of type {type_code}")
        values.append({"type": type_code, **reader(r)})
    return values


def _write_frames(out: bytearray, frames: list[bytes], get: Get, ctx: Ctx) -> None:
    for frame in frames:
        out += frame


def blob_pieces(data: bytes) -> list[dict[str, Any]]:
    """The SQ_BLOB fields that carry one value: pieces of at most 1024 bytes, then an empty
    piece that closes the value."""
    pieces = [{"data": data[i : i + BLOB_PIECE_SIZE]} for i in range(0, len(data), BLOB_PIECE_SIZE)]
    return [*pieces, {"data": b""}]


BLOB = Layout(Blob, bytes16("data"))

register(
    TokenCodec(
        "SQ_BIND",
        5,
        REQUEST,
        Layout(
            Bind,
            u16("count", auto=count_of("values")),
            Custom("values", _read_values, _write_frames),
        ),
    ),
    TokenCodec("SQ_BBIND", 41, REQUEST, Layout(BlobCount, u16("count"))),
    TokenCodec("SQ_BLOB", 39, REQUEST, BLOB),
    TokenCodec("SQ_BLOB", 39, REPLY, BLOB),
    TokenCodec(
        "SQ_FETCHBLOB",
        38,
        REQUEST,
        Layout(FetchBlob, Fixed("blob_descriptor", BLOB_DESCRIPTOR_SIZE)),
    ),
)
