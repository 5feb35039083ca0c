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

import duckdb

PLACEHOLDER = "?"


def bulk_insert_sql(sql: str, param_count: int) -> str | None:
    """The one-statement form of a single-row insert whose values are `param_count` bare
    placeholders; None for any other statement."""
    if param_count == 0:
        return None
    try:
        found = duckdb.tokenize(sql)
    except Exception:  # noqa: BLE001 - text the tokenizer refuses is no plain insert
        return None
    toks = []
    for i, (start, kind) in enumerate(found):
        end = found[i + 1][0] if i + 1 < len(found) else len(sql)
        if kind.name != "comment":
            toks.append((start, sql[start:end].strip()))
    words = [text.lower() for _, text in toks]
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


def columns_of(rows: Sequence[Sequence[Any]], width: int) -> list[list[Any]] | None:
    """The rows' values column by column, or None when a row has another width or a
    column mixes kinds of values that one list of the engine would not keep as they are."""
    if any(len(row) != width for row in rows):
        return None
    out = [list(column) for column in zip(*rows, strict=True)]
    for column in out:
        kinds = {_family(v) for v in column if v is not None}
        if len(kinds) > 1:
            return None
    return out
