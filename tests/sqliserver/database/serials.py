"""Inserts into tables with numbered integer columns: SERIAL, SERIAL8 and BIGSERIAL.

The server numbers such a column itself in each row that brings 0 for it, or no value: the
numbers follow the highest value the column holds (or start at the column's first number).
The engine has no such column, so an insert into its table runs in two steps: the
statement itself fills a temporary table of the same columns, whose numbered columns take
0 where the statement gives none; then the rows go into the table in their order, each 0
replaced by the next number. The statement text runs unchanged but for its target table.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any

import duckdb

from . import columns, errors
from .dialect import quote
from .sql_tokens import tokens

STAGE = "nivra_insert_stage"  # the temporary table of the rows on their way in
NUMBERED = "nivra_insert_numbered"  # the same rows with their numbers


class Refused(Exception):
    """A fault of the insert statement itself, placed in the client's text."""

    def __init__(self, error: errors.ServerError) -> None:
        super().__init__(error)
        self.error = error


@dataclass(frozen=True)
class SerialColumn:
    name: str
    code: int  # SERIAL, SERIAL8 or BIGSERIAL
    start: int  # the first number the column gives


@dataclass(frozen=True)
class Target:
    """Where the table an INSERT names stands in its text, and that table's numbered
    columns."""

    name: str  # the table's name, lower-case unless quoted, without its schema
    start: int  # offset of the table's name (with its schema, if any)
    end: int
    serials: tuple[SerialColumn, ...] = ()


@dataclass
class Changed:
    """What a statement that is not a query did: its count of rows, and for an insert the
    last number it gave each kind of numbered column."""

    rows: int
    last: dict[int, int] = field(default_factory=dict)  # type code -> last number given


def insert_target(sql: str) -> Target | None:
    """The table an `INSERT INTO` statement names and where its name stands in `sql`
    (its numbered columns not yet filled in); None for other statements."""
    try:
        toks = tokens(sql)
    except Exception:  # noqa: BLE001 - text the tokenizer refuses is no insert
        return None
    words = [t.text.lower() for t in toks]
    if len(toks) < 3 or words[:2] != ["insert", "into"]:
        return None
    first = last = 2
    while last + 2 < len(toks) and toks[last + 1].text == ".":
        last += 2  # schema.table, catalog.schema.table
    name = toks[last].text
    bare = name[1:-1] if name.startswith('"') and name.endswith('"') else name.lower()
    return Target(bare, toks[first].start, toks[last].end)


def serial_columns(cols: dict[str, columns.ColumnType]) -> tuple[SerialColumn, ...]:
    return tuple(
        SerialColumn(name, col.code, col.serial_start)
        for name, col in cols.items()
        if col.code in columns.SERIAL_CODES
    )


def insert(
    conn: duckdb.DuckDBPyConnection, sql: str, params: list[Any] | None, target: Target
) -> Changed:
    """Runs the INSERT `sql` with its numbered columns numbered; the caller holds a
    transaction around it, so that a failure leaves nothing behind."""
    table = sql[target.start : target.end]
    found = conn.execute(
        "SELECT table_oid, column_name, data_type, column_default FROM duckdb_columns() "
        "WHERE database_name = current_database() AND lower(table_name) = lower(?) "
        "ORDER BY table_oid, column_index",
        [target.name],
    ).fetchall()
    if not found:  # dropped since the statement was prepared
        raise duckdb.CatalogException(f"Table with name {target.name} does not exist!")
    found = [row[1:] for row in found if row[0] == found[0][0]]
    numbered = {s.name.lower(): s for s in target.serials}
    definitions = []
    for name, data_type, default in found:
        if name.lower() in numbered:
            default = "0"
        clause = f" DEFAULT {default}" if default is not None else ""
        definitions.append(f"{quote(name)} {data_type}{clause}")
    conn.execute(f"CREATE OR REPLACE TEMP TABLE {STAGE} ({', '.join(definitions)})")
    # On failure the transaction around the insert is rolled back, and the stage with it.
    staged = sql[: target.start] + STAGE + sql[target.end :]
    try:
        conn.execute(staged, params or None)
    except duckdb.Error as exc:
        raise Refused(_in_client_text(errors.from_engine(exc, staged), target)) from exc
    outcome = _move_rows(conn, table, [name for name, _, _ in found], numbered)
    conn.execute(f"DROP TABLE {NUMBERED}")
    conn.execute(f"DROP TABLE {STAGE}")
    return outcome


def _in_client_text(error: errors.ServerError, target: Target) -> errors.ServerError:
    """An error of the staged statement with its position counted in the client's text."""
    name_end = target.start + len(STAGE)
    if error.offset > name_end:
        return dataclasses.replace(error, offset=error.offset - name_end + target.end)
    if error.offset > target.start:
        return dataclasses.replace(error, offset=target.start + 1)
    return error


def _move_rows(
    conn: duckdb.DuckDBPyConnection,
    table: str,
    names: list[str],
    numbered: dict[str, SerialColumn],
) -> Changed:
    """Inserts the rows of the stage into `table` in the order the statement gave them,
    each 0 of a numbered column replaced by the next number.

    A column's counter starts at the highest value the table holds (at least the first
    number less one); a row with 0 takes the counter plus one, a row with a larger value
    moves the counter up to it. So the number of a row with 0 is the count of 0s up to it
    plus the largest of the counter's start and, for each earlier row with a value, that
    value less the count of 0s before it."""
    serial_names = [name for name in names if name.lower() in numbered]
    zeros, highest, given = [], [], []
    values = [quote(name) for name in names]
    for j, name in enumerate(serial_names):
        column, serial = quote(name), numbered[name.lower()]
        (base,) = conn.execute(
            f"SELECT greatest(coalesce(max({column}), 0), ?) FROM {table}", [serial.start - 1]
        ).fetchone() or (0,)
        zeros.append(f"sum(CASE WHEN {column} = 0 THEN 1 ELSE 0 END) OVER w AS nivra_zeros_{j}")
        highest.append(
            f"max(CASE WHEN {column} <> 0 THEN {column} - nivra_zeros_{j} END) OVER w "
            f"AS nivra_highest_{j}"
        )
        number = f"nivra_zeros_{j} + greatest({int(base)}, coalesce(nivra_highest_{j}, 0))"
        values[names.index(name)] = f"CASE WHEN {column} = 0 THEN {number} ELSE {column} END"
        given.append(f"CASE WHEN {column} = 0 THEN {number} END AS nivra_given_{j}")
    window = "WINDOW w AS (ORDER BY nivra_row ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"
    counted = f"SELECT *, rowid AS nivra_row, {', '.join(zeros)} FROM {STAGE} {window}"
    ranked = f"SELECT *, {', '.join(highest)} FROM ({counted}) {window}"
    conn.execute(
        f"CREATE OR REPLACE TEMP TABLE {NUMBERED} AS SELECT nivra_row, "
        + ", ".join([*(f"{v} AS {quote(n)}" for v, n in zip(values, names, strict=True)), *given])
        + f" FROM ({ranked})"
    )
    column_list = ", ".join(quote(name) for name in names)
    conn.execute(
        f"INSERT INTO {table} ({column_list}) SELECT {column_list} FROM {NUMBERED} "
        "ORDER BY nivra_row"
    )
    last = ", ".join(["count(*)", *(f"max(nivra_given_{j})" for j in range(len(serial_names)))])
    rows, *numbers = conn.execute(f"SELECT {last} FROM {NUMBERED}").fetchone() or (0,)
    outcome = Changed(int(rows))
    for name, number in zip(serial_names, numbers, strict=True):
        if number is not None:
            outcome.last[numbered[name.lower()].code] = int(number)
    return outcome
