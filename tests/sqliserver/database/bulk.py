"""Rows of a batch inserted by one engine statement.

A batch of executions of `INSERT INTO t [(c, ...)] VALUES (?, ..., ?)` (NEW-BATCH rows, PUT
rows) goes to the engine as `INSERT INTO t [(c, ...)] SELECT unnest(?), ..., unnest(?)`,
each placeholder bound to the list of its column's values: the values stay parameters, and
the engine does one statement's work instead of one per row.
"""

from __future__ import annotations

from collections.abc import Sequence
from decimal import Decimal
from typing import Any

from .sql_tokens import tokens

PLACEHOLDER = "?"
MAX_DECIMAL_DIGITS = 38  # the widest decimal of the engine


def bulk_insert_sql(sql: str, param_count: int) -> str | None:
    """The one-statement form of a single-row insert whose values are `param_count` bare
    placeholders; None for any other statement."""
    if param_count == 0:
        return None
    try:
        toks = tokens(sql)
    except Exception:  # noqa: BLE001 - text the tokenizer refuses is no plain insert
        return None
    words = [t.text.lower() for t in toks]
    if words[:2] != ["insert", "into"] or "values" not in words:
        return None
    at = words.index("values")
    if words[:at].count("(") != words[:at].count(")"):
        return None  # "values" inside parentheses: not the insert's own
    tail = words[at + 1 :]
    if tail and tail[-1] == ";":
        tail = tail[:-1]
    placeholders = [PLACEHOLDER, ","] * param_count
    if tail != ["(", *placeholders[:-1], ")"]:
        return None
    return sql[: toks[at][0]] + "SELECT " + ", ".join(["unnest(?)"] * param_count)


def _family(value: Any) -> type:
    if isinstance(value, (int, Decimal)) and not isinstance(value, bool):
        return Decimal  # whole numbers and decimals: one list of numbers to the engine
    return type(value)


def _fits_one_decimal_type(numbers: list[Any]) -> bool:
    """Whether one engine DECIMAL holds every number exactly: the list takes the most
    whole digits and the most fraction digits of its values, at most 38 in all (beyond,
    the engine would cut fraction digits)."""
    whole, fraction = 0, 0
    for number in numbers:
        if number is None:
            continue
        if isinstance(number, int):
            whole = max(whole, len(str(abs(number))))
            continue
        _, digits, exponent = number.as_tuple()
        if not isinstance(exponent, int):
            return False  # NaN and infinities
        whole = max(whole, len(digits) + exponent)
        fraction = max(fraction, -exponent)
    return whole + fraction <= MAX_DECIMAL_DIGITS


def columns_of(rows: Sequence[Sequence[Any]], width: int) -> list[list[Any]] | None:
    """The rows' values column by column, or None when a row has another width or a
    column holds values that one list of the engine would not keep as they are (kinds of
    values mixed, or decimals beyond one decimal type)."""
    if any(len(row) != width for row in rows):
        return None
    out = [list(column) for column in zip(*rows, strict=True)]
    for column in out:
        kinds = {_family(v) for v in column if v is not None}
        if len(kinds) > 1:
            return None
        if kinds == {Decimal} and not _fits_one_decimal_type(column):
            return None
    return out
