"""Describe replies: result columns (code 8) and statement parameters (code 125).

The server writes these; the client only reads them. A parameter descriptor carries a
direction byte only on connections that negotiated output parameters: the parameter
codec takes the context option `outpar` (without it, a connection that did not).
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .layout import (
    Bits,
    Count,
    Items,
    Layout,
    Raw,
    bytes16,
    field_is,
    option,
    u8,
    u16,
    u32,
)
from .tokens import REPLY, TokenCodec, register

SQ_DESCRIBE = 8
SQ_IDESCRIBE = 125

# Type-word bit that marks a column as NOT NULL.
NOT_NULL_BIT = 0x100


@dataclass
class OutputField:
    field_index: int = 0
    col_start_pos: int = 0
    col_type: int = 0
    nullable: bool = True
    col_extended_builtin_id: int = 0
    owner_name: bytes = b""
    extended_name: bytes = b""
    reference: int = 0
    alignment: int = 0
    source_type: int = 0
    length: int = 0
    # High bits of the type word that carry nothing for the client (bits 9-15).
    type_word_extra: int = 0


@dataclass
class Describe:
    stmt_type: int = 0
    stmt_id: int = 0
    reserved: int = 0
    tuple_size: int = 0
    string_table: bytes | None = None
    output_fields: list[OutputField] = field(default_factory=list)


@dataclass
class InputField:
    data_type: int = 0
    extended_id: int = 0
    owner_name: bytes = b""
    extended_name: bytes = b""
    reference: int = 0
    alignment: int = 0
    source_type: int = 0
    length: int = 0
    direction: int = 0
    # Leading entry sent only when the token's flag is non-zero: a byte and a string.
    lead_byte: int = 0
    lead_name: bytes = b""
    # High byte of the type word and high half of the 32-bit extended id, ignored by clients.
    type_word_extra: int = 0
    extended_id_high: int = 0


@dataclass
class IDescribe:
    flag: int = 0
    flag_extra: int = 0
    input_fields: list[InputField] = field(default_factory=list)


# The tail both descriptors share: UDT owner and name, layout words, length.
_TYPE_DETAILS = (
    bytes16("owner_name"),
    bytes16("extended_name"),
    u16("reference"),
    u16("alignment"),
    u32("source_type"),
    u32("length"),
)

OUTPUT_FIELD = Layout(
    OutputField,
    u32("field_index"),
    u32("col_start_pos"),
    Bits("H", {"col_type": 0x00FF, "nullable": (NOT_NULL_BIT, "clear"), "type_word_extra": 0xFE00}),
    u32("col_extended_builtin_id"),
    *_TYPE_DETAILS,
)

_NAMED = option("name_flag")
INPUT_FIELD = Layout(
    InputField,
    u8("lead_byte", when=_NAMED),
    bytes16("lead_name", when=_NAMED),
    u8("direction", when=option("outpar")),
    Bits("H", {"data_type": 0x00FF, "type_word_extra": 0xFF00}),
    Bits("I", {"extended_id": 0xFFFF, "extended_id_high": (0xFFFF0000, 16)}),
    *_TYPE_DETAILS,
)

DESCRIBE = TokenCodec(
    "SQ_DESCRIBE",
    SQ_DESCRIBE,
    REPLY,
    Layout(
        Describe,
        u16("stmt_type"),
        u16("stmt_id"),
        u32("reserved"),
        u32("tuple_size"),
        Count("output_fields", "H"),
        Count("string_table", "I"),
        Items("output_fields", OUTPUT_FIELD),
        Raw("string_table", lambda get, ctx: get("#string_table"), pad=True, optional=True),
    ),
)

_ANY_FIELDS = field_is("#input_fields", bool)
IDESCRIBE = TokenCodec(
    "SQ_IDESCRIBE",
    SQ_IDESCRIBE,
    REPLY,
    Layout(
        IDescribe,
        Count("input_fields", "H"),
        u16("flag", when=_ANY_FIELDS),
        u16("flag_extra", when=lambda get, ctx: bool(get("#input_fields") and get("flag"))),
        Items("input_fields", INPUT_FIELD, share={"name_flag": "flag"}, when=_ANY_FIELDS),
    ),
)

register(DESCRIBE, IDESCRIBE)
