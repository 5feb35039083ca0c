"""Describe replies written byte by byte for the fetch tests: column descriptors and the
SQ_DESCRIBE body that carries them, read back by the core as a connection reads them."""

from __future__ import annotations

import struct
from dataclasses import dataclass

from tokens_support import unpacked

from nivradb import driver

NOT_NULL = 0x100  # bit 8 of a column's type word


@dataclass
class Col:
    """One described column: type code, encoded length, extended type id, nullability."""

    name: str
    col_type: int
    length: int = 0
    xid: int = 0
    nullable: bool = True


def output_field(index: int, col: Col) -> bytes:
    word = col.col_type | (0 if col.nullable else NOT_NULL)
    # index, start position, type word, extended id, empty owner and type names,
    # reference, alignment, source type, encoded length
    return (struct.pack(">IIHI", index, 0, word, col.xid) + b"\0\0" + b"\0\0"
            + struct.pack(">HHII", 0, 0, 0, col.length))


def describe_body(cols: list[Col], stmt_type: int = 2, stmt_id: int = 1,
                  names: bytes | None = None) -> bytes:
    table = b"".join(c.name.encode() + b"\0" for c in cols) if names is None else names
    head = struct.pack(">HHIIHI", stmt_type, stmt_id, 0, 0, len(cols), len(table))
    pad = b"\0" if len(table) % 2 else b""
    return head + b"".join(output_field(i, c) for i, c in enumerate(cols)) + table + pad


def describe(cols: list[Col], stmt_type: int = 2, names: bytes | None = None) -> object:
    """The SQ_DESCRIBE token the core reads from the body."""
    return unpacked(driver.SQ_DESCRIBE, describe_body(cols, stmt_type, names=names))
