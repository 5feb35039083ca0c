"""Column types of the server's own dialect that the engine lacks.

CREATE TABLE may name CHAR(n), NCHAR(n), VARCHAR(n), NVARCHAR(n), LVARCHAR, TEXT, BYTE,
the large objects BLOB and CLOB, FLOAT (a double, as the server has it), SMALLFLOAT,
floating DECIMAL(p), MONEY, SERIAL, SERIAL8, BIGSERIAL, DATETIME of any qualifier and
INTERVAL qualifiers. The statement runs with each such type rewritten to the engine type
that stores it, and the declared type is kept in the column's comment, so a database file
remembers it; describes and row images then follow the declared type.

The engine keeps no size for its text: a sized character column gets a CHECK constraint
that refuses a value of more bytes than the column holds (trailing blanks of a CHAR value
do not count, as the value is padded with them anyway). `errors` reads its failure as the
server's error for a value longer than its column.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from . import columns, packed
from .sql_tokens import Token, tokens

COMMENT_PREFIX = "nivra-type:"

_UNITS = {"year": 0, "month": 2, "day": 4, "hour": 6, "minute": 8, "second": 10}
MAX_FRACTION_DIGITS = 5
MAX_DECIMAL_PRECISION = 32
MONEY_PRECISION, MONEY_SCALE = 16, 2
# The engine type of each numbered integer, and its described length.
_SERIALS = {
    "serial": (columns.SERIAL, "INTEGER", 4),
    "serial8": (columns.SERIAL8, "BIGINT", columns.INT8_WIDTH),
    "bigserial": (columns.BIGSERIAL, "BIGINT", 8),
}
_CONSTRAINT_WORDS = {
    "not",
    "null",
    "primary",
    "unique",
    "default",
    "check",
    "references",
    "constraint",
    "collate",
    "generated",
    "as",
}
_TABLE_CONSTRAINTS = {"primary", "unique", "constraint", "check", "foreign"}


@dataclass
class Translation:
    sql: str  # the statement as the engine runs it
    table: str = ""
    declared: dict[str, columns.ColumnType] = field(default_factory=dict)

    def comments(self) -> list[str]:
        return [
            f"COMMENT ON COLUMN {quote(self.table)}.{quote(name)} IS '{encode_comment(col)}'"
            for name, col in self.declared.items()
        ]


def quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def encode_comment(col: columns.ColumnType) -> str:
    text = f"{COMMENT_PREFIX}{col.code}:{col.length}:{col.extended_id}:{col.engine_type}"
    if col.code in columns.SERIAL_CODES:
        text += f":{col.serial_start}"
    return text


def decode_comment(comment: str | None) -> columns.ColumnType | None:
    if not comment or not comment.startswith(COMMENT_PREFIX):
        return None
    code, length, ext, engine, *start = comment[len(COMMENT_PREFIX) :].split(":")
    serial_start = int(start[0]) if start else 1
    return columns.ColumnType(int(code), int(length), int(ext), engine, serial_start=serial_start)


def _qualifier(start: str, start_digits: int | None, end: str, fraction: int | None) -> int:
    first, last = _UNITS[start], _UNITS[end]
    lead = start_digits if start_digits is not None else (4 if start == "year" else 2)
    digits = lead + 2 * ((last - first) // 2)
    end_code = last
    if fraction is not None:
        end_code = 10 + fraction
        digits = lead + 2 * ((10 - first) // 2) + fraction
    return digits << 8 | first << 4 | end_code


def _declared(words: list[str]) -> tuple[str, columns.ColumnType] | None:
    """The engine type and declared type of a type phrase, or None when the engine's own
    reading of the phrase stands."""
    text = " ".join(words)
    text = re.sub(r"\s*\(\s*", "(", text)
    text = re.sub(r"\s*,\s*", ",", text)
    text = re.sub(r"\s*\)", ")", text)
    m = re.fullmatch(r"(n?char|character)(?:\((\d+)\))?", text)
    if m:
        size = int(m[2] or 1)
        code = 15 if m[1] == "nchar" else columns.CHAR
        return "VARCHAR", columns.ColumnType(code, size, 0, "VARCHAR")
    m = re.fullmatch(r"(n?varchar)\((\d+)(?:,\d+)?\)", text)
    if m:  # described with its declared size (at most the server's 255)
        size = min(int(m[2]), columns.VARCHAR_MAX)
        code = columns.NVARCHAR if m[1] == "nvarchar" else columns.VARCHAR
        return "VARCHAR", columns.ColumnType(code, size, 0, "VARCHAR")
    m = re.fullmatch(r"lvarchar(?:\((\d+)\))?", text)
    if m:
        size, ext = int(m[1] or 2048), columns.EXTENDED_ID_LVARCHAR
        return "VARCHAR", columns.ColumnType(columns.UDT_VAR, size, ext, "VARCHAR")
    if text == "byte":
        return "BLOB", columns.ColumnType(columns.BYTE, columns.BLOB_DESCRIPTOR_SIZE, 0, "BLOB")
    if text in ("blob", "clob"):
        ext = columns.EXTENDED_ID_BLOB if text == "blob" else columns.EXTENDED_ID_CLOB
        engine = "BLOB" if text == "blob" else "VARCHAR"
        lob = columns.ColumnType(columns.UDT_FIXED, columns.LOB_LOCATOR_SIZE, ext, engine)
        return engine, lob
    if text == "text":
        return "VARCHAR", columns.ColumnType(
            columns.TEXT, columns.BLOB_DESCRIPTOR_SIZE, 0, "VARCHAR"
        )
    if text in ("float", "double precision"):
        return "DOUBLE", columns.ColumnType(columns.FLOAT, 8, 0, "DOUBLE")
    if text == "smallfloat":
        return "REAL", columns.ColumnType(columns.SMALLFLOAT, 4, 0, "FLOAT")
    m = re.fullmatch(r"(serial8|serial|bigserial)(?:\((\d+)\))?", text)
    if m:
        code, engine, length = _SERIALS[m[1]]
        start = int(m[2]) if m[2] else 1
        return engine, columns.ColumnType(code, length, 0, engine, serial_start=max(start, 1))
    m = re.fullmatch(r"money(?:\((\d+)(?:,(\d+))?\))?", text)
    if m:
        precision = int(m[1]) if m[1] else MONEY_PRECISION
        scale = int(m[2]) if m[2] else MONEY_SCALE
        engine = f"DECIMAL({precision},{scale})"
        return engine, columns.ColumnType(columns.DECIMAL, precision << 8 | scale, 0, engine)
    m = re.fullmatch(r"(?:decimal|dec|numeric)\((\d+)\)", text)
    if m:
        precision = min(int(m[1]), MAX_DECIMAL_PRECISION)
        engine = f"DECIMAL(38,{38 - precision})"
        return engine, columns.ColumnType(columns.DECIMAL, precision << 8 | 0xFF, 0, engine)
    m = re.fullmatch(r"datetime (\w+) to (\w+)(?:\((\d)\))?", text)
    if m and m[1] in _UNITS and (m[2] in _UNITS or m[2] == "fraction"):
        # Every qualifier from a unit to the same or a finer one; the engine keeps the
        # value as a timestamp (see packed.fit_datetime).
        end = "second" if m[2] == "fraction" else m[2]
        fraction = int(m[3] or 3) if m[2] == "fraction" else None
        if _UNITS[end] < _UNITS[m[1]] or (m[3] and not 1 <= int(m[3]) <= MAX_FRACTION_DIGITS):
            return None
        qualifier = _qualifier(m[1], None, end, fraction)
        return "TIMESTAMP", columns.ColumnType(columns.DATETIME, qualifier, 0, "TIMESTAMP")
    m = re.fullmatch(r"interval (\w+)(?:\((\d+)\))? to (\w+)(?:\((\d)\))?", text)
    if m and m[1] in _UNITS and (m[3] in _UNITS or m[3] == "fraction"):
        lead = int(m[2]) if m[2] else None
        if m[1] in ("year", "month"):
            qualifier = _qualifier(m[1], lead, "month", None)
            # Year-to-month values are kept as a count of months.
            return "INTEGER", columns.ColumnType(columns.INTERVAL, qualifier, 0, "INTEGER")
        if m[1] == "day":
            qualifier = packed.QUALIFIER_DAY9_TO_FRACTION5
            return "INTERVAL", columns.ColumnType(columns.INTERVAL, qualifier, 0, "INTERVAL")
    return None


def translate_create(sql: str) -> Translation:
    """The engine's form of a CREATE TABLE in the server's dialect (other statements and
    tables with only engine types come back unchanged)."""
    toks = tokens(sql)
    words = [t.text.lower() for t in toks]
    if "table" not in words[:4] or words[0] != "create" or "(" not in words:
        return Translation(sql)
    open_at = words.index("(")
    name_at = open_at - 1
    table = toks[name_at][2].strip('"') if toks[name_at][2].startswith('"') else words[name_at]
    if words[open_at - 2] in ("as",):
        return Translation(sql)
    translation = Translation(sql, table)
    edits: list[tuple[int, int, str]] = []
    depth, i = 0, open_at
    definition: list[int] = []
    while i < len(toks):
        text = toks[i][2]
        if text == "(":
            depth += 1
            if depth == 1:
                definition = []
                i += 1
                continue
        elif text == ")":
            depth -= 1
            if depth == 0:
                _column(toks, words, definition, translation, edits)
                break
        elif text == "," and depth == 1:
            _column(toks, words, definition, translation, edits)
            definition = []
            i += 1
            continue
        definition.append(i)
        i += 1
    for start, end, replacement in sorted(edits, reverse=True):
        sql = sql[:start] + replacement + sql[end:]
    translation.sql = sql
    return translation


def _column(
    toks: list[Token],
    words: list[str],
    definition: list[int],
    translation: Translation,
    edits: list[tuple[int, int, str]],
) -> None:
    if len(definition) < 2 or words[definition[0]] in _TABLE_CONSTRAINTS:
        return
    name_tok = toks[definition[0]][2]
    name = name_tok[1:-1] if name_tok.startswith('"') else name_tok.lower()
    type_part = []
    for index in definition[1:]:
        if words[index] in _CONSTRAINT_WORDS:
            break
        type_part.append(index)
    if not type_part:
        return
    found = _declared([words[i] for i in type_part])
    if found is None:
        return
    engine, declared = found
    edits.append(
        (toks[type_part[0]][0], toks[type_part[-1]][1], engine + _size_check(declared, name))
    )
    if declared == columns.column_type(engine) or (
        declared.engine_type in ("DOUBLE", "FLOAT") and declared.code in (3, 4)
    ):
        return  # the engine's own reading: nothing to remember
    translation.declared[name] = declared


def _size_check(col: columns.ColumnType, name: str) -> str:
    """The constraint that keeps a sized character column's values within its size."""
    if col.code in (columns.CHAR, columns.NCHAR):
        return f" CHECK (strlen(rtrim({quote(name)}, ' ')) <= {col.length})"
    if col.code in (columns.VARCHAR, columns.NVARCHAR):
        return f" CHECK (strlen({quote(name)}) <= {col.length})"
    return ""
