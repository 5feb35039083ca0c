"""The tokens of a statement as the engine's tokenizer finds them, each with where it stands
in the text, comments left out."""

from __future__ import annotations

from typing import NamedTuple

import duckdb


class Token(NamedTuple):
    start: int  # offset of the token's first character
    end: int  # offset after its last character (trailing blanks not counted)
    text: str
    kind: str  # the tokenizer's kind: "identifier", "keyword", "operator", ...


def tokens(sql: str) -> list[Token]:
    """Every token of `sql` but its comments; the tokenizer's error for text it refuses."""
    found = duckdb.tokenize(sql)
    out = []
    for i, (start, kind) in enumerate(found):
        end = found[i + 1][0] if i + 1 < len(found) else len(sql)
        if kind.name != "comment":
            text = sql[start:end].rstrip()
            out.append(Token(start, start + len(text), text.strip(), kind.name))
    return out
