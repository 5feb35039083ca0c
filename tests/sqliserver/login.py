"""The login packet a client sends first, and the server's answers to it.

Both have a wire form of their own: a six-byte SL header (u16 total length, u8 SL type,
u8 attribute, u16 options), then a body of big-endian integers, fixed zero-filled fields and
counted strings (a u16 length that counts a terminating zero byte, the bytes, the zero
byte), never padded.

Texts of the packet are kept as `str`, decoded as UTF-8 with surrogate escapes: nothing is
lost whatever the client's locale, and `.encode("utf-8", "surrogateescape")` gives the
bytes back. The password is kept for the session's check and left out of every repr.
"""

from __future__ import annotations

import socket
from dataclasses import dataclass, field

from .session import ACCEPT, RAW, REDIRECT, REJECT, LoginAnswer
from .wire import Reader, ShortRead, Writer

SL_HEADER_SIZE = 6
SLTYPE_CONNECT = 1
SLTYPE_ACCEPT = 2
SLTYPE_CONREJ = 3
SLTYPE_REDIRECT = 13
ANSWER_ATTRIBUTE = 61

# Markers of the login body and of its sections.
MARK_BODY = (100, 101)
MARK_IDENTITY = 108
MARK_SERVER = 104
MARK_ENV = 106
MARK_PROCESS = 107
MARK_PROGRAM = 116
MARK_END = 127

SERVICE_WIDTH = 12
OPTION_WIDTH = 8
NET_TYPE_WIDTH = 8
ZERO_WORDS = 5


class LoginFormatError(ValueError):
    """The bytes are not a login packet of the expected layout."""


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _counted(r: Reader) -> bytes:
    size = r.u16()
    if size == 0:
        raise LoginFormatError(f"counted string of length 0 at offset {r.pos - 2}")
    value = r.take(size)
    if value[-1] != 0:
        raise LoginFormatError(f"counted string without its zero byte at offset {r.pos - 1}")
    return value[:-1]


def _fixed(r: Reader, width: int) -> str:
    return _text(r.take(width).rstrip(b"\x00"))


def _marker(r: Reader, expected: int) -> None:
    found = r.u16()
    if found != expected:
        raise LoginFormatError(f"marker {found} at offset {r.pos - 2}, expected {expected}")


@dataclass
class LoginPacket:
    """Every field of one login packet, in wire order."""

    raw: bytes = field(repr=False)  # the whole packet as received (it holds the password)
    length: int  # header: total length
    sl_type: int
    attribute: int
    options: int
    version_word: int
    float_format: str
    service_name: str
    client_version: str
    client_id: str
    protocol_name: str
    capabilities: int
    reserved: tuple[int, int]  # the two u32 words after the capabilities
    user_section_word: int
    username: str
    password: str | None = field(repr=False)  # None: sent as a bare zero length
    option_text: str
    version_word_2: int
    net_type: str
    net_type_option: int
    server_section_word: int
    asf_flags: int
    server_name: str
    zero_words: tuple[int, ...]
    env_entries: list[tuple[str, str]]  # the environment in wire order
    process_words: tuple[int, int, int, int]  # the u32 0, process id, u32 0 and the u16 0
    hostname: str
    cwd: str
    program_length: int  # the program section's own length word
    program_words: tuple[int, int]
    executable: str

    @property
    def env(self) -> dict[str, str]:
        return dict(self.env_entries)

    @property
    def pid(self) -> int:
        return self.process_words[1]

    @property
    def database(self) -> str | None:
        """A database named in the environment; the usual way is a later open request."""
        return self.env.get("DATABASE")


def read_sl_header(data: bytes) -> tuple[int, int, int, int]:
    r = Reader(data)
    return r.u16(), r.u8(), r.u8(), r.u16()


def parse_login(data: bytes) -> LoginPacket:
    """The login packet of `data`, which must hold the packet and nothing more."""
    try:
        return _parse(Reader(data))
    except ShortRead as e:
        raise LoginFormatError(f"login packet too short: {e}") from None


def _parse(r: Reader) -> LoginPacket:
    length, sl_type, attribute, options = r.u16(), r.u8(), r.u8(), r.u16()
    if length != len(r.data):
        raise LoginFormatError(f"header length {length}, packet of {len(r.data)} bytes")
    for marker in MARK_BODY:
        _marker(r, marker)
    f: dict = dict(raw=r.data, length=length, sl_type=sl_type, attribute=attribute, options=options)
    f["version_word"] = r.u32()
    f["float_format"] = _text(_counted(r))
    _marker(r, MARK_IDENTITY)
    f["service_name"] = _fixed(r, SERVICE_WIDTH)
    f["client_version"] = _text(_counted(r))
    f["client_id"] = _text(_counted(r))
    f["protocol_name"] = _text(_counted(r))
    f["capabilities"] = r.u32()
    f["reserved"] = (r.u32(), r.u32())
    f["user_section_word"] = r.u16()
    f["username"] = _text(_counted(r))
    # A missing password is a zero length alone; an empty one is a counted empty string.
    start = r.pos
    f["password"] = None
    if r.u16() != 0:
        r.pos = start
        f["password"] = _text(_counted(r))
    f["option_text"] = _fixed(r, OPTION_WIDTH)
    f["version_word_2"] = r.u32()
    f["net_type"] = _fixed(r, NET_TYPE_WIDTH)
    f["net_type_option"] = r.u32()
    _marker(r, MARK_SERVER)
    f["server_section_word"] = r.u16()
    f["asf_flags"] = r.u32()
    f["server_name"] = _text(_counted(r))
    f["zero_words"] = tuple(r.u16() for _ in range(ZERO_WORDS))
    _marker(r, MARK_ENV)
    count = r.u16()
    f["env_entries"] = [(_text(_counted(r)), _text(_counted(r))) for _ in range(count)]
    _marker(r, MARK_PROCESS)
    zero, pid, zero_2 = r.u32(), r.u32(), r.u32()
    f["hostname"] = _text(_counted(r))
    f["process_words"] = (zero, pid, zero_2, r.u16())
    f["cwd"] = _text(_counted(r))
    _marker(r, MARK_PROGRAM)
    f["program_length"] = r.u16()
    f["program_words"] = (r.u32(), r.u32())
    f["executable"] = _text(_counted(r))
    _marker(r, MARK_END)
    if not r.at_end():
        raise LoginFormatError(f"{r.remaining} bytes after the end marker")
    return LoginPacket(**f)


def _sl_packet(sl_type: int, body: bytes) -> bytes:
    header = Writer().u16(len(body) + SL_HEADER_SIZE).u8(sl_type).u8(ANSWER_ATTRIBUTE).u16(0)
    return header.getvalue() + body


def _redirect_body(a: LoginAnswer) -> bytes:
    address = a.address
    if address is None:
        address = a.server_name + b"=" + a.host.encode() + b"|" + str(a.port).encode()
    w = Writer().u16(0).u16(0).u32(0)
    w.u16(len(a.float_format) + 1).raw(a.float_format + b"\x00")
    w.u16(0).fixed(b"", 12)
    for _ in range(3):  # three counted fields the client steps over
        w.u16(0)
    w.fixed(b"", 12).fixed(b"", 6).fixed(b"", 8).u32(0)
    w.fixed(a.net_type, NET_TYPE_WIDTH).u32(0).u16(0).u16(0)
    w.u16(len(address) + 1).raw(address + b"\x00")
    return w.getvalue()


def encode_login_answer(answer: LoginAnswer) -> bytes:
    """The bytes of an accept, reject, redirect or raw answer."""
    if answer.kind == ACCEPT:
        return _sl_packet(SLTYPE_ACCEPT, b"")
    if answer.kind == REJECT:
        body = Writer().i16(answer.error_code).i16(answer.isam_code).getvalue()
        return _sl_packet(SLTYPE_CONREJ, body)
    if answer.kind == REDIRECT:
        return _sl_packet(SLTYPE_REDIRECT, _redirect_body(answer))
    if answer.kind == RAW:
        return answer.data
    raise ValueError(f"a {answer.kind} answer has no bytes")


def accept_login(sock: socket.socket) -> None:
    """Reads one whole login packet from `sock` and accepts it: the start of a bare server
    that answers its requests by itself (the benchmarks' servers)."""
    data = sock.recv(65536)
    while len(data) < SL_HEADER_SIZE or len(data) < int.from_bytes(data[:2], "big"):
        data += sock.recv(65536)
    sock.sendall(encode_login_answer(LoginAnswer.accept()))
