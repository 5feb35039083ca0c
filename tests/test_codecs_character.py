"""CHAR, VARCHAR and LVARCHAR families: bind frames, PUT images and fetched values."""

from __future__ import annotations

import struct

import pytest
from tokens_support import put_row_image

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import DataError, NotSupportedError, OperationalError

CHAR_FAMILY = ["SQLCHAR", "SQLNCHAR", "SQLVARCHAR", "SQLNVARCHAR", "SQLVARCHAR2", "SQLNVARCHAR2"]


def frame16(code: int, payload: bytes) -> bytes:
    """A bind frame: code, indicator 0, precision 0, 16-bit length, bytes, pad to even."""
    pad = b"\x00" if len(payload) % 2 else b""
    return struct.pack(">HHHH", code, 0, 0, len(payload)) + payload + pad


@pytest.mark.parametrize("name", CHAR_FAMILY)
@pytest.mark.parametrize(
    ("value", "payload"),
    [("ab", b"ab"), ("abc", b"abc"), ("", b""), ("é", b"\xc3\xa9"), (b"\xff\x00", b"\xff\x00")],
)
def test_char_family_bind(name: str, value: object, payload: bytes) -> None:
    codec = getattr(driver, name)(value)
    code = t.codec_fields(codec)[0]
    assert t.codec_pack(codec) == frame16(code, payload)


class Raw(bytes):
    """A byte string subclass: its bytes are what it holds."""


def varchar_field() -> object:
    field = driver.InputField()
    t.set_wire_fields(field, data_type=13)
    return field


def put_row(value: object) -> bytes:
    """The value's image in the row of a PUT token for a VARCHAR parameter."""
    return put_row_image(varchar_field(), value)


# Values that take each way of the one writer of CHAR-family bytes: ASCII text, latin-1,
# two- and four-byte code units, text beyond the writer's room on the stack (plain and
# with a non-ASCII first character), a byte string and a subclass of one.
WRITTEN_ALIKE = ["plain", "é", "a€b", "\U0001f600x", "x" * 2000, "€" * 400, "ü" + "x" * 1500,
                 b"\xff\x00", Raw(b"raw")]  # fmt: skip


@pytest.mark.parametrize("value", WRITTEN_ALIKE, ids=range(len(WRITTEN_ALIKE)))
def test_every_path_writes_the_same_bytes(value: str | bytes) -> None:
    expected = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    # A batch's frame, written straight into the buffer (and with its traced codec object).
    for shown in (False, True):
        written = t.param_codec_write([value], driver.DB_TYPE_VARCHAR, varchar_field(),
                                      shown=shown)[0]  # fmt: skip
        assert written == frame16(0, expected)
    # The codec object's frame and packet, and the PUT image.
    assert t.codec_pack(driver.SQLVARCHAR(value)) == frame16(13, expected)
    assert t.codec_to_packet(driver.SQLCHAR(value))[0] == expected
    assert put_row(value) == struct.pack(">H", len(expected)) + expected


def test_char_bind_uses_the_codec_encoding_for_text_only() -> None:
    codec = driver.SQLCHAR("é")
    t.codec_set_encoding(codec, "latin-1")
    assert t.codec_pack(codec) == frame16(0, b"\xe9")
    raw = driver.SQLCHAR(b"\xe9")
    t.codec_set_encoding(raw, "utf-8")
    assert t.codec_pack(raw) == frame16(0, b"\xe9")


def test_char_bind_length_limit() -> None:
    assert t.codec_pack(driver.SQLVARCHAR(b"a" * 65535))[6:8] == b"\xff\xff"
    with pytest.raises(DataError, match="type SQLCHAR"):
        t.codec_pack(driver.SQLVARCHAR("a" * 65536))
    assert t.codec_pack_partial(driver.SQLVARCHAR("a" * 65536)) == b""


@pytest.mark.parametrize(
    ("name", "value", "db_type_name"),
    [("SQLCHAR", 5, "SQLCHAR"), ("SQLNVARCHAR", 1.5, "SQLCHAR"), ("SQLLVARCHAR", 5, "LVARCHAR"),
     ("SQLRAW", [], "LVARCHAR")],
)
def test_unsupported_python_types(name: str, value: object, db_type_name: str) -> None:
    text = f"type {type(value).__name__} is not supported .* {db_type_name}"
    with pytest.raises(NotSupportedError, match=text):
        t.codec_pack(getattr(driver, name)(value))


def test_text_that_the_encoding_cannot_hold() -> None:
    codec = driver.SQLCHAR("€")
    t.codec_set_encoding(codec, "latin-1")
    with pytest.raises(DataError) as info:
        t.codec_pack(codec)
    assert info.value.code == "ERR_UNENCODABLE_TEXT"


@pytest.mark.parametrize("name", ["SQLCHAR", "SQLLVARCHAR"])
def test_encoding_must_give_bytes(name: str) -> None:
    codec = getattr(driver, name)("abc")
    t.codec_set_encoding(codec, "rot13")  # a text-to-text codec
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        t.codec_pack(codec)
    t.codec_set_encoding(codec, "no-such-codec")
    with pytest.raises(LookupError):
        t.codec_pack(codec)


@pytest.mark.parametrize(
    ("name", "value", "length", "image"),
    [
        ("SQLCHAR", "ab", 5, b"ab   "),
        ("SQLNCHAR", "abc    ", 5, b"abc  "),
        ("SQLCHAR", None, 3, b"\x00  "),
        ("SQLCHAR", "abc", 3, b"abc"),
        ("SQLVARCHAR", "ab", 99, b"\x00\x02ab"),
        ("SQLNVARCHAR2", "", 0, b"\x00\x00"),
        ("SQLVARCHAR", None, 0, b"\x00\x01\x00"),
        ("SQLLVARCHAR", "abc", 0, b"\x00\x00\x00\x00\x03abc"),
        ("SQLJSON", None, 0, b"\x01\x00\x00\x00\x00"),
        ("SQLRAW", b"\x01\x02", 0, b"\x00\x00\x00\x00\x02\x01\x02"),
    ],
)
def test_put_images(name: str, value: object, length: int, image: bytes) -> None:
    assert t.codec_put_bytes(getattr(driver, name)(value), length) == image


@pytest.mark.parametrize(("value", "length"), [("abcdef", 5), ("é", 1), (None, 0)])
def test_char_put_image_refuses_a_value_longer_than_the_column(value: object, length: int) -> None:
    # Cutting would lose data (or split a character): the image keeps the column's length.
    with pytest.raises(DataError, match="type SQLCHAR"):
        t.codec_put_bytes(driver.SQLCHAR(value), length)


def test_varchar_put_image_refuses_what_its_length_cannot_hold() -> None:
    assert t.codec_put_bytes(driver.SQLVARCHAR(b"a" * 65535))[:2] == b"\xff\xff"
    with pytest.raises(DataError):
        t.codec_put_bytes(driver.SQLVARCHAR(b"a" * 65536))


@pytest.mark.parametrize(
    ("wire", "length", "value"),
    [
        (b"ab  ", 4, "ab  "),
        (b"\x00   ", 4, None),
        (b"\x00\t\n\r", 4, None),
        (b"\x00\x00\x00\x00", 4, "\x00" * 4),
        (b"\xc3\xa9", 2, "é"),
        (b"", 0, ""),
    ],
)
def test_fetched_char(wire: bytes, length: int, value: object) -> None:
    # Bytes after the value belong to the next column and stay unread.
    for name in ("SQLCHAR", "SQLNCHAR"):
        assert t.codec_unpack(getattr(driver, name)(), wire + b"zz", length) == (value, length)


@pytest.mark.parametrize(
    ("wire", "value"),
    [(b"\x00\x02ab", "ab"), (b"\x00\x00", ""), (b"\x00\x01\x00", None), (b"\x00\x03abc", "abc")],
)
def test_fetched_varchar(wire: bytes, value: object) -> None:
    for name in CHAR_FAMILY[2:]:
        # No pad byte after an odd length: the next column follows directly.
        assert t.codec_unpack(getattr(driver, name)(), wire + b"\x01", 99) == (value, len(wire))


def test_fetched_text_uses_the_given_encoding() -> None:
    assert t.codec_unpack(driver.SQLVARCHAR(), b"\x00\x01\xe9", 0, "latin-1") == ("é", 3)
    with pytest.raises(UnicodeDecodeError):
        t.codec_unpack(driver.SQLVARCHAR(), b"\x00\x01\xe9", 0, "utf-8")


@pytest.mark.parametrize(
    ("name", "wire", "value"),
    [
        ("SQLLVARCHAR", b"\x00\x00\x00\x00\x03abc", "abc"),
        ("SQLJSON", b"\x00\x00\x00\x00\x02{}", "{}"),
        ("SQLCLOB2", b"\x00\x00\x00\x00\x00", ""),
        ("SQLLVARCHAR", b"\x01\x00\x00\x00\x02ab", None),
        ("SQLLVARCHAR", b"\x02\x00\x00\x00\x01a", "a"),
        ("SQLRAW", b"\x00\x00\x00\x00\x02\xc3\x28", b"\xc3\x28"),
        ("SQLRAW", b"\x01\x00\x00\x00\x00", None),
    ],
)
def test_fetched_lvarchar_family(name: str, wire: bytes, value: object) -> None:
    codec = getattr(driver, name)()
    assert t.codec_unpack(codec, wire + b"\xff", 0) == (value, len(wire))


def test_lvarchar_bind_frames() -> None:
    assert t.codec_pack(driver.SQLLVARCHAR("abc")) == (
        b"\x00\x2b\x00\x00\x00\x08lvarchar\x00\x00\x00\x00\x00\x00\x00\x03abc\x00"
    )
    assert t.codec_pack(driver.SQLRAW(b"\x01\x02")) == (
        b"\x00\x2c\x00\x00\x00\x03raw\x00\x00\x00\x00\x00\x00\x00\x00\x02\x01\x02"
    )


def test_lvarchar_refuses_bytes_subclasses() -> None:
    class Sub(bytes):
        pass

    with pytest.raises(TypeError, match="Expected bytes, got Sub"):
        t.codec_pack(driver.SQLLVARCHAR(Sub(b"x")))
    # The CHAR family takes them as plain bytes.
    assert t.codec_pack(driver.SQLCHAR(Sub(b"x"))) == frame16(0, b"x")


def test_lvarchar_null_flag_stays_set_after_none() -> None:
    codec = driver.SQLLVARCHAR(None)
    t.codec_put_bytes(codec)
    assert t.null_flag(codec) == 1


def test_short_value_is_an_error_not_an_overrun() -> None:
    for codec, wire, length in [
        (driver.SQLCHAR(), b"ab", 4),
        (driver.SQLVARCHAR(), b"\x00\x05ab", 0),
        (driver.SQLLVARCHAR(), b"\x00\x00\x00\x00\x09abc", 0),
    ]:
        with pytest.raises(OperationalError):
            t.codec_unpack(codec, wire, length)


def test_negative_column_length_is_refused() -> None:
    with pytest.raises(OperationalError):
        t.codec_unpack(driver.SQLCHAR(), b"abc", -1)
    with pytest.raises(OperationalError):
        t.codec_unpack(driver.SQLBYTE(), b"abc", -1)
