"""Token codecs over typed records.

The registry of `tokens` works with field mappings; the server's own code and the tests
are clearer with dataclasses. These adapters register a record's body writer and reader
so that both forms reach the same bytes.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping
from typing import Any, TypeVar

from .tokens import TokenCodec
from .wire import Reader, Writer, as_reader

R = TypeVar("R")


def from_mapping(
    cls: type[R], fields: Mapping[str, Any], nested: Mapping[str, type] | None = None
) -> R:
    """A record of `cls` from a mapping; list fields named in `nested` hold records (or
    mappings of them) of the given class."""
    values = dict(fields)
    for key, item_cls in (nested or {}).items():
        if key in values:
            values[key] = [
                from_mapping(item_cls, x) if isinstance(x, Mapping) else x for x in values[key]
            ]
    return cls(**values)


def record_codec(
    name: str,
    code: int,
    direction: str,
    cls: type[R],
    write_body: Callable[[Writer, R], None],
    read_body: Callable[[Reader], R],
    nested: Mapping[str, type] | None = None,
) -> TokenCodec:
    def write(w: Writer, f: Any) -> None:
        write_body(w, f if isinstance(f, cls) else from_mapping(cls, f, nested))

    def read(r: Reader) -> dict[str, Any]:
        return dataclasses.asdict(read_body(r))  # type: ignore[call-overload]

    return TokenCodec(name, code, direction, write, read)


def encode_with(code: int, write_body: Callable[[Writer, R], None], record: R) -> bytes:
    w = Writer().u16(code)
    write_body(w, record)
    return w.getvalue()


def body_reader(data: bytes | Reader, code: int) -> Reader:
    """A reader positioned after the token's message code, which must be `code`."""
    r = as_reader(data)
    found = r.u16()
    if found != code:
        raise ValueError(f"message code {found}, expected {code}")
    return r
