"""Statement and cursor request tokens (client to server)."""

from __future__ import annotations

from dataclasses import dataclass

from .layout import Layout, bytes16, bytes32, u16, u32, u64
from .tokens import REQUEST, TokenCodec, code_only, register


@dataclass
class Command:
    reserved: int = 0
    command: bytes = b""


@dataclass
class Prepare:
    inputs_count: int = 0
    statement: bytes = b""


@dataclass
class CurName:
    name: bytes = b""


@dataclass
class StatementId:
    stmt_id: int = 0


@dataclass
class NFetch:
    tuple_buffer_size: int = 0
    fetch_array_size: int = 0


@dataclass
class SFetch:
    scrolltype: int = 0
    offset: int = 0
    tuple_buffer_size: int = 0


@dataclass
class CurId:
    cur_id: int = 0


register(
    TokenCodec("SQ_COMMAND", 1, REQUEST, Layout(Command, u16("reserved"), bytes32("command"))),
    TokenCodec(
        "SQ_PREPARE", 2, REQUEST, Layout(Prepare, u16("inputs_count"), bytes32("statement"))
    ),
    TokenCodec("SQ_CURNAME", 3, REQUEST, Layout(CurName, bytes16("name"))),
    TokenCodec("SQ_ID", 4, REQUEST, Layout(StatementId, u16("stmt_id"))),
    TokenCodec(
        "SQ_NFETCH", 9, REQUEST, Layout(NFetch, u32("tuple_buffer_size"), u16("fetch_array_size"))
    ),
    # The scroll type and position come before the buffer size.
    TokenCodec(
        "SQ_SFETCH",
        23,
        REQUEST,
        Layout(SFetch, u16("scrolltype"), u32("offset"), u32("tuple_buffer_size")),
    ),
    TokenCodec("SQ_CURID", 143, REQUEST, Layout(CurId, u64("cur_id"))),
    *code_only("SQ_OPEN", 6),
    *code_only("SQ_EXECUTE", 7),
    *code_only("SQ_CLOSE", 10),
    *code_only("SQ_RELEASE", 11),
    *code_only("SQ_EXSELECT", 16),
    *code_only("SQ_NDESCRIBE", 22),
    *code_only("SQ_SCROLL", 24),
    *code_only("SQ_WANTDONE", 49),
    *code_only("SQ_CIDESCRIBE", 124),
)
