"""Statement and cursor request tokens: wire forms, constructor checks and trace texts."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from sqliserver import tokens
from tokens_support import packed

from nivradb import _testing as t
from nivradb import driver

U64_MAX = 2**64 - 1

# (make the token, codec name, fields of the expected wire form)
CASES: list[tuple[Callable[[], Any], str, dict[str, Any]]] = [
    (lambda: driver.SQ_COMMAND(b"info"), "SQ_COMMAND", {"command": b"info"}),
    (lambda: driver.SQ_COMMAND(b""), "SQ_COMMAND", {"command": b""}),
    (lambda: driver.SQ_PREPARE(b"select 1"), "SQ_PREPARE", {"statement": b"select 1"}),
    (lambda: driver.SQ_PREPARE(statement=b"odd"), "SQ_PREPARE", {"statement": b"odd"}),
    (lambda: driver.SQ_CURNAME(b"c_001"), "SQ_CURNAME", {"name": b"c_001"}),
    (lambda: driver.SQ_ID(0), "SQ_ID", {"stmt_id": 0}),
    (lambda: driver.SQ_ID(stmt_id=65535), "SQ_ID", {"stmt_id": 65535}),
    (
        lambda: driver.SQ_NFETCH(4096, 1),
        "SQ_NFETCH",
        {"tuple_buffer_size": 4096, "fetch_array_size": 1},
    ),
    (
        lambda: driver.SQ_SFETCH(2**32 - 1, 6, 17),
        "SQ_SFETCH",
        {"tuple_buffer_size": 2**32 - 1, "scrolltype": 6, "offset": 17},
    ),
    (lambda: driver.SQ_CURID(U64_MAX), "SQ_CURID", {"cur_id": U64_MAX}),
    (lambda: driver.SQ_CURID(cur_id=258), "SQ_CURID", {"cur_id": 258}),
    *[
        (getattr(driver, name), name, {})
        for name in (
            "SQ_OPEN",
            "SQ_EXECUTE",
            "SQ_CLOSE",
            "SQ_RELEASE",
            "SQ_EXSELECT",
            "SQ_NDESCRIBE",
            "SQ_SCROLL",
            "SQ_WANTDONE",
            "SQ_CIDESCRIBE",
        )
    ],  # fmt: skip
]


@pytest.mark.parametrize(("make", "name", "fields"), CASES)
def test_request_tokens_pack_as_the_server_reads_them(
    make: Callable[[], Any], name: str, fields: dict[str, Any]
) -> None:
    token = make()
    data = packed(token)
    assert data == tokens.encode(name, fields)
    decoded = tokens.codec(name).decode(data)
    assert {k: v for k, v in t.token_fields(token).items() if k in decoded} == decoded


def test_prepare_sends_its_input_count_and_pads_an_odd_statement() -> None:
    token = driver.SQ_PREPARE(b"1234567")
    t.set_token_fields(token, inputs_count=3)
    assert packed(token) == bytes.fromhex("0002 0003 00000007") + b"1234567\x00"
    token = driver.SQ_PREPARE(b"12345678")
    assert packed(token) == bytes.fromhex("0002 0000 00000008") + b"12345678"


@pytest.mark.parametrize(
    ("token", "wire"),
    [
        (driver.SQ_SFETCH(4096, 6, 1), "0017 0006 00000001 00001000"),
        (driver.SQ_NFETCH(4096, 1), "0009 00001000 0001"),
        (driver.SQ_CURNAME(b"abcde"), "0003 0005 6162636465 00"),
        (driver.SQ_COMMAND(b""), "0001 0000 00000000"),
        (driver.SQ_CURID(U64_MAX), "008f ffffffffffffffff"),
        (driver.SQ_ID(65535), "0004 ffff"),
        (driver.SQ_SCROLL(), "0018"),
    ],
)
def test_documented_byte_layouts(token: Any, wire: str) -> None:
    assert packed(token) == bytes.fromhex(wire)


@pytest.mark.parametrize(
    ("make", "error", "text"),
    [
        (lambda: driver.SQ_ID(65536), OverflowError, "value too large to convert to uint16_t"),
        (lambda: driver.SQ_ID(-1), OverflowError, "can't convert negative value to uint16_t"),
        (lambda: driver.SQ_ID("1"), TypeError, None),
        (lambda: driver.SQ_ID(), TypeError, None),
        (lambda: driver.SQ_NFETCH(2**32, 1), OverflowError, "too large to convert to uint32_t"),
        (lambda: driver.SQ_NFETCH(1, -1), OverflowError, "negative value to uint16_t"),
        (lambda: driver.SQ_NFETCH(1), TypeError, None),
        (lambda: driver.SQ_SFETCH(1, 6, -1), OverflowError, "negative value to uint32_t"),
        (lambda: driver.SQ_CURID(-1), OverflowError, "can't convert negative value to uint64_t"),
        (lambda: driver.SQ_CURID(2**64), OverflowError, None),
        (lambda: driver.SQ_PREPARE("text"), TypeError, "Argument 'statement' has incorrect"),
        (lambda: driver.SQ_CURNAME(bytearray(b"c")), TypeError, "Argument 'name'"),
        (lambda: driver.SQ_COMMAND(1), TypeError, "Argument 'command'"),
        (lambda: driver.SQ_RELEASE(1), TypeError, None),
    ],
)
def test_constructor_rejects_bad_arguments(
    make: Callable[[], Any], error: type, text: str | None
) -> None:
    with pytest.raises(error, match=text):
        make()


def test_code_only_tokens_ignore_constructor_arguments() -> None:
    assert packed(driver.SQ_OPEN(1, 2, x=3)) == b"\x00\x06"
    assert packed(driver.SQ_CIDESCRIBE("any")) == b"\x00\x7c"


@pytest.mark.parametrize("make", [lambda: driver.SQ_PREPARE(None), lambda: driver.SQ_CURNAME(None)])
def test_a_missing_byte_string_fails_when_packed(make: Callable[[], Any]) -> None:
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        packed(make())


def test_trace_texts() -> None:
    prepare = driver.SQ_PREPARE("sélect ?".encode("latin-1"))
    t.set_token_fields(prepare, inputs_count=1, encoding="latin-1")
    assert str(prepare) == "SQ_PREPARE(2)\n        inputs_count: 1\n        command: 'sélect ?'"
    assert str(driver.SQ_ID(5)) == "SQ_ID(4)\n        id: 5"
    assert str(driver.SQ_CURNAME(b"c1")) == "SQ_CURNAME(3)\n        name: b'c1'"
    assert str(driver.SQ_NFETCH(4096, 2)) == (
        "SQ_NFETCH(9)\n        tuple buffer size: 4096\n        fetch array size: 2"
    )
    assert str(driver.SQ_SFETCH(4096, 6, 3)) == (
        "SQ_SFETCH(23)\n        tuple buffer size: 4096\n        scrolltype: 6\n        offset: 3"
    )
    assert str(driver.SQ_CURID(U64_MAX)) == f"SQ_CURID(143)\n        cur_id: {U64_MAX}"
    assert str(driver.SQ_COMMAND(b"x")) == "SQ_COMMAND(1)"
    assert str(driver.SQ_RELEASE()) == "SQ_RELEASE(11)"


def test_prepare_text_fails_on_a_statement_its_encoding_cannot_decode() -> None:
    token = driver.SQ_PREPARE(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        str(token)
    assert packed(token) == bytes.fromhex("0002 0000 00000001 ff00")


def test_a_packed_request_decodes_token_by_token() -> None:
    buf = driver.SendBuffer()
    prepare = driver.SQ_PREPARE(b"select * from t where a = ?")
    t.set_token_fields(prepare, inputs_count=1)
    for token in (prepare, driver.SQ_NDESCRIBE(), driver.SQ_WANTDONE(), driver.SQ_EOT()):
        t.pack_token(token, buf)
    decoded = tokens.decode_tokens(t.buffer_data(buf), tokens.REQUEST)
    assert decoded == [
        ("SQ_PREPARE", {"inputs_count": 1, "statement": b"select * from t where a = ?"}),
        ("SQ_NDESCRIBE", {}),
        ("SQ_WANTDONE", {}),
        ("SQ_EOT", {}),
    ]
