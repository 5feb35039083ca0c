"""Row decoding reads each value itself; for the character, UDT, boolean, BYTE/TEXT,
integer and float columns it must give what the column's codec gives through unpack."""

from __future__ import annotations

import struct

import pytest

from nivradb import _testing as t
from nivradb import driver

# Codec classes of the UDT columns, chosen by the extended type id.
UDT_VAR = {1: "SQLLVARCHAR", 25: "SQLJSON", 29: "SQLCLOB2", 35: "SQLRAW"}
UDT_FIXED = {10: "SQLSENDRECV", 11: "SQLSENDRECV", 31: "SQLSENDRECV", 33: "SQLSENDRECV",
             5: "SQLBOOL"}


def codec_for(code: int, ext: int) -> object:
    if code == 40:
        return getattr(driver, UDT_VAR[ext])()
    if code == 41:
        return getattr(driver, UDT_FIXED[ext])()
    return driver.sqli_datatye_mapping[code]()


def flagged(flag: int, data: bytes) -> bytes:
    return struct.pack(">bI", flag, len(data)) + data


# (type code, extended id, encoded length), value image
COLUMNS = [
    ((0, 0, 4), b"ab  "), ((15, 0, 3), b"\x00 \t"), ((0, 0, 2), "é".encode("latin-1") + b" "),
    ((13, 0, 9), b"\x00\x03abc"), ((16, 0, 9), b"\x00\x01\x00"), ((63, 0, 9), b"\x00\x00"),
    ((64, 0, 9), b"\x00\x02\xe9\xe8"),
    ((43, 0, 0), flagged(0, b"xyz")), ((43, 0, 0), flagged(1, b"q")),
    ((40, 1, 0), flagged(0, b"")), ((40, 25, 0), flagged(0, b"{}")),
    ((40, 29, 0), flagged(1, b"")), ((40, 35, 0), flagged(0, b"\xff\xfe")),
    ((41, 5, 0), flagged(0, b"\x01")), ((41, 5, 0), flagged(0, b"\x00")),
    ((41, 5, 0), flagged(1, b"\x05")), ((45, 0, 0), flagged(0, b"\x01")),
    ((41, 10, 0), flagged(0, b"LOC1")), ((41, 33, 0), flagged(1, b"")),
    ((44, 0, 0), flagged(0, b"abc")),
    ((11, 0, 5), b"\x01\x02\x03\x04\x05\x00"), ((12, 0, 4), b"\x09\x08\x07\x06"),
    ((1, 0, 2), struct.pack(">h", -32767)), ((1, 0, 2), struct.pack(">h", -32768)),
    ((2, 0, 4), struct.pack(">i", 2**31 - 1)), ((6, 0, 4), struct.pack(">i", -(2**31))),
    ((52, 0, 8), struct.pack(">q", -(2**63) + 1)), ((53, 0, 8), struct.pack(">q", -(2**63))),
    ((2003, 0, 8), struct.pack(">q", 42)),
    ((17, 0, 10), struct.pack(">hII", -1, 5, 1)), ((18, 0, 10), struct.pack(">hII", 0, 9, 9)),
    ((17, 0, 10), struct.pack(">hII", 1, 0xFFFFFFFF, 0xFFFFFFFF)),
    ((3, 0, 8), struct.pack(">d", -0.0)), ((3, 0, 8), b"\x7f\xf8" + bytes(6)),
    ((3, 0, 8), struct.pack(">d", float("inf"))),
    ((4, 0, 4), struct.pack(">f", 0.1)), ((4, 0, 4), b"\xff" * 4),
]


@pytest.mark.parametrize("encoding", ["utf-8", "latin-1"])
def test_row_decoding_agrees_with_each_codec(encoding: str) -> None:
    for (code, ext, length), image in COLUMNS:
        try:
            expected, consumed = t.codec_unpack(codec_for(code, ext), image, length, encoding)
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                t.decode_row(image, [(code, ext, length)], encoding)
            continue
        assert consumed == len(image), (code, ext, image)
        (value,) = t.decode_row(image, [(code, ext, length)], encoding)
        assert value == expected and type(value) is type(expected), (code, ext, image)
