"""Reader and writer primitives of the SQLI wire notation.

Integers are big-endian. ``bytes16``/``bytes32`` are a 16- or 32-bit length n, the n bytes,
then one zero byte when n is odd; the reader skips that pad byte.
"""

from __future__ import annotations

import struct


class ShortRead(Exception):
    """The data ended before the field being read was complete."""


class Writer:
    """Collects the bytes of one or more tokens."""

    def __init__(self) -> None:
        self._out = bytearray()

    def getvalue(self) -> bytes:
        return bytes(self._out)

    def _pack(self, fmt: str, value: int | float) -> Writer:
        self._out += struct.pack(">" + fmt, value)
        return self

    def u8(self, v: int) -> Writer:
        return self._pack("B", v)

    def u16(self, v: int) -> Writer:
        return self._pack("H", v)

    def u32(self, v: int) -> Writer:
        return self._pack("I", v)

    def u64(self, v: int) -> Writer:
        return self._pack("Q", v)

    def i16(self, v: int) -> Writer:
        return self._pack("h", v)

    def i32(self, v: int) -> Writer:
        return self._pack("i", v)

    def raw(self, data: bytes, pad: bool = False) -> Writer:
        """The bytes as they are; with ``pad``, one zero byte after an odd length."""
        self._out += data
        if pad and len(data) % 2:
            self._out += b"\x00"
        return self

    def fixed(self, data: bytes, size: int) -> Writer:
        """A field of exactly ``size`` bytes: data first, zero bytes after, never longer."""
        self._out += data[:size].ljust(size, b"\x00")
        return self

    def bytes16(self, data: bytes) -> Writer:
        return self.u16(len(data)).raw(data, pad=True)

    def bytes32(self, data: bytes) -> Writer:
        return self.u32(len(data)).raw(data, pad=True)


# The big-endian integers a reader takes, compiled once.
_U8, _U16, _U32, _U64, _I16, _I32 = (struct.Struct(">" + f) for f in "BHIQhi")


class Reader:
    """Reads fields from the front of a byte string."""

    def __init__(self, data: bytes | bytearray, pos: int = 0) -> None:
        self.data = bytes(data)
        self.pos = pos

    @property
    def remaining(self) -> int:
        return len(self.data) - self.pos

    def at_end(self) -> bool:
        return self.pos >= len(self.data)

    def take(self, n: int) -> bytes:
        if n < 0 or self.pos + n > len(self.data):
            raise ShortRead(f"need {n} bytes at offset {self.pos}, have {self.remaining}")
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def _unpack(self, fmt: struct.Struct) -> int:
        try:
            (value,) = fmt.unpack_from(self.data, self.pos)
        except struct.error:
            raise ShortRead(
                f"need {fmt.size} bytes at offset {self.pos}, have {self.remaining}"
            ) from None
        self.pos += fmt.size
        return value  # type: ignore[no-any-return]

    def u8(self) -> int:
        return self._unpack(_U8)

    def u16(self) -> int:
        return self._unpack(_U16)

    def u32(self) -> int:
        return self._unpack(_U32)

    def u64(self) -> int:
        return self._unpack(_U64)

    def i16(self) -> int:
        return self._unpack(_I16)

    def i32(self) -> int:
        return self._unpack(_I32)

    def raw(self, n: int, pad: bool = False) -> bytes:
        out = self.take(n)
        if pad and n % 2:
            self.take(1)
        return out

    def bytes16(self) -> bytes:
        return self.raw(self.u16(), pad=True)

    def bytes32(self) -> bytes:
        return self.raw(self.u32(), pad=True)


def as_reader(data: bytes | Reader) -> Reader:
    return data if isinstance(data, Reader) else Reader(data)
