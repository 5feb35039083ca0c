"""Large-object transfer (code 97, both directions) and client-file tokens (code 98 from
the server, code 106 from the client)."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from .wire import Reader, Writer, as_reader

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


@dataclass
class LoDataRequest:
    optype: int = 0
    lo_fd: int = 0
    total_size: int = 0
    chunk_size: int = 0
    offset: int = 0
    send_data: bytes = b""


@dataclass
class LoDataReply:
    """A server should report in `total_size` the number of bytes its pieces carry: with it
    a client tells a piece whose length equals a closing code (12, 56) from the closing
    token even when the reply reaches it split."""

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
    """One client answer: the file size (`data` None) or one chunk of the file."""

    total_size: int = 0
    data: bytes | None = None


def encode_lodata_request(t: LoDataRequest) -> bytes:
    w = Writer()
    w.u16(SQ_LODATA)
    w.u16(t.optype)
    w.u16(t.lo_fd)
    w.u32(t.total_size)
    w.u16(t.chunk_size)
    if t.optype in _POSITIONED_OPS:
        w.u16(1)
        w.u32(t.offset)
        w.raw(bytes(6), pad=False)
    elif t.optype == LODATA_OPTYPE_WRITE:
        w.u16(t.total_size & 0xFFFF)
        w.raw(t.send_data, pad=True)
    return w.getvalue()


def decode_lodata_request(data: bytes | Reader, send_data_size: int = 0) -> LoDataRequest:
    """`send_data_size`: the byte count of the data an operation-2 request carries, which
    the request itself does not state."""
    r = as_reader(data)
    t = LoDataRequest(optype=r.u16(), lo_fd=r.u16(), total_size=r.u32(), chunk_size=r.u16())
    if t.optype in _POSITIONED_OPS:
        if r.u16() != 1:
            raise ValueError("positioned transfer must carry the word 1")
        t.offset = r.u32()
        if r.raw(6, pad=False) != bytes(6):
            raise ValueError("positioned transfer must end with six zero bytes")
    elif t.optype == LODATA_OPTYPE_WRITE:
        if r.u16() != t.total_size & 0xFFFF:
            raise ValueError("write transfer must repeat the low half of total_size")
        t.send_data = r.raw(send_data_size, pad=True)
    return t


def encode_lodata_reply(t: LoDataReply) -> bytes:
    """The reply token without the closing token that must follow it."""
    w = Writer()
    w.u16(SQ_LODATA)
    w.u16(t.optype)
    w.u32(t.total_size)
    if t.optype in _DATA_REPLY_OPS:
        for piece in t.pieces:
            w.bytes16(piece)
    return w.getvalue()


def _peek_u16(r: Reader) -> int:
    (value,) = struct.unpack_from(">H", r.data, r.pos)
    return int(value)


def decode_lodata_reply(data: bytes | Reader) -> LoDataReply:
    """Reads the pieces up to the closing token, which is left unread. The reader must
    hold the whole reply: a piece whose length equals a closing code is told apart by
    whether anything follows it."""
    r = as_reader(data)
    t = LoDataReply(optype=r.u16(), total_size=r.u32())
    if t.optype in _DATA_REPLY_OPS:
        while r.remaining > 2 or (r.remaining == 2 and _peek_u16(r) not in _CLOSING_CODES):
            t.pieces.append(r.bytes16())
    return t


def encode_file(f: File) -> bytes:
    w = Writer()
    w.u16(SQ_FILE)
    w.u16(f.optype)
    if f.optype == FILE_OPTYPE_OPEN:
        w.bytes16(f.file_name)
        w.i32(f.mode)
        w.i32(f.flags)
        w.i32(f.offset)
    elif f.optype == FILE_OPTYPE_READ:
        w.u16(f.buffer_size)
        w.i32(f.read_amount)
    return w.getvalue()


def decode_file(data: bytes | Reader) -> File:
    r = as_reader(data)
    f = File(optype=r.u16())
    if f.optype == FILE_OPTYPE_OPEN:
        f.file_name = r.bytes16()
        f.mode, f.flags, f.offset = r.i32(), r.i32(), r.i32()
    elif f.optype == FILE_OPTYPE_READ:
        f.buffer_size = r.u16()
        f.read_amount = r.i32()
    return f


def encode_file_read(t: FileRead) -> bytes:
    w = Writer()
    w.u16(SQ_FILE_READ)
    if t.data is None:
        w.u32(t.total_size)
    else:
        w.bytes16(t.data)
    return w.getvalue()


def decode_file_read(data: bytes | Reader, *, is_size: bool) -> FileRead:
    """`is_size`: the first answer token carries the file size, every later one a chunk."""
    r = as_reader(data)
    if is_size:
        return FileRead(total_size=r.u32())
    return FileRead(data=r.bytes16())
