"""Smart large objects of one session: the objects, the descriptors of the open ones, and
the server routines that create, open, measure, truncate and close them.

A BLOB or CLOB column stores its value in the engine; a fetched row carries a locator of
an object made from that value, and a bound locator stands for the object's bytes. A
locator is 72 bytes: a marker, the object's number, then zero bytes.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Any

LOCATOR_SIZE = 72
LOCATOR_MARKER = b"NVLO"
BAD_DESCRIPTOR = -9811  # "Invalid smart-large-object fd (%d)."
# The status structure; the size sits at its bytes 4 to 7, little-endian (bytes 8 to 11
# of the value as the client keeps it, length word first).
STAT_SIZE = 64

ROUTINES = {
    b"function nivrasys.qzx_lo_create(qzx_lo_spec,integer,blob)": 1,
    b"function nivrasys.qzx_lo_open(blob ,integer)": 2,
    b"function nivrasys.qzx_lo_stat(int, qzx_lo_stat)": 3,
    b"function nivrasys.qzx_lo_truncate(integer, int8)": 4,
    b"function nivrasys.qzx_lo_close(integer)": 5,
}
CREATE, OPEN, STAT, TRUNCATE, CLOSE = 1, 2, 3, 4, 5
INTEGER, SENDRECV = 2, 44


class LobError(Exception):
    def __init__(self, code: int, info: str) -> None:
        super().__init__(info)
        self.code, self.info = code, info


def locator(number: int) -> bytes:
    return (LOCATOR_MARKER + struct.pack(">I", number)).ljust(LOCATOR_SIZE, b"\x00")


def locator_number(body: bytes) -> int | None:
    """The object a locator names (the locator without its own length word)."""
    if len(body) < 8 or body[:4] != LOCATOR_MARKER:
        return None
    return int(struct.unpack_from(">I", body, 4)[0])


def sendrecv_value(data: bytes) -> bytes:
    """A routine result or column value of a server-defined type: not-NULL flag, the
    32-bit length, the bytes (the client keeps the length word as part of the value)."""
    return b"\x00" + struct.pack(">I", len(data)) + data


@dataclass
class LobStore:
    objects: dict[int, bytearray] = field(default_factory=dict)
    open_fds: dict[int, int] = field(default_factory=dict)  # descriptor -> object
    _next_object: int = 1
    _next_fd: int = 1

    def keep(self, data: bytes) -> bytes:
        """A new object holding `data`; its locator."""
        number = self._next_object
        self._next_object += 1
        self.objects[number] = bytearray(data)
        return locator(number)

    def value(self, body: bytes) -> bytes:
        """The bytes of the object a bound locator names."""
        number = locator_number(body)
        if number is None or number not in self.objects:
            raise LobError(BAD_DESCRIPTOR, "an unknown large-object locator")
        return bytes(self.objects[number])

    def _object(self, fd: int) -> bytearray:
        if fd not in self.open_fds:
            raise LobError(BAD_DESCRIPTOR, str(fd))
        return self.objects[self.open_fds[fd]]

    def _open(self, number: int) -> int:
        fd = self._next_fd
        self._next_fd += 1
        self.open_fds[fd] = number
        return fd

    def call(self, routine: int, args: list[Any]) -> list[dict[str, Any]]:
        """Runs a routine on its arguments (the bound values' fields); its results."""
        if routine == CREATE:
            body = self.keep(b"")
            number = locator_number(body)
            assert number is not None
            fd = self._open(number)
            fd_value = _result(INTEGER, struct.pack(">i", fd))
            return [_result(SENDRECV, sendrecv_value(body)), fd_value]
        if routine == OPEN:
            number = locator_number(args[0]["value"] or b"")
            if number is None or number not in self.objects:
                raise LobError(BAD_DESCRIPTOR, "an unknown large-object locator")
            return [_result(INTEGER, struct.pack(">i", self._open(number)))]
        fd = args[0]["value"]
        data = self._object(fd)
        if routine == STAT:
            stat = bytes(4) + struct.pack("<I", len(data))
            stat = stat.ljust(STAT_SIZE, b"\x00")
            return [_result(SENDRECV, sendrecv_value(stat))]
        if routine == TRUNCATE:
            del data[args[1]["value"] :]
        elif routine == CLOSE:
            del self.open_fds[fd]
        return [_result(INTEGER, struct.pack(">i", 0))]

    def read(self, fd: int, offset: int, amount: int) -> bytes:
        return bytes(self._object(fd)[offset : offset + amount])

    def write(self, fd: int, offset: int, data: bytes) -> None:
        target = self._object(fd)
        if offset > len(target):
            target.extend(bytes(offset - len(target)))
        target[offset : offset + len(data)] = data


def _result(data_type: int, value: bytes) -> dict[str, Any]:
    return {"data_type": data_type, "indicator": 0, "precision": 0, "value": value}
