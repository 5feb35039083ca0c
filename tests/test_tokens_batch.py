"""Batch tokens and return-type descriptors."""

from __future__ import annotations

import struct
from datetime import date
from typing import Any

import pytest
from sqliserver import tokens
from sqliserver.tokens import REPLY
from sqliserver.tokens_batch import COL_DESC, PUT, RET_TYPE
from sqliserver.wire import Reader
from tokens_support import packed, read_reply, recv_buffer, unpacked

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import DataError, NotSupportedError, OperationalError, ProgrammingError

# ---- SQ_NEWBATCH, SQ_NEWBATCH_DONE ----


@pytest.mark.parametrize(
    "fields",
    [{}, {"row_count": 3, "data_type": 2, "batch_type": 2}, {"row_count": 2**32 - 1}],
)
def test_newbatch_header(fields: dict[str, int]) -> None:
    token = driver.SQ_NEWBATCH("ignored")
    t.set_token_fields(token, **fields)
    data = packed(token)
    assert data == tokens.encode("SQ_NEWBATCH", fields)
    decoded = tokens.codec("SQ_NEWBATCH").decode(data)
    assert str(token) == (
        "SQ_NEWBATCH(149)\n        row count: {row_count}\n        data type: {data_type}"
        "\n        batch type: {batch_type}".format(**decoded)
    )
    assert packed(driver.SQ_NEWBATCH()) == bytes.fromhex("0095 00000000 0001 0001")


@pytest.mark.parametrize(
    ("counts", "rowcount"),
    [([], 0), ([3, 2**32 - 1], 2**32 + 2), ([1] * 1000, 1000)],
)
def test_newbatch_done_sums_the_row_counts(counts: list[int], rowcount: int) -> None:
    reply = tokens.encode("SQ_NEWBATCH_DONE", {"counts": counts}, REPLY) + b"\x00\x0c"
    for cut in (1, 3, 5, len(reply) // 2, len(reply) - 1):
        done, _eot = read_reply(reply, cut)
        fields = t.token_fields(done)
        assert (fields["batch_count"], fields["rowcount"]) == (len(counts), rowcount)
        assert str(done) == (
            f"SQ_NEWBATCH_DONE(150)\n        batch count: {len(counts)}\n"
            f"        rowcount: {rowcount}"
        )


def test_newbatch_done_refuses_a_batch_count_no_reply_can_hold() -> None:
    body = struct.pack(">I", 0xFFFFFFFF) + bytes(8)
    with pytest.raises(OperationalError, match="malformed reply"):
        unpacked(driver.SQ_NEWBATCH_DONE, body)


def test_newbatch_done_cut_short_keeps_the_counts_read() -> None:
    token = driver.SQ_NEWBATCH_DONE()
    with pytest.raises(OperationalError):
        t.unpack_token(token, recv_buffer(bytes.fromhex("00000002 00000005")))
    assert t.token_fields(token)["rowcount"] == 5


# ---- ColDesc, SQ_RET_TYPE ----


@pytest.mark.parametrize(
    ("coltype", "extended_id", "wire_type"),
    [
        (40, 1, 43), (40, 25, 43), (40, 29, 43), (40, 35, 44), (40, 7, 40),
        (41, 5, 45), (41, 10, 44), (41, 0, 44),
        (2, 0, 2), (43, 1, 43), (45, 5, 45),
    ],
)  # fmt: skip
def test_col_desc_rewrites_udt_types(coltype: int, extended_id: int, wire_type: int) -> None:
    desc = driver.ColDesc(coltype, extended_id, b"own", b"udtname", 10)
    assert t.col_desc_fields(desc)["type"] == coltype
    buf = driver.SendBuffer()
    t.pack_col_desc(desc, buf)
    assert t.col_desc_fields(desc)["type"] == wire_type
    expected: dict[str, Any] = {"type": wire_type, "coltype": coltype, "length": 10}
    expected.update(owner_name=b"own", extend_type_name=b"udtname")
    out = bytearray()
    COL_DESC.write(out, expected)
    assert t.buffer_data(buf) == out


def test_col_desc_documented_layouts() -> None:
    buf = driver.SendBuffer()
    t.pack_col_desc(driver.ColDesc(40, 1, b"", b"", 10), buf)
    assert t.buffer_data(buf) == bytes.fromhex("002b 0000 0000 0000000a")
    buf = driver.SendBuffer()
    # Names of a non-UDT column are not written, so None is harmless there.
    t.pack_col_desc(driver.ColDesc(2, 0, None, None, 4), buf)
    assert t.buffer_data(buf) == bytes.fromhex("0002 00000004")
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        t.pack_col_desc(driver.ColDesc(41, 5, None, b"boolean", 1), driver.SendBuffer())


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ((65536, 0, b"", b"", 0), OverflowError, "value too large to convert to uint16_t"),
        ((0, 65536, b"", b"", 0), OverflowError, "value too large to convert to uint16_t"),
        ((0, 0, b"", b"", -1), OverflowError, "can't convert negative value to uint32_t"),
        ((0, 0, b"", b"", 2**32), OverflowError, "value too large to convert to uint32_t"),
        ((0, 0, "o", b"", 0), TypeError, "Argument 'owner_name' has incorrect type"),
        ((0, 0, b"", 1, 0), TypeError, "Argument 'extend_type_name' has incorrect type"),
        ((0, 0, b"", b""), TypeError, None),
        # The integers are checked before the names.
        ((-1, 0, "o", b"", 0), OverflowError, "negative value to uint16_t"),
    ],
)
def test_col_desc_constructor_checks(args: tuple[Any, ...], error: type, text: str | None) -> None:
    with pytest.raises(error, match=text):
        driver.ColDesc(*args)


def test_ret_type_packs_its_descriptors_as_the_server_reads_them() -> None:
    cols = [
        driver.ColDesc(40, 25, b"sysowner", b"json", 4096),
        driver.ColDesc(2, 0, None, None, 4),
        driver.ColDesc(coltype=41, extended_id=5, owner_name=b"o", extend_type_name=b"b", length=1),
    ]
    token = driver.SQ_RET_TYPE(cols)
    t.set_token_fields(token, direction=0)
    data = packed(token)
    decoded = RET_TYPE.decode_body(Reader(data[2:]), coltypes=[40, 2, 41])
    assert decoded == {
        "direction": 0,
        "count": 3,
        "cols_desc": [
            {"type": 43, "owner_name": b"sysowner", "extend_type_name": b"json", "length": 4096},
            {"type": 2, "length": 4},
            {"type": 45, "owner_name": b"o", "extend_type_name": b"b", "length": 1},
        ],
    }
    assert str(token).split("\n")[:3] == [
        "SQ_RET_TYPE(100)",
        "        direction: 0",
        "        count: 3",
    ]
    assert "\n            type: 43\n            owner_name: b'sysowner'\n" in str(token)
    assert str(token).endswith(
        "\n            type: 45\n            owner_name: b'o'\n"
        "            extend_type_name: b'b'\n            length: 1"
    )


def test_ret_type_empty_and_wrong_elements() -> None:
    token = driver.SQ_RET_TYPE([])
    assert packed(token) == bytes.fromhex("0064 0001 0000")
    assert str(token) == "SQ_RET_TYPE(100)\n        direction: 1\n        count: 0"
    for cols in (None, [driver.ColDesc(2, 0, None, None, 4), None]):
        with pytest.raises(TypeError, match="Cannot convert NoneType to nivradb.driver.ColDesc"):
            packed(driver.SQ_RET_TYPE(cols))
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        driver.SQ_RET_TYPE(())


# ---- SQ_PUT framing that needs no parameter description ----


def test_put_without_rows_writes_nothing() -> None:
    token = driver.SQ_PUT(None)
    assert packed(token) == b""
    rule = "=" * 56
    assert str(token) == (
        "SQ_PUT(17)\n        tuplesize: 0\n        count: 0\n"
        f"        data[only show first row]:\n{rule}\n\n{rule}"
    )


def test_put_refuses_more_rows_than_its_count_can_say() -> None:
    token = driver.SQ_PUT([])
    t.set_token_fields(token, rows=[[1]] * 65536)
    buf = driver.SendBuffer()
    with pytest.raises(ProgrammingError, match="65536 rows exceeds the 65535"):
        t.pack_token(token, buf)
    assert t.buffer_data(buf) == b""


def test_put_needs_parameter_descriptions_for_its_rows() -> None:
    token = driver.SQ_PUT(None)
    t.set_token_fields(token, rows=[[1]])
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        packed(token)
    with pytest.raises(TypeError, match="incorrect type \\(expected list, got tuple\\)"):
        driver.SQ_PUT(())


# ---- SQ_PUT rows ----


def input_field(
    data_type: int, length: int = 0, extended_id: int = 0, extended_name: bytes = b""
) -> Any:
    field = driver.InputField()
    t.set_wire_fields(
        field,
        data_type=data_type,
        length=length,
        extended_id=extended_id,
        extended_name=extended_name,
    )
    return field


def put(fields: list[Any], rows: list[Any], fixed_size: bool = True, newbatch: bool = False) -> Any:
    token = driver.SQ_PUT(fields)
    t.set_token_fields(token, rows=rows, fixed_size=fixed_size, support_newbatch=newbatch)
    return token


INT, CHAR, VARCHAR, LVARCHAR = 2, 0, 13, 43


def int_image(v: int) -> bytes:
    return struct.pack(">i", v)


@pytest.mark.parametrize(
    ("token", "images", "fixed", "newbatch"),
    [
        # Fixed size: one header, each 4-byte image as it is.
        (put([input_field(INT, 4)], [[1], [2], [3]]), [int_image(v) for v in (1, 2, 3)], 1, 0),
        # Fixed size, odd images: each image takes its own pad byte.
        (put([input_field(CHAR, 5)], [["ab"], ["cde"]]), [b"ab   ", b"cde  "], 1, 0),
        # Several values per row, in parameter order.
        (
            put([input_field(INT, 4), input_field(CHAR, 3)], [(7, "x"), (8, "yz")]),
            [int_image(7) + b"x  ", int_image(8) + b"yz "],
            1,
            0,
        ),
        # New-style batch of variable rows: a header per row.
        (put([input_field(VARCHAR)], [["a"], ["ab"]], False, True), [b"\0\1a", b"\0\2ab"], 0, 1),
        # A row may be any iterable.
        (put([input_field(INT, 4)], [iter([5])], False, True), [int_image(5)], 0, 1),
    ],
)
def test_put_rows_as_the_server_reads_them(
    token: Any, images: list[bytes], fixed: int, newbatch: int
) -> None:
    data = packed(token)
    flags = {"fixed_size": bool(fixed), "support_newbatch": bool(newbatch)}
    assert data == tokens.encode("SQ_PUT", {"rows": images, **flags})
    fields = t.token_fields(token)
    assert (fields["tuplesize"], fields["count"]) == (len(images[0]), len(images))
    assert fields["row_data"] == images[0] + b"\0" * (len(images[0]) % 2)
    decoded = PUT.decode_body(Reader(data[2:]), fixed_size=bool(fixed), row_count=len(images))
    assert decoded["rows"] == images


def test_documented_put_layouts() -> None:
    token = put([input_field(INT, 4)], [[1], [2], [3]])
    assert packed(token) == bytes.fromhex("0011 00000004 0003 00000001 00000002 00000003")
    rule = "=" * 56
    assert str(token) == (
        "SQ_PUT(17)\n        tuplesize: 4\n        count: 3\n        data[only show first row]:\n"
        f"{rule}\n000000: {'00 00 00 01':<48}\n{rule}"
    )
    token = put([input_field(VARCHAR)], [["a"], ["ab"]], False, True)
    assert packed(token) == bytes.fromhex("0011 00000003 0001 000161 00 00000004 0001 00026162")


@pytest.mark.parametrize("n_rows", [2, 65536])
def test_put_without_either_flag_sends_the_first_row_only(n_rows: int) -> None:
    # Only the row that goes out counts against the 16-bit row count.
    token = put([input_field(INT, 4)], [[1], *[[2]] * (n_rows - 1)], fixed_size=False)
    assert packed(token) == bytes.fromhex("0011 00000004 0001 00000001")
    fields = t.token_fields(token)
    assert fields["rows"] == [[1]] and fields["count"] == 1


@pytest.mark.parametrize(
    ("field", "value", "image"),
    [
        # A variable-length UDT travels as LVARCHAR whatever its extended id.
        (input_field(40, 0, 35), "abc", bytes.fromhex("00 00000003 616263")),
        (input_field(40, 0, 1), None, bytes.fromhex("01 00000000")),
        (input_field(INT, 4), None, bytes.fromhex("80000000")),
        (input_field(INT, 4), -2, struct.pack(">i", -2)),
        (input_field(1, 2), -300, struct.pack(">h", -300)),
        (input_field(52, 8), -(2**40), struct.pack(">q", -(2**40))),
        (input_field(52, 8), None, struct.pack(">q", -(2**63))),
        (input_field(7, 4), date(2000, 1, 1), struct.pack(">i", 36525)),
        (input_field(7, 4), None, struct.pack(">i", -(2**31))),
        (input_field(3, 8), -2.5, struct.pack(">d", -2.5)),
        (input_field(3, 8), None, b"\xff" * 8),
        # Text in UTF-8 with its 16-bit length, characters of one to four bytes.
        (input_field(VARCHAR, 32), "aé€\U0001F600", b"\x00\x0a" + "aé€\U0001F600".encode()),
        (input_field(VARCHAR, 32), None, b"\x00\x01\x00"),
        # CHAR fills the column with blanks; blanks beyond it go.
        (input_field(CHAR, 4), "é", "é  ".encode()),
        (input_field(CHAR, 2), "ab   ", b"ab"),
    ],
)
def test_put_forms_by_parameter_type(field: Any, value: Any, image: bytes) -> None:
    token = put([field], [[value]], False, True)
    assert packed(token) == tokens.encode(
        "SQ_PUT", {"rows": [image], "fixed_size": False, "support_newbatch": True}
    )


@pytest.mark.parametrize(
    ("fields", "row", "error", "text"),
    [
        # A fixed UDT the driver has no PUT form for, and a type code it has no codec for,
        # in a later parameter.
        (
            [input_field(INT, 4), input_field(41, 0, 10)],
            [1, b"blob"],
            NotSupportedError,
            r"^data type 41 is not supported \(parameter 2, row 0, described as ",
        ),
        *[
            (
                [input_field(INT, 4), input_field(code)],
                [1, 2],
                NotSupportedError,
                rf"^data type {code} is not supported \(parameter 2, row 0, described as ",
            )
            for code in (19, 38, 42, 46, 47, 99, 200, 255)
        ],
        ([input_field(INT, 4)], [1, 2], IndexError, None),
        # An integer beyond the column's range (the smallest value is the NULL image).
        *[
            (
                [input_field(INT, 4)],
                [value],
                DataError,
                r"^value is out of the range of database type INTEGER \(parameter 1, row 0,",
            )
            for value in (2**31, -(2**31), 2**70)
        ],
        ([None], [1], TypeError, "Cannot convert NoneType to nivradb.driver.InputField"),
        # A value the column's form cannot take is a DB-API error naming where it is.
        (
            [input_field(INT, 4)],
            ["x"],
            NotSupportedError,
            r"^Python type str .* \(parameter 1, row 0, described as INTEGER\)$",
        ),
        # A CHAR length no CHAR value has: refused before a row is padded to it.
        ([input_field(CHAR, 65536)], ["a"], OperationalError, "length of 65536 bytes"),
        ([input_field(CHAR, 2**32 - 1)], [None], OperationalError, "length of 4294967295"),
        # A UDT name that is not UTF-8 (a server in another locale) is named all the same,
        # shown as the server's text is.
        (
            [input_field(40, 0, 1, b"caf\xe9")],
            [object()],
            NotSupportedError,
            r"\(parameter 1, row 0, described as 'caf\\xe9'\)$",
        ),
    ],
)
def test_put_failures_leave_no_row_bytes(
    fields: list[Any], row: list[Any], error: type, text: str | None
) -> None:
    buf = driver.SendBuffer()
    with pytest.raises(error, match=text):
        t.pack_token(put(fields, [[0] * len(row), row] if error is IndexError else [row]), buf)
    assert t.buffer_data(buf) == b"\x00\x11"


def test_fixed_size_put_refuses_rows_of_different_sizes() -> None:
    # An LVARCHAR image grows with its value; under one fixed-size header the server would
    # split the rows at the wrong places.
    token = put([input_field(LVARCHAR)], [["a"], ["ab"]])
    buf = driver.SendBuffer()
    with pytest.raises(DataError, match="batch row 1 is 7 bytes.* must be 6 bytes"):
        t.pack_token(token, buf)
    assert t.buffer_data(buf) == b"\x00\x11"


def test_put_encodes_its_rows_anew_at_each_pack() -> None:
    rows = [[1]]
    token = put([input_field(INT, 4)], rows)
    assert packed(token) == bytes.fromhex("0011 00000004 0001 00000001")
    rows[0][0] = 2
    assert packed(token) == bytes.fromhex("0011 00000004 0001 00000002")


# ---- SQ_PUTERR ----


@pytest.mark.parametrize(
    "fields",
    [
        {"rows_inserted": 3, "code": -100, "isam_code": -111, "offset": 7, "error_info": b"t1"},
        {"rows_inserted": -1, "code": -239, "isam_code": 0, "offset": 0, "error_info": b""},
        {
            "rows_inserted": 0,
            "code": -937,
            "isam_code": 0,
            "offset": 0,
            "error_info": b"udr",
            "sql_state": b"U0001",
            "mi_error_msg": b"routine failed",
        },
    ],
)
def test_puterr_reads_rows_then_the_error_body(fields: dict[str, Any]) -> None:
    reply = tokens.encode("SQ_PUTERR", fields, REPLY) + b"\x00\x0c"
    for cut in (1, 2, 6, 9, len(reply) - 3):
        err, _eot = read_reply(reply, cut)
        got = t.token_fields(err)
        assert {k: got[k] for k in fields} == fields
        if fields["code"] not in (0, -937):
            assert got["sql_state"] is None and got["mi_error_msg"] is None
    assert isinstance(err, driver.SQ_ERR)
    assert str(err) == (
        f"SQ_PUTERR(18)\n        rows inserted: {fields['rows_inserted']}\n"
        f"        code: {fields['code']}\n        isam code: {fields['isam_code']}\n"
        f"        offset: {fields['offset']}\n        error info: {fields['error_info']!r}\n"
        f"        sql state: {fields.get('sql_state')!r}\n"
        f"        mi error msg: {fields.get('mi_error_msg')!r}"
    )


def test_puterr_packs_its_code_alone_and_ignores_arguments() -> None:
    assert packed(driver.SQ_PUTERR(1, x=2)) == b"\x00\x12"
