"""The row decoder over a random description: the input names the columns (each a type
code, an extended id and an encoded length), the encoding and the decimal form, then
carries the row image."""

from __future__ import annotations

import struct

import harness

from nivradb import _testing as t
from nivradb.exceptions import Error

# Type codes a description can name: every code the server sends, and a few it never does.
TYPE_CODES = (0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 40, 41, 43, 44,
              45, 52, 53, 63, 64, 65, 2003, 2004, 2005, 8, 99, 0xFFFF)  # fmt: skip
EXTENDED_IDS = (0, 1, 5, 10, 11, 25, 29, 31, 33, 35, 2, 0x7FFFFFFF)
ENCODINGS = ("utf-8", "latin-1")
MAX_COLUMNS = 8
# One column: type index, extended id index, then the encoded length (31 bits, what the
# test module's decode_row takes).
COLUMN = struct.Struct(">BBI")

# Error: an image shorter than its columns, a type or UDT the driver cannot read, a
# boolean of another value, a value no Python object can hold (a date of year 0, an
# interval beyond timedelta), text that does not decode. The rows of every fetch pass
# here: nothing else may leave it.
REFUSALS = (Error,)


def one_input(data: bytes) -> None:
    if not data:
        return
    flags, count = data[0] >> 4, data[0] % MAX_COLUMNS + 1
    columns = []
    at = 1
    for _ in range(count):
        if at + COLUMN.size > len(data):
            return
        type_index, ext_index, length = COLUMN.unpack_from(data, at)
        at += COLUMN.size
        columns.append(
            (
                TYPE_CODES[type_index % len(TYPE_CODES)],
                EXTENDED_IDS[ext_index % len(EXTENDED_IDS)],
                length & 0x7FFFFFFF,
            )
        )
    image = data[at:]
    encoding = ENCODINGS[flags & 1]
    t.decode_row(image, columns, encoding, bool(flags & 2))
    t.decode_rows([image, image], columns, encoding)


def column_bytes(code: int, ext: int, length: int) -> bytes:
    return COLUMN.pack(TYPE_CODES.index(code), EXTENDED_IDS.index(ext), length)


def seeds() -> list[bytes]:
    import test_codecs_rows as rows

    from nivradb import driver

    codes = {cls.__name__: code for code, cls in driver.sqli_datatye_mapping.items()}
    cases = [(column, image) for column, image, _ in rows.EDGES]
    cases += [(column, image) for column, image, *_ in rows.COLUMNS]
    cases += [((codes[name], 0, n), bytes.fromhex(x)) for name, n, x in rows.CODEC_IMAGES]
    out = []
    for (code, ext, length), image in cases:
        for flags in (0, 1, 2):
            out.append(bytes([flags << 4]) + column_bytes(code, ext, length) + image)
    # Whole rows of several columns.
    for start in range(0, len(cases) - 3, 3):
        group = cases[start : start + 3]
        head = bytes([len(group) - 1]) + b"".join(column_bytes(*c) for c, _ in group)
        out.append(head + b"".join(image for _, image in group))
    return out


SEEDS = seeds()
harness.main(__name__)
