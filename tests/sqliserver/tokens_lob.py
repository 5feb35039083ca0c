"""Large-object transfer (code 97, both directions, with different layouts) and the
client-file tokens (code 98 from the server, code 106 from the client)."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from .layout import (
    Const,
    Ctx,
    Custom,
    Get,
    Layout,
    Raw,
    bytes16,
    field_in,
    i32,
    u16,
    u32,
)
from .tokens import REPLY, REQUEST, TokenCodec, register
from .wire import Reader

SQ_EOT = 12
SQ_EXIT = 56
SQ_LODATA = 97
SQ_FILE = 98
SQ_FILE_READ = 106

LODATA_OPTYPE_READ = 1
LODATA_OPTYPE_WRITE = 2
LODATA_OPTYPE_WRITE_STREAM = 3
FILE_OPTYPE_OPEN = 0
FILE_OPTYPE_READ = 2

_POSITIONED_OPS = (LODATA_OPTYPE_READ, LODATA_OPTYPE_WRITE_STREAM)
_DATA_REPLY_OPS = (0, 1)
_CLOSING_CODES = (SQ_EOT, SQ_EXIT)
_POSITION_MARKER = 1
_POSITION_TAIL = bytes(6)


@dataclass
class LoDataRequest:
    """The header token of a transfer. A streamed write (operation 3) is followed by its
    pieces, which are no tokens: a 16-bit length and the bytes (one zero byte after an odd
    length) each, up to the closing token; a reader given the context option
    `with_pieces` collects them into `pieces` (a stream reader does). An operation-2
    write does not state how many bytes it carries: the option `send_data_size` says it,
    by default its amount, `total_size`."""

    optype: int = 0
    lo_fd: int = 0
    total_size: int = 0
    chunk_size: int = 0
    offset: int = 0
    send_data: bytes = b""
    pieces: list[bytes] = field(default_factory=list)


@dataclass
class LoDataReply:
    """The pieces of a data reply run up to the reply's closing token, so the token must be
    the last before SQ_EOT or SQ_EXIT. A server should report in `total_size` the number of
    bytes the pieces carry: with it a client tells a piece whose length equals a closing
    code (12, 56) from the closing token even when the reply reaches it split."""

    optype: int = 0
    total_size: int = 0
    pieces: list[bytes] = field(default_factory=list)

    @property
    def data(self) -> bytes | None:
        return b"".join(self.pieces) if self.optype in _DATA_REPLY_OPS else None


@dataclass
class File:
    optype: int = 0
    file_name: bytes = b""
    mode: int = 0
    flags: int = 0
    offset: int = 0
    buffer_size: int = 0
    read_amount: int = 0


@dataclass
class FileRead:
    """One client answer: the file size (`data` None) or one chunk of the file. Nothing in
    the token tells them apart: a reader needs the context option `is_size` (the first
    answer after a read request carries the size, every later one a chunk)."""

    total_size: int = 0
    data: bytes | None = None


def _write_pieces(out: bytearray, pieces: list[bytes], get: Get, ctx: Ctx) -> None:
    for piece in pieces:
        out += len(piece).to_bytes(2, "big") + piece + (b"\x00" if len(piece) % 2 else b"")


def read_stream_pieces(r: Reader, total_size: int, chunk_size: int) -> list[bytes]:
    """The pieces after a streamed write's header, as many as make up `total_size`. Every
    piece but the last is `chunk_size` bytes long, so a shorter one ends the write; so does
    the closing token when it is all that is left. A client that sends fewer bytes than it
    announced is caught either way (compare the pieces' total with the announced one)."""
    pieces: list[bytes] = []
    received = 0
    while received < total_size:
        if r.remaining == 2 and _peek_u16(r) in _CLOSING_CODES:
            break
        length = r.u16()
        if length == 0 or length > chunk_size:
            raise ValueError(f"a write piece of {length} bytes with a chunk size of {chunk_size}")
        pieces.append(r.raw(length, pad=True))
        received += length
        if length < chunk_size:
            break
    return pieces


def _read_request_pieces(r: Reader, get: Get, ctx: Ctx) -> list[bytes]:
    if not ctx.get("with_pieces") or get("optype") != LODATA_OPTYPE_WRITE_STREAM:
        return []
    return read_stream_pieces(r, get("total_size"), get("chunk_size"))


def _peek_u16(r: Reader) -> int:
    (value,) = struct.unpack_from(">H", r.data, r.pos)
    return int(value)


def _read_reply_pieces(r: Reader, get: Get, ctx: Ctx) -> list[bytes]:
    """The pieces up to the closing token, which is left unread. The reader must hold the
    whole reply: a piece whose length equals a closing code is told apart by whether
    anything follows it."""
    pieces = []
    while r.remaining > 2 or (r.remaining == 2 and _peek_u16(r) not in _CLOSING_CODES):
        pieces.append(r.bytes16())
    return pieces


def _send_data_size(get: Get, ctx: Ctx) -> int:
    size = ctx.get("send_data_size")
    return get("total_size") if size is None else size


_POSITIONED = field_in("optype", _POSITIONED_OPS)
_WRITE = field_in("optype", (LODATA_OPTYPE_WRITE,))
_DATA_REPLY = field_in("optype", _DATA_REPLY_OPS)
_OPEN = field_in("optype", (FILE_OPTYPE_OPEN,))
_READ = field_in("optype", (FILE_OPTYPE_READ,))


def _is_size(get: Get, ctx: Ctx) -> bool:
    return bool(ctx["is_size"]) if "is_size" in ctx else get("data") is None


def _is_chunk(get: Get, ctx: Ctx) -> bool:
    return not _is_size(get, ctx)


LODATA_REQUEST = TokenCodec(
    "SQ_LODATA",
    SQ_LODATA,
    REQUEST,
    Layout(
        LoDataRequest,
        u16("optype"),
        u16("lo_fd"),
        u32("total_size"),
        u16("chunk_size"),
        Const(
            "H",
            _POSITION_MARKER,
            "a positioned transfer carries the word 1 before its offset",
            when=_POSITIONED,
        ),
        u32("offset", when=_POSITIONED),
        Const(
            f"{len(_POSITION_TAIL)}s",
            _POSITION_TAIL,
            "a positioned transfer ends with six zero bytes",
            when=_POSITIONED,
        ),
        Custom("pieces", _read_request_pieces, _write_pieces, when=_POSITIONED),
        # The word states the low half of the amount; the bytes have no length of their own.
        Const(
            "H",
            lambda get: get("total_size") & 0xFFFF,
            "a write transfer repeats the low half of total_size",
            when=_WRITE,
        ),
        Raw("send_data", _send_data_size, pad=True, when=_WRITE),
    ),
)
# The reply token; the closing token of the reply must follow it.
LODATA_REPLY = TokenCodec(
    "SQ_LODATA",
    SQ_LODATA,
    REPLY,
    Layout(
        LoDataReply,
        u16("optype"),
        u32("total_size"),
        Custom("pieces", _read_reply_pieces, _write_pieces, when=_DATA_REPLY),
    ),
)
FILE = TokenCodec(
    "SQ_FILE",
    SQ_FILE,
    REPLY,
    Layout(
        File,
        u16("optype"),
        bytes16("file_name", when=_OPEN),
        i32("mode", when=_OPEN),
        i32("flags", when=_OPEN),
        i32("offset", when=_OPEN),
        u16("buffer_size", when=_READ),
        i32("read_amount", when=_READ),
    ),
)
FILE_READ = TokenCodec(
    "SQ_FILE_READ",
    SQ_FILE_READ,
    REQUEST,
    Layout(
        FileRead,
        u32("total_size", when=_is_size),
        bytes16("data", when=_is_chunk),
        needs=("is_size",),
    ),
)

register(LODATA_REQUEST, LODATA_REPLY, FILE, FILE_READ)
