"""Large-object transfer (code 97, both directions, with different layouts) and the
client-file tokens (code 98 from the server, code 106 from the client)."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from .records import body_reader, encode_with, record_codec
from .tokens import REPLY, REQUEST, register
from .wire import Reader, Writer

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
    length) each, up to the closing token; a stream reader collects them into `pieces`."""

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
    """One client answer: the file size (`data` None) or one chunk of the file."""

    total_size: int = 0
    data: bytes | None = None


def write_lodata_request(w: Writer, t: LoDataRequest) -> None:
    w.u16(t.optype).u16(t.lo_fd).u32(t.total_size).u16(t.chunk_size)
    if t.optype in _POSITIONED_OPS:
        w.u16(_POSITION_MARKER).u32(t.offset).raw(_POSITION_TAIL)
        write_stream_pieces(w, t.pieces)
    elif t.optype == LODATA_OPTYPE_WRITE:
        # The word states the low half of the amount; the bytes have no length of their own.
        w.u16(t.total_size & 0xFFFF).raw(t.send_data, pad=True)


def write_stream_pieces(w: Writer, pieces: list[bytes]) -> None:
    """The pieces that follow the header of a streamed write."""
    for piece in pieces:
        w.bytes16(piece)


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


def read_lodata_request(r: Reader, send_data_size: int | None = None) -> LoDataRequest:
    """`send_data_size`: how many bytes an operation-2 request carries, which it does not
    state itself; by default its amount, `total_size`."""
    t = LoDataRequest(optype=r.u16(), lo_fd=r.u16(), total_size=r.u32(), chunk_size=r.u16())
    if t.optype in _POSITIONED_OPS:
        if r.u16() != _POSITION_MARKER:
            raise ValueError("a positioned transfer carries the word 1 before its offset")
        t.offset = r.u32()
        if r.raw(len(_POSITION_TAIL)) != _POSITION_TAIL:
            raise ValueError("a positioned transfer ends with six zero bytes")
    elif t.optype == LODATA_OPTYPE_WRITE:
        if r.u16() != t.total_size & 0xFFFF:
            raise ValueError("a write transfer repeats the low half of total_size")
        size = t.total_size if send_data_size is None else send_data_size
        t.send_data = r.raw(size, pad=True)
    return t


def write_lodata_reply(w: Writer, t: LoDataReply) -> None:
    """The reply token; the closing token of the reply must follow it."""
    w.u16(t.optype).u32(t.total_size)
    if t.optype in _DATA_REPLY_OPS:
        for piece in t.pieces:
            w.bytes16(piece)


def _peek_u16(r: Reader) -> int:
    (value,) = struct.unpack_from(">H", r.data, r.pos)
    return int(value)


def read_lodata_reply(r: Reader) -> LoDataReply:
    """Reads the pieces up to the closing token, which is left unread. The reader must hold
    the whole reply: a piece whose length equals a closing code is told apart by whether
    anything follows it."""
    t = LoDataReply(optype=r.u16(), total_size=r.u32())
    if t.optype in _DATA_REPLY_OPS:
        while r.remaining > 2 or (r.remaining == 2 and _peek_u16(r) not in _CLOSING_CODES):
            t.pieces.append(r.bytes16())
    return t


def write_file(w: Writer, f: File) -> None:
    w.u16(f.optype)
    if f.optype == FILE_OPTYPE_OPEN:
        w.bytes16(f.file_name).i32(f.mode).i32(f.flags).i32(f.offset)
    elif f.optype == FILE_OPTYPE_READ:
        w.u16(f.buffer_size).i32(f.read_amount)


def read_file(r: Reader) -> File:
    f = File(optype=r.u16())
    if f.optype == FILE_OPTYPE_OPEN:
        f.file_name = r.bytes16()
        f.mode, f.flags, f.offset = r.i32(), r.i32(), r.i32()
    elif f.optype == FILE_OPTYPE_READ:
        f.buffer_size = r.u16()
        f.read_amount = r.i32()
    return f


def write_file_read(w: Writer, t: FileRead) -> None:
    if t.data is None:
        w.u32(t.total_size)
    else:
        w.bytes16(t.data)


def read_file_read(r: Reader, *, is_size: bool) -> FileRead:
    """`is_size`: the first answer token carries the file size, every later one a chunk;
    nothing in the token itself tells them apart."""
    if is_size:
        return FileRead(total_size=r.u32())
    return FileRead(data=r.bytes16())


def _read_file_read_unknown(r: Reader) -> FileRead:
    raise ValueError("SQ_FILE_READ carries a size or a chunk: read it with read_file_read")


def encode_lodata_request(t: LoDataRequest) -> bytes:
    return encode_with(SQ_LODATA, write_lodata_request, t)


def decode_lodata_request(
    data: bytes | Reader, send_data_size: int | None = None
) -> LoDataRequest:
    return read_lodata_request(body_reader(data, SQ_LODATA), send_data_size)


def encode_lodata_reply(t: LoDataReply) -> bytes:
    return encode_with(SQ_LODATA, write_lodata_reply, t)


def decode_lodata_reply(data: bytes | Reader) -> LoDataReply:
    return read_lodata_reply(body_reader(data, SQ_LODATA))


def encode_file(f: File) -> bytes:
    return encode_with(SQ_FILE, write_file, f)


def decode_file(data: bytes | Reader) -> File:
    return read_file(body_reader(data, SQ_FILE))


def encode_file_read(t: FileRead) -> bytes:
    return encode_with(SQ_FILE_READ, write_file_read, t)


def decode_file_read(data: bytes | Reader, *, is_size: bool) -> FileRead:
    return read_file_read(body_reader(data, SQ_FILE_READ), is_size=is_size)


register(
    record_codec("SQ_LODATA", SQ_LODATA, REQUEST, LoDataRequest, write_lodata_request,
                 read_lodata_request),
    record_codec("SQ_LODATA", SQ_LODATA, REPLY, LoDataReply, write_lodata_reply,
                 read_lodata_reply),
    record_codec("SQ_FILE", SQ_FILE, REPLY, File, write_file, read_file),
    record_codec("SQ_FILE_READ", SQ_FILE_READ, REQUEST, FileRead, write_file_read,
                 _read_file_read_unknown),
)
