"""Describe replies: result columns (code 8) and statement parameters (code 125).

The server writes these; the client only reads them. A parameter descriptor carries a
direction byte only on connections that negotiated output parameters, so the parameter
codecs take `outpar`; the registered codec is that of a connection without it.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .records import body_reader, encode_with, record_codec
from .tokens import REPLY, register
from .wire import Reader, Writer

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


def _type_word(low: int, extra: int) -> int:
    return (extra & 0xFF00) | (low & 0xFF)


def _write_type_details(w: Writer, f: OutputField | InputField) -> None:
    """The tail both descriptors share: UDT owner and name, layout words, length."""
    w.bytes16(f.owner_name).bytes16(f.extended_name)
    w.u16(f.reference).u16(f.alignment).u32(f.source_type).u32(f.length)


def _read_type_details(r: Reader, f: OutputField | InputField) -> None:
    f.owner_name = r.bytes16()
    f.extended_name = r.bytes16()
    f.reference = r.u16()
    f.alignment = r.u16()
    f.source_type = r.u32()
    f.length = r.u32()


def write_output_field(w: Writer, f: OutputField) -> None:
    word = _type_word(f.col_type, f.type_word_extra & ~NOT_NULL_BIT)
    if not f.nullable:
        word |= NOT_NULL_BIT
    w.u32(f.field_index).u32(f.col_start_pos).u16(word).u32(f.col_extended_builtin_id)
    _write_type_details(w, f)


def read_output_field(r: Reader) -> OutputField:
    f = OutputField()
    f.field_index = r.u32()
    f.col_start_pos = r.u32()
    word = r.u16()
    f.col_type = word & 0xFF
    f.nullable = not word & NOT_NULL_BIT
    f.type_word_extra = word & 0xFE00
    f.col_extended_builtin_id = r.u32()
    _read_type_details(r, f)
    return f


def write_describe(w: Writer, d: Describe) -> None:
    table = d.string_table or b""
    w.u16(d.stmt_type).u16(d.stmt_id).u32(d.reserved).u32(d.tuple_size)
    w.u16(len(d.output_fields)).u32(len(table))
    for f in d.output_fields:
        write_output_field(w, f)
    if table:
        w.raw(table, pad=True)


def read_describe(r: Reader) -> Describe:
    d = Describe()
    d.stmt_type = r.u16()
    d.stmt_id = r.u16()
    d.reserved = r.u32()
    d.tuple_size = r.u32()
    count = r.u16()
    table_size = r.u32()
    d.output_fields = [read_output_field(r) for _ in range(count)]
    if table_size:
        d.string_table = r.raw(table_size, pad=True)
    return d


def encode_describe(d: Describe) -> bytes:
    return encode_with(SQ_DESCRIBE, write_describe, d)


def decode_describe(data: bytes | Reader) -> Describe:
    return read_describe(body_reader(data, SQ_DESCRIBE))


def write_input_field(w: Writer, f: InputField, *, name_flag: int, outpar: bool) -> None:
    if name_flag:
        w.u8(f.lead_byte).bytes16(f.lead_name)
    if outpar:
        w.u8(f.direction)
    w.u16(_type_word(f.data_type, f.type_word_extra))
    w.u32(((f.extended_id_high & 0xFFFF) << 16) | (f.extended_id & 0xFFFF))
    _write_type_details(w, f)


def read_input_field(r: Reader, *, name_flag: int, outpar: bool) -> InputField:
    f = InputField()
    if name_flag:
        f.lead_byte = r.u8()
        f.lead_name = r.bytes16()
    if outpar:
        f.direction = r.u8()
    word = r.u16()
    f.data_type = word & 0xFF
    f.type_word_extra = word & 0xFF00
    ext = r.u32()
    f.extended_id = ext & 0xFFFF
    f.extended_id_high = ext >> 16
    _read_type_details(r, f)
    return f


def write_idescribe(w: Writer, d: IDescribe, *, outpar: bool = False) -> None:
    """`outpar`: whether the connection negotiated the parameter-direction byte."""
    w.u16(len(d.input_fields))
    if d.input_fields:
        w.u16(d.flag)
        if d.flag:
            w.u16(d.flag_extra)
        for f in d.input_fields:
            write_input_field(w, f, name_flag=d.flag, outpar=outpar)


def read_idescribe(r: Reader, *, outpar: bool = False) -> IDescribe:
    d = IDescribe()
    count = r.u16()
    if count:
        d.flag = r.u16()
        if d.flag:
            d.flag_extra = r.u16()
        d.input_fields = [
            read_input_field(r, name_flag=d.flag, outpar=outpar) for _ in range(count)
        ]
    return d


def encode_idescribe(d: IDescribe, *, outpar: bool = False) -> bytes:
    w = Writer().u16(SQ_IDESCRIBE)
    write_idescribe(w, d, outpar=outpar)
    return w.getvalue()


def decode_idescribe(data: bytes | Reader, *, outpar: bool = False) -> IDescribe:
    return read_idescribe(body_reader(data, SQ_IDESCRIBE), outpar=outpar)


register(
    record_codec("SQ_DESCRIBE", SQ_DESCRIBE, REPLY, Describe, write_describe, read_describe,
                 {"output_fields": OutputField}),
    record_codec("SQ_IDESCRIBE", SQ_IDESCRIBE, REPLY, IDescribe, write_idescribe,
                 read_idescribe, {"input_fields": InputField}),
)
