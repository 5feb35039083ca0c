"""The token base: message-code table, readying order, reply token lookup, base forms."""

from __future__ import annotations

import struct

import pytest
from class_order import TOKENS
from tokens_support import packed, read_reply, recv_buffer

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import InternalError, OperationalError

MESSAGE_TYPES = {
    1: "SQ_COMMAND", 2: "SQ_PREPARE", 3: "SQ_CURNAME", 4: "SQ_ID", 5: "SQ_BIND",
    6: "SQ_OPEN", 7: "SQ_EXECUTE", 8: "SQ_DESCRIBE", 9: "SQ_NFETCH", 10: "SQ_CLOSE",
    11: "SQ_RELEASE", 12: "SQ_EOT", 13: "SQ_ERR", 14: "SQ_TUPLE", 15: "SQ_DONE",
    17: "SQ_PUT", 18: "SQ_PUTERR", 19: "SQ_COMMIT", 20: "SQ_ROLLBACK", 22: "SQ_NDESCRIBE",
    25: "SQ_TUPID", 35: "SQ_BEGIN", 36: "SQ_DBOPEN", 38: "SQ_FETCHBLOB", 39: "SQ_BLOB",
    41: "SQ_BBIND", 49: "SQ_WANTDONE", 55: "SQ_COST", 56: "SQ_EXIT", 81: "SQ_INFO",
    84: "SQ_TXSTATE", 94: "SQ_INSERTDONE", 97: "SQ_LODATA", 98: "SQ_FILE", 99: "SQ_XACTSTAT",
    100: "SQ_RET_TYPE", 101: "SQ_GETROUTINE", 102: "SQ_EXFPROUTINE", 103: "SQ_FPROUTINE",
    106: "SQ_FILE_READ", 124: "SQ_CIDESCRIBE", 125: "SQ_IDESCRIBE", 126: "SQ_PROTOCOLS",
    143: "SQ_CURID", 149: "SQ_NEWBATCH", 150: "SQ_NEWBATCH_DONE",
}  # fmt: skip

TOKEN_ORDER = TOKENS

# Request tokens whose constructors need arguments cannot be made from a reply.
NEEDS_ARGUMENTS = {1, 2, 3, 4, 5, 9, 17, 36, 41, 100, 143}


def test_the_table_maps_each_reply_code_to_its_class() -> None:
    table = t.message_type_mapping()
    assert {code: cls.__name__ for code, cls in table.items()} == MESSAGE_TYPES
    assert len(table) == 46
    for code, cls in table.items():
        if code not in NEEDS_ARGUMENTS:
            assert t.token_fields(cls())["msg_type"] == code


def test_token_classes_are_readied_in_their_fixed_order() -> None:
    published = [name for name in vars(driver) if name in TOKEN_ORDER]
    assert published == TOKEN_ORDER
    assert list(vars(driver)).index("Sqli") < list(vars(driver)).index("SQ_BIND")
    for name in published:
        cls = getattr(driver, name)
        assert cls.__module__ == "nivradb.driver"
        base = "SQ_ERR" if name == "SQ_PUTERR" else "Sqli"
        assert cls.__base__.__name__ == base


@pytest.mark.parametrize("code", [0, 16, 23, 24, 21, 151, 0xFFFF])
def test_a_code_missing_from_the_table_is_an_unknown_message_type(code: int) -> None:
    buf = recv_buffer(struct.pack(">HH", code, 12))
    with pytest.raises(InternalError, match=f"unknown message type {code}\\b"):
        t.read_token(buf)


def test_a_request_code_whose_token_needs_arguments_is_a_malformed_reply() -> None:
    with pytest.raises(OperationalError) as info:
        read_reply(struct.pack(">H", 2) + b"\x00" * 8)
    assert info.value.code == "ERR_INVALID_REPLY"


def test_a_reply_ends_with_its_closing_token_and_leaves_what_follows() -> None:
    assert [str(tok) for tok in read_reply(b"\x00\x0c\x00\x13")] == ["SQ_EOT(12)"]
    tokens = read_reply(b"\x00\x54\x00\x01\x00\x38\x00\x0c")
    assert [type(tok).__name__ for tok in tokens] == ["SQ_TXSTATE", "SQ_EXIT"]
    buf = recv_buffer(b"\x00\x54\x00\x01\x00\x38\x00\x0c")
    assert [str(t.read_token(buf)) for _ in range(2)][1] == "SQ_EXIT(56)"
    _capacity, length, pos = t.buffer_state(buf)
    assert length - pos == 2  # the bytes behind SQ_EXIT stay in the buffer


def test_base_token_packs_its_code_and_shows_class_and_code() -> None:
    token = driver.Sqli(1, 2, key="ignored")
    assert packed(token) == b"\x00\x00"
    assert str(token) == "Sqli(0)"
    assert packed(driver.SQ_COMMIT()) == b"\x00\x13"


def test_packing_appends_to_what_the_buffer_holds() -> None:
    buf = driver.SendBuffer()
    for token in (driver.SQ_ID(7), driver.SQ_EXECUTE(), driver.SQ_EOT()):
        t.pack_token(token, buf)
    assert t.buffer_data(buf) == bytes.fromhex("0004 0007 0007 000c")


def test_a_token_without_a_buffer_raises_instead_of_crashing() -> None:
    with pytest.raises(TypeError):
        t.unpack_token(driver.SQ_TXSTATE(), None)


OUTPAR, NEWBATCH = 0x04, 0x01

FEATURE_READS = [
    # a connection's agreed bytes, the feature's bit, agreed
    (bytes(8) + b"\x04", OUTPAR, True),
    (bytes(8) + b"\xfb", OUTPAR, False),
    (bytes(8) + b"\x05", NEWBATCH, True),
    (bytearray(bytes(8) + b"\x04"), NEWBATCH, False),
    (bytes(8), OUTPAR, False),  # too short: counts as zero bits
    (b"", NEWBATCH, False),
    (None, OUTPAR, False),  # not negotiated (yet): every feature off
    (None, NEWBATCH, False),
]


@pytest.mark.parametrize(("features", "bit", "expected"), FEATURE_READS)
def test_a_connection_reads_only_its_own_agreed_features(
    features: bytes | None, bit: int, expected: bool
) -> None:
    # The process-wide copy of the last negotiation agrees on everything meanwhile: it is
    # never what a connection decides with.
    last = t.internal_refs()["final_protocol_header"]
    saved = bytes(last)
    try:
        last[:] = b"\xff" * 9
        assert t.feature_agreed(features, bit) is expected
    finally:
        last[:] = saved
