"""Connection and transaction tokens: wire forms both ways, split replies, trace texts."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from sqliserver import tokens
from sqliserver.tokens import REPLY
from tokens_support import packed, read_reply, unpacked

from nivradb import _testing as t
from nivradb import driver

FEATURES = bytes.fromhex("7f ff 3c 01 00 80 00 00 05")

CASES: list[tuple[Callable[[], Any], str, dict[str, Any]]] = [
    (driver.SQ_EOT, "SQ_EOT", {}),
    (driver.SQ_EXIT, "SQ_EXIT", {}),
    (driver.SQ_COMMIT, "SQ_COMMIT", {}),
    (driver.SQ_BEGIN, "SQ_BEGIN", {}),
    (driver.SQ_TXSTATE, "SQ_TXSTATE", {}),
    (driver.SQ_ROLLBACK, "SQ_ROLLBACK", {"reserved": 0}),
    (lambda: driver.SQ_DBOPEN(b"abc"), "SQ_DBOPEN", {"dbname": b"abc"}),
    (lambda: driver.SQ_DBOPEN(dbname=b"abcd"), "SQ_DBOPEN", {"dbname": b"abcd"}),
    (driver.SQ_INFO, "SQ_INFO", {}),
    (lambda: driver.SQ_PROTOCOLS(FEATURES), "SQ_PROTOCOLS", {"protocols": FEATURES}),
]


@pytest.mark.parametrize(("make", "name", "fields"), CASES)
def test_session_tokens_pack_as_the_server_reads_them(
    make: Callable[[], Any], name: str, fields: dict[str, Any]
) -> None:
    data = packed(make())
    assert data == tokens.encode(name, fields)
    assert tokens.codec(name).decode(data).items() >= fields.items()


def test_documented_byte_layouts() -> None:
    info = packed(driver.SQ_INFO())
    assert len(info) == 46
    assert info == (
        bytes.fromhex("0051 0006 0026 000c 0004 0006")
        + b"DBTEMP\x00\x04/tmp\x00\x0bSUBQCACHESZ\x00\x00\x0210"
        + bytes(4)
    )
    assert packed(driver.SQ_ROLLBACK()) == bytes.fromhex("0014 0000")
    assert packed(driver.SQ_DBOPEN(b"abc")) == bytes.fromhex("0024 0003 616263 00 0000")
    assert packed(driver.SQ_DBOPEN(b"abcd")) == bytes.fromhex("0024 0004 61626364 0000")
    assert packed(driver.SQ_PROTOCOLS(FEATURES)) == bytes.fromhex("007e 0009") + FEATURES + b"\0"
    assert [packed(cls()) for cls in (driver.SQ_EXIT, driver.SQ_EOT, driver.SQ_BEGIN)] == [
        b"\x00\x38",
        b"\x00\x0c",
        b"\x00\x23",
    ]


@pytest.mark.parametrize(("wire", "state"), [(1, 1), (0, 0), (0xFFFF, -1), (0x8000, -32768)])
def test_txstate_reply_is_a_signed_state(wire: int, state: int) -> None:
    body = tokens.encode("SQ_TXSTATE", {"tx_state": wire}, REPLY)[2:]
    token = unpacked(driver.SQ_TXSTATE, body)
    assert t.token_fields(token)["tx_state"] == state
    assert t.token_fields(unpacked(driver.SQ_TXSTATE, body, 1))["tx_state"] == state
    expected = "SQ_TXSTATE(84)" + ("" if state == -1 else f"\n        tx_state: {state}")
    assert str(token) == expected


@pytest.mark.parametrize("features", [FEATURES, b"", b"\x01\x02"])
def test_protocols_reply_reads_the_servers_feature_bytes(features: bytes) -> None:
    reply = tokens.encode_all([("SQ_PROTOCOLS", {"protocols": features}), ("SQ_EOT", {})], REPLY)
    for cut in range(1, len(reply)):
        proto, eot = read_reply(reply, cut)
        assert t.token_fields(proto)["protocols"] == features
        assert proto.msg_length == len(features)
        assert str(eot) == "SQ_EOT(12)"


def test_a_reply_cut_short_inside_a_body_fails_cleanly() -> None:
    from nivradb.exceptions import OperationalError

    with pytest.raises(OperationalError):
        read_reply(bytes.fromhex("007e 0009 7fff"))


def test_protocols_text_shows_size_and_dump() -> None:
    token = driver.SQ_PROTOCOLS(FEATURES)
    assert token.msg_length == 9
    rule = "=" * 56
    line = "000000: " + "7f ff 3c 01 00 80 00 00 05".ljust(48)
    head = "SQ_PROTOCOLS(126)\n        size: 9\n        data: \n"
    assert str(token) == f"{head}{rule}\n{line}\n{rule}"


def test_protocols_without_bytes() -> None:
    token = driver.SQ_PROTOCOLS()
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        token.msg_length  # noqa: B018
    with pytest.raises(TypeError, match="has no len"):
        str(token)
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        packed(token)


@pytest.mark.parametrize(
    "make",
    [
        lambda: driver.SQ_DBOPEN(),
        lambda: driver.SQ_DBOPEN("db"),
        lambda: driver.SQ_PROTOCOLS(b"", b""),
        lambda: driver.SQ_PROTOCOLS(bytearray(2)),
    ],
)
def test_constructor_rejects_bad_arguments(make: Callable[[], Any]) -> None:
    with pytest.raises(TypeError):
        make()


def test_code_only_texts_and_ignored_arguments() -> None:
    assert str(driver.SQ_COMMIT(1)) == "SQ_COMMIT(19)"
    assert str(driver.SQ_ROLLBACK(x=1)) == "SQ_ROLLBACK(20)"
    assert str(driver.SQ_INFO()) == "SQ_INFO(81)"
    assert str(driver.SQ_DBOPEN(b"db")) == "SQ_DBOPEN(36)"
    assert str(driver.SQ_TXSTATE()) == "SQ_TXSTATE(84)"
