"""What a statement is: its type code as the server reports it, how many parameters it
takes, the parameter types that can be read from the statement and the tables it names,
and which result columns are a parameter of the select list. `?` placeholders are the
engine's own, so the text runs unchanged."""

from __future__ import annotations

import json
from collections.abc import Callable
from dataclasses import dataclass, field

import duckdb

from . import columns
from .sql_tokens import tokens

# Statement type codes reported in the describe reply.
QUERY, UPDATE, DELETE, INSERT = 2, 4, 5, 6
CREATE, DROP, ALTER, TRANSACTION, OTHER = 8, 9, 10, 35, 0

_TYPES = {
    "SELECT": QUERY,
    "EXPLAIN": QUERY,
    "INSERT": INSERT,
    "UPDATE": UPDATE,
    "DELETE": DELETE,
    "CREATE": CREATE,
    "CREATE_FUNC": CREATE,
    "DROP": DROP,
    "ALTER": ALTER,
    "TRANSACTION": TRANSACTION,
}

# Columns of a table by name, or None for a table that does not exist.
TableColumns = Callable[[str], "dict[str, columns.ColumnType] | None"]

_CMP = {"=", "<", ">", "<=", ">=", "<>", "!="}


@dataclass
class Analysis:
    stmt_type: int
    param_count: int
    returns_rows: bool
    transaction_word: str = ""  # BEGIN, COMMIT or ROLLBACK for transaction statements
    param_types: list[columns.ColumnType] = field(default_factory=list)
    # Result columns that are a bare parameter of the select list: column -> parameter
    # (both counted from 0). Such a column has the type of the value bound to it.
    select_parameters: dict[int, int] = field(default_factory=dict)


def analyse(conn: duckdb.DuckDBPyConnection, sql: str, table_columns: TableColumns) -> Analysis:
    """Parses `sql` (one statement); raises the engine's parser error for bad text."""
    parsed = conn.extract_statements(sql)
    if len(parsed) != 1:
        raise duckdb.ParserException("Parser Error: exactly one statement is prepared at a time")
    statement = parsed[0]
    kind = statement.type.name
    expected = {e.name for e in statement.expected_result_type}
    stmt_type = _TYPES.get(kind, OTHER)
    returns_rows = stmt_type == QUERY or (stmt_type == OTHER and expected == {"QUERY_RESULT"})
    if returns_rows:
        stmt_type = QUERY
    word = ""
    if stmt_type == TRANSACTION:
        word = sql.strip().split(None, 1)[0].upper() if sql.strip() else ""
        word = {"START": "BEGIN", "END": "COMMIT", "ABORT": "ROLLBACK"}.get(word, word)
    count = len(statement.named_parameters)
    analysis = Analysis(stmt_type, count, returns_rows, word)
    analysis.param_types = _param_types(sql, count, table_columns)
    if returns_rows and count:
        analysis.select_parameters = _select_parameters(conn, sql, count)
    return analysis


def _select_parameters(conn: duckdb.DuckDBPyConnection, sql: str, count: int) -> dict[int, int]:
    """The columns of a query that are a bare parameter of its select list, read from the
    engine's parse tree. Only the entries before a `*` are counted: a star stands for
    columns of its own."""
    [(text,)] = conn.execute("SELECT json_serialize_sql(?)", [sql]).fetchall()
    tree = json.loads(text)
    if tree.get("error"):  # no SELECT: nothing to find
        return {}
    node = tree["statements"][0]["node"]
    found = {}
    for column, entry in enumerate(node.get("select_list", [])):
        if entry["class"] == "STAR":
            break
        identifier = str(entry.get("identifier", ""))
        if entry["class"] == "PARAMETER" and identifier.isdigit() and 0 < int(identifier) <= count:
            found[column] = int(identifier) - 1
    return found


def _tokens(sql: str) -> list[tuple[str, str]]:
    """(kind, text) of every token, comments left out."""
    return [(token.kind, token.text) for token in tokens(sql)]


# Token kinds that can name a table or column: a name that is also a word of the
# language (a column `data`, a table `date`) comes as a keyword. Only names that a table
# has are ever used, so a keyword that is no name finds nothing.
_NAME_KINDS = ("identifier", "keyword")


def _name(text: str) -> str:
    return text[1:-1] if text.startswith('"') and text.endswith('"') else text.lower()


def named_tables(sql: str) -> list[str]:
    """The tables a statement names after FROM, INTO, UPDATE and JOIN (lower-case)."""
    try:
        toks = _tokens(sql)
    except Exception:  # noqa: BLE001 - text the tokenizer refuses names no table
        return []
    words = [t.lower() for _, t in toks]
    out = []
    for i, w in enumerate(words[:-1]):
        if w in ("from", "into", "update", "join") and toks[i + 1][0] in _NAME_KINDS:
            name = _name(toks[i + 1][1])
            if i + 3 < len(toks) and toks[i + 2][1] == ".":
                name = _name(toks[i + 3][1])
            out.append(name)
    return out


def _param_types(sql: str, count: int, table_columns: TableColumns) -> list[columns.ColumnType]:
    """A type for each parameter: the column it is inserted into, compared with or
    assigned to; VARCHAR where the statement does not tell."""
    default = columns.column_type("VARCHAR")
    types = [default] * count
    if count == 0:
        return types
    toks = _tokens(sql)
    words = [t.lower() for _, t in toks]
    tables = [cols for cols in map(table_columns, named_tables(sql)) if cols is not None]

    def lookup(name: str) -> columns.ColumnType | None:
        for cols in tables:
            if name in cols:
                return cols[name]
        return None

    positions = [i for i, (_, t) in enumerate(toks) if t == "?"]
    if len(positions) != count:
        return types
    _insert_targets(toks, words, positions, types, table_columns)
    for n, i in enumerate(positions):
        if types[n] is not default:
            continue
        if i >= 2 and toks[i - 1][1] in _CMP and toks[i - 2][0] in _NAME_KINDS:
            found = lookup(_name(toks[i - 2][1]))
        elif i + 2 < len(toks) and toks[i + 1][1] in _CMP and toks[i + 2][0] in _NAME_KINDS:
            found = lookup(_name(toks[i + 2][1]))
        else:
            found = None
        if found is not None:
            types[n] = found
    return types


def _insert_targets(
    toks: list[tuple[str, str]],
    words: list[str],
    positions: list[int],
    types: list[columns.ColumnType],
    table_columns: TableColumns,
) -> None:
    """INSERT INTO t [(c, ...)] VALUES (?, ...): each bare placeholder takes its column's
    type."""
    if len(words) < 3 or words[0] != "insert" or words[1] != "into":
        return
    i = 2
    name = _name(toks[i][1])
    if i + 2 < len(toks) and toks[i + 1][1] == ".":
        i += 2
        name = _name(toks[i][1])
    cols = table_columns(name)
    if cols is None:
        return
    i += 1
    targets = list(cols)
    if i < len(toks) and toks[i][1] == "(":
        targets = []
        i += 1
        while i < len(toks) and toks[i][1] != ")":
            if toks[i][0] in _NAME_KINDS:
                targets.append(_name(toks[i][1]))
            i += 1
        i += 1
    if i >= len(toks) or words[i] != "values":
        return
    depth, column = 0, 0
    for j in range(i + 1, len(toks)):
        text = toks[j][1]
        if text == "(":
            depth += 1
            if depth == 1:
                column = 0
            continue
        if text == ")":
            depth -= 1
            continue
        if depth == 1 and text == ",":
            column += 1
            continue
        if depth == 1 and text == "?" and toks[j - 1][1] in ("(", ",") and j + 1 < len(toks):
            if toks[j + 1][1] in (",", ")") and column < len(targets) and targets[column] in cols:
                types[positions.index(j)] = cols[targets[column]]
