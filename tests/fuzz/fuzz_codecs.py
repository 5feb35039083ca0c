"""Every value codec's unpack: the input picks the codec, the length it is read with and
the encoding, then carries the wire bytes of the value."""

from __future__ import annotations

import struct

import harness

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import Error

ENCODINGS = ("utf-8", "latin-1")
# Codec index, encoding index, then the length as a signed 32-bit value.
HEAD = struct.Struct(">BBi")


def codec_classes() -> list[type]:
    names = {cls.__name__ for cls in driver.sqli_datatye_mapping.values()}
    names |= {"SQLLVARCHAR", "SQLJSON", "SQLCLOB2", "SQLRAW", "SQLSENDRECV", "SQLBOOL"}
    names.discard("SQLNULL")  # made from a parameter description, and reads nothing
    return [getattr(driver, name) for name in sorted(names)]


CODECS = codec_classes()

# Error: a value longer than the reply allows, a boolean of another value, a reply that
# ends early. ValueError, OverflowError: a value no Python object can hold (a date of year
# 0, text that does not decode). NotImplementedError: a codec without a reader.
REFUSALS = (Error, ValueError, OverflowError, NotImplementedError)


def one_input(data: bytes) -> None:
    if len(data) < HEAD.size:
        return
    which, encoding, length = HEAD.unpack_from(data)
    codec = CODECS[which % len(CODECS)]()
    t.codec_unpack(codec, data[HEAD.size :], length, ENCODINGS[encoding % len(ENCODINGS)])
    str(codec)


def seeds() -> list[bytes]:
    import test_codecs_rows as rows

    out = []
    for (code, ext, length), image, *_ in rows.EDGES + rows.COLUMNS:
        index = CODECS.index(rows.codec_class(code, ext))
        out += [HEAD.pack(index, enc, length) + image for enc in (0, 1)]
    for name, length, text in rows.CODEC_IMAGES:
        out.append(HEAD.pack(CODECS.index(getattr(driver, name)), 0, length) + bytes.fromhex(text))
    return out


SEEDS = seeds()
harness.main(__name__)
