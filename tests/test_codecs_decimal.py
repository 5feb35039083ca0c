"""DECIMAL codec: packed images of bound values, decoding by column scale, PUT images."""

from __future__ import annotations

import decimal
import struct
import sys
from decimal import Decimal as D
from typing import Any

import pytest
from tokens_support import put_row_image

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import DataError, Error


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def code_of(exc: pytest.ExceptionInfo[Error]) -> str | None:
    return exc.value.code


class OddDecimal(D):
    """A Decimal subclass that prints itself otherwise: its digits are what it holds."""

    def __str__(self) -> str:
        return "odd"


# value, precision word, packed image
ENCODED = [
    (D("0"), 0x0100, "C100"),
    (D("-0"), 0x0100, "3E00"),
    (D("1"), 0x0100, "C101"),
    (D("-1"), 0x0100, "3E63"),
    (D("10"), 0x0200, "C10A"),
    (D("99"), 0x0200, "C163"),
    (D("100"), 0x0300, "C20100"),
    (D("1E+2"), 0x0300, "C20100"),
    (D("12345"), 0x0500, "C301172D"),
    (D("123.45"), 0x0502, "C201172D"),
    (D("-123.45"), 0x0502, "3D624C37"),
    (D("1.0"), 0x0201, "C10100"),
    (D("0.5"), 0x0101, "C032"),
    (D("-0.5"), 0x0101, "3F32"),
    (D("0.00"), 0x0102, "C000"),
    (D("0.001"), 0x0103, "C0000A"),
    (D("-0.001"), 0x0103, "3F635A"),
    (D("1E+125"), 0x7E00, "FF0A" + "00" * 62),
    (D("9" * 126), 0x7E00, "FF" + "63" * 63),
    (D("-99E+124"), 0x7E00, "0001" + "00" * 62),
    (D("-1.25E-7"), 0x0309, "3F 63 63 63 57 32"),
    (OddDecimal("1.50"), 0x0302, "C10132"),
    (10, 0x0200, "C10A"),
    (2.5, 0x0201, "C10232"),
    ("-7.25", 0x0302, "3E5C4B"),
]


@pytest.mark.parametrize(("value", "precision", "image"), ENCODED)
def test_encoded_image_and_precision_word(value: object, precision: int, image: str) -> None:
    codec = driver.SQLDECIMAL(value)
    assert t.codec_to_packet(codec) == (h(image), precision)
    assert isinstance(t.codec_fields(codec)[4], D)


def decimal_field(length: int = 0) -> Any:
    field = driver.InputField()
    t.set_wire_fields(field, data_type=5, length=length)
    return field


def written_frame(value: object) -> bytes:
    """The bind frame a batch writes straight into its buffer."""
    return t.param_codec_write([value], driver.DB_TYPE_NUMBER, decimal_field(), "utf-8")[0]


def put_image(value: object, length: int) -> bytes:
    """The value's image in the row of a PUT token for a DECIMAL parameter of `length`."""
    return put_row_image(decimal_field(length), value)


# A batch binds the variable's values; a Decimal subclass's text is not its value there.
@pytest.mark.parametrize(
    ("value", "precision", "image"), [c for c in ENCODED if not isinstance(c[0], OddDecimal)]
)
def test_written_frame_and_put_image_carry_the_packed_image(
    value: object, precision: int, image: str
) -> None:
    # Batches pack ints, floats and Decimals without a codec object: the same image.
    packed = h(image)
    pad = b"\0" * (len(packed) & 1)
    assert written_frame(value) == struct.pack(">4H", 5, 0, precision, len(packed)) + packed + pad
    # A floating DECIMAL(126) row holds 65 image bytes: the image padded with zero bytes.
    assert put_image(value, 0x7EFF) == packed + bytes(65 - len(packed))


def test_put_image_is_cut_to_the_column_only_where_zero_bytes_go() -> None:
    # DECIMAL(5,2) rows hold 4 bytes.
    assert put_image(D("1.5"), 0x0502) == h("C1013200")
    assert put_image(None, 0x0502) == bytes(4)
    assert put_image(D("123.45"), 0x0502) == h("C201172D")
    assert put_image(D("1.00000000"), 0x0502) == h("C1010000")
    with pytest.raises(DataError) as exc:
        put_image(D("12345.6"), 0x0502)
    assert code_of(exc) == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"


def test_bind_frame_pads_odd_images_and_none_is_the_null_frame() -> None:
    assert t.codec_pack(driver.SQLDECIMAL(D("123.45"))) == h("0005 0000 0502 0004 C201172D")
    assert t.codec_pack(driver.SQLDECIMAL(D("100"))) == h("0005 0000 0300 0003 C20100 00")
    assert t.codec_pack(driver.SQLDECIMAL(None)) == h("0005 FFFF 0000")


@pytest.mark.parametrize(
    "value",
    [
        D("1E+126"),
        D("NaN"),
        D("sNaN"),
        D("-Infinity"),
        D("1" * 127),
        D("-" + "9" * 128),
        # 63 negative integer pairs led by 99 would make the NULL image 00 00.
        D("-995E+123"),
    ],
)
def test_values_the_exponent_byte_cannot_carry_are_refused(value: D) -> None:
    with pytest.raises(DataError) as exc:
        t.codec_to_packet(driver.SQLDECIMAL(value))
    expected = "ERR_NUMBER_WITH_INVALID_EXPONENT" if value.is_finite() else "ERR_NUMBER_NOT_FINITE"
    assert code_of(exc) == expected
    with pytest.raises(DataError):
        t.codec_pack(driver.SQLDECIMAL(value))
    with pytest.raises(DataError):
        written_frame(value)


def test_precision_word_limits() -> None:
    with pytest.raises(OverflowError, match="value too large to convert to uint16_t"):
        t.codec_to_packet(driver.SQLDECIMAL(D("1" * 256)))
    with pytest.raises(OverflowError, match="value too large to convert to uint16_t"):
        t.codec_to_packet(driver.SQLDECIMAL(D("1E-65536")))
    # A scale the scale byte cannot show is announced as 255; the digits all travel.
    packet, precision = t.codec_to_packet(driver.SQLDECIMAL(D("1E-300")))
    assert precision == 0x01FF
    assert packet == h("C0" + "00" * 149 + "01")


def test_text_that_is_no_number_raises_the_decimal_error() -> None:
    with pytest.raises(decimal.InvalidOperation):
        t.codec_to_packet(driver.SQLDECIMAL("twelve"))


# encoded length, fetched image, decoded value (as text, so the exponent counts)
DECODED = [
    (0x0502, "C201172D", "123.45"),
    (0x0502, "3D624C37", "-123.45"),
    (0x0501, "C201172D", "123.4"),
    (0x0503, "BF0A0000", "0.001"),
    (0x0203, "C0000A", "0.001"),
    (0x0502, "C1010000", "1.00"),
    (0x0100, "3E00", "-0"),
    (0x10FF, "C10132" + "00" * 7, "1.500000000000000"),
    (0x10FF, "C105" + "00" * 8, "5"),
    (0x10FF, "BF0A" + "00" * 8, "0.001000000000000"),
    (0x10FF, "CB01" + "00" * 8, "100000000000000000000"),
    (0x0804, "C71414010F", "20200115000000"),
    (0x2000, "FF" + "63" * 16, "9" * 32 + "0" * 94),
]


@pytest.mark.parametrize(("length", "image", "text"), DECODED)
def test_decoded_value_keeps_the_column_scale(length: int, image: str, text: str) -> None:
    value, used = t.codec_unpack(driver.SQLDECIMAL(), h(image) + b"\xee\xee", length)
    assert used == len(h(image))
    assert isinstance(value, D)
    assert str(value) == str(D(text))
    assert value.as_tuple() == D(text).as_tuple()


@pytest.mark.parametrize(
    ("length", "count"),
    [(0x0502, 4), (0x0500, 4), (0x0603, 5), (0x0602, 4), (0x10FF, 10), (0x0FFF, 9), (0x2000, 17)],
)
def test_fetched_byte_count_and_null_image(length: int, count: int) -> None:
    # Two leading zero bytes are NULL whatever follows; an odd count skips no pad byte.
    image = b"\x00\x00" + b"\x17" * (count - 2)
    assert t.codec_unpack(driver.SQLDECIMAL(), image + b"\xff" * 3, length) == (None, count)


@pytest.mark.parametrize(
    "image",
    [
        "C1 64 00 00",  # a digit above 99
        "3D 62 4C 65",  # a negative image whose digits the complement cannot take
    ],
)
def test_malformed_digits_are_a_malformed_reply(image: str) -> None:
    with pytest.raises(Error) as exc:
        t.codec_unpack(driver.SQLDECIMAL(), h(image), 0x0502)
    assert code_of(exc) == "ERR_INVALID_REPLY"


def test_malformed_images_are_refused_cleanly() -> None:
    # 100 in the last non-zero place of a negative image complements to 00.
    assert t.codec_unpack(driver.SQLDECIMAL(), h("3E 64"), 0x0200) == (D("-0"), 2)
    with pytest.raises(Error):
        t.codec_unpack(driver.SQLDECIMAL(), h("C1 01"), 0x0502)  # shorter than the column


@pytest.mark.parametrize(
    ("digits", "complement"),
    [("01172D", "624C37"), ("0100", "6300"), ("0000", "0000"), ("05", "5F"), ("", "")],
)
def test_dec_complement_is_its_own_inverse(digits: str, complement: str) -> None:
    assert t.dec_complement(h(digits)) == h(complement)
    assert t.dec_complement(h(complement)) == h(digits)


def test_dec_complement_refuses_digits_beyond_the_base() -> None:
    for bad in ("65", "6401"):
        with pytest.raises(ValueError, match=r"byte must be in range\(0, 256\)"):
            t.dec_complement(h(bad))


# encoded length, value, PUT image
PUT = [
    (0x0502, D("123.45"), "C201172D"),
    (0x0500, D("12345"), "C301172D"),
    (0x0502, D("1.5"), "C1013200"),
    (0x0502, None, "00000000"),
    (0x0603, D("-0.5"), "3F32000000"),
    (0x0502, D("100.0000"), "C2010000"),  # only zero digit pairs are left out
    # A floating decimal's large number: the exponent byte places the pairs left out.
    (0x10FF, D("1E+20"), "CB01" + "00" * 8),
    (0x10FF, D("-1.5E+30"), "2F6232" + "00" * 7),
    (0x04FF, 12350000000, "C6011732"),
]


@pytest.mark.parametrize(("length", "value", "image"), PUT)
def test_put_image_has_the_fetched_byte_count(length: int, value: object, image: str) -> None:
    out = t.codec_put_bytes(driver.SQLDECIMAL(value), length)
    assert out == h(image)
    # What the column reads back is the value itself.
    back, used = t.codec_unpack(driver.SQLDECIMAL(), out, length)
    assert used == len(out)
    assert back == value


# encoded length, value, PUT image: a value with more digits than the column keeps is
# rounded half away from zero, to the scale or (floating) to the precision's digits.
PUT_ROUNDED = [
    (0x0502, D("123.456"), D("123.46"), "C201172E"),
    (0x0502, D("0.125"), D("0.13"), "C00D0000"),
    (0x0502, D("-0.125"), D("-0.13"), "3F570000"),
    (0x0502, D("-0.004"), D("0.00"), "C0000000"),  # plain zero, not a negative one
    (0x0802, 1 / 3, D("0.33"), "C021000000"),
    (0x0A03, 0.1 + 0.2, D("0.300"), "C01E0000000000"),
    (0x0502, D("999.994"), D("999.99"), "C2096363"),
    (0x04FF, D("123456"), D("1.235E+5"), "C30C2300"),
    (0x04FF, D("0.00000123456"), D("0.000001235"), "BE011732"),  # zero pairs shed
    (0x04FF, 1.23456e10, D("1.235E+10"), "C6011732"),  # zero pairs left out
]


def packed_number(image: bytes) -> D:
    """The number a packed image carries, every digit pair read: 0.p1 p2 ... * 100**e, the
    pairs of a negative value held as their base-100 complement."""
    head, pairs = image[0], image[1:]
    negative = not head & 0x80
    exponent = ((head ^ 0x7F) if negative else head) & 0x7F
    magnitude = 0
    for pair in pairs:
        magnitude = magnitude * 100 + pair
    if negative and magnitude:
        magnitude = 100 ** len(pairs) - magnitude
    number = D(magnitude).scaleb(2 * (exponent - 64 - len(pairs)))
    return -number if negative else number


@pytest.mark.parametrize(("length", "value", "back", "image"), PUT_ROUNDED)
def test_put_image_rounds_to_the_column(length: int, value: object, back: D, image: str) -> None:
    assert put_image(value, length) == h(image)
    # As the server reads it: every digit pair the image carries.
    assert packed_number(h(image)) == back


@pytest.mark.parametrize("value", [D("12345678"), D("1000"), D("-99999.5"), D("999.995")])
def test_put_value_larger_than_its_image_is_refused_not_cut(value: D) -> None:
    with pytest.raises(DataError) as exc:
        t.codec_put_bytes(driver.SQLDECIMAL(value), 0x0502)
    assert code_of(exc) == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"
    assert "DECIMAL" in str(exc.value)


@pytest.mark.parametrize("value", [D("1E-300"), 1e-200, D("-1E-999999999")])
def test_put_number_below_a_floating_image_is_refused(value: object) -> None:
    with pytest.raises(DataError) as exc:
        put_image(value, 0x10FF)
    assert code_of(exc) == "ERR_DATA_TOO_LONG_FOR_DB_TYPE"


def test_round_trip_through_a_floating_column_is_exact() -> None:
    # DECIMAL(64) without scale: 34 bytes, up to 63 fraction digits.
    for text in ("1", "-1", "123456789012345678901234567890.12", "-0.000000000001", "5E+60"):
        value = D(text)
        packet, _ = t.codec_to_packet(driver.SQLDECIMAL(value))
        image = packet + b"\x00" * (34 - len(packet))
        assert t.codec_unpack(driver.SQLDECIMAL(), image, 0x40FF) == (value, 34)


# sign, digits before and after the point: coefficients of one to four words and beyond
# (77 digits no longer fit the object's own words), leading zeros, zero in both signs
DIRECT = [
    (False, "0", ""),
    (True, "0", "00"),
    (False, "", ""),
    (True, "12345", "67"),
    (False, "000120", "500"),
    (False, "9" * 19, ""),
    (False, "1" + "0" * 19, ""),
    (True, "9" * 30, "9" * 8),
    (False, "1", "0" * 56 + "1"),
    (False, "9" * 70, "9" * 6),
    (True, "1" + "0" * 70, "0" * 6),
]


@pytest.mark.skipif(sys.implementation.name != "cpython" or sys.maxsize <= 2**32,
                    reason="values are written into the object only by 64-bit CPython")
def test_decimals_are_written_directly_on_this_interpreter() -> None:
    assert t.decimal_direct_construction()


@pytest.mark.parametrize(("negative", "integer", "fraction"), DIRECT)
def test_decimal_made_from_digits_equals_the_one_made_from_text(
        negative: bool, integer: str, fraction: str) -> None:
    made = t.make_decimal(negative, integer, fraction)
    text = ("-" if negative else "") + (integer + fraction or "0") + f"E-{len(fraction)}"
    expected = D(text)
    assert type(made) is D
    assert made.as_tuple() == expected.as_tuple()
    assert str(made) == str(expected)
    assert hash(made) == hash(expected)
    assert made + 1 == expected + 1
    assert made.compare_total(expected) == 0
