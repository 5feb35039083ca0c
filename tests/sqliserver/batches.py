"""A catalogue session that also takes parameter values.

`BatchSession` answers, on top of what `CatalogueSession` answers:

- a single-row bind (SQ_ID, SQ_BIND with its BYTE and TEXT pieces, SQ_EOT), kept for the
  execute or open that follows;
- a NEW-BATCH batch (SQ_ID, SQ_NEWBATCH, per row SQ_BIND and SQ_EXECUTE, SQ_EOT), answered
  with SQ_NEWBATCH_DONE (unless the statement says `newbatch_done=False`) and one SQ_DONE
  per row;
- a PUT batch through an insert cursor (SQ_ID, SQ_OPEN, SQ_RET_TYPE, SQ_NEWBATCH, SQ_PUT
  tokens, SQ_EOT), answered with SQ_INSERTDONE and SQ_DONE, or with SQ_PUTERR after the
  rows before a failing one;
- executes of a statement with parameters, one row each.

Every row executed is recorded in `executions` as an `Execution`: the statement text, how
it came (`BIND`, `NEWBATCH`, `PUT`) and its values, decoded: numbers as numbers, text and
other forms as their wire bytes (DECIMAL, DATETIME and INTERVAL values as their packed
images), BYTE and TEXT values as the bytes of their pieces, NULL as None. A statement's
`error_at_row` makes the execution of that row (counted from 0 over all rows executed for
the prepared statement) fail with `row_error`; the rows before it stay executed.
Parameters with direction 1 get the statement's `returning` rows back.

    catalogue = Catalogue({"insert into t values (?)": BatchStatement(
        stmt_type=STMT_INSERT_PUT, parameters=[InputField(data_type=INTEGER, length=4)])})
    server = start_server(lambda: BatchSession(catalogue))
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from .catalogue import Catalogue, Prepared, Statement
from .lobs import CatalogueLobSession, LobStore
from .rows import (
    BIGINT,
    BOOLEAN,
    CHAR,
    DATE,
    DATETIME,
    DECIMAL,
    FLOAT,
    INTEGER,
    INTERVAL,
    LVARCHAR,
    NCHAR,
    NVARCHAR,
    SERIAL,
    SMALLFLOAT,
    SMALLINT,
    TIMESTAMP_TZ,
    UDTFIXED,
    UDTVAR,
    VARCHAR,
    XID_BOOLEAN,
    packed_byte_count,
)
from .scripted import EOT, server_error
from .session import Reply, Token
from .stream import StreamState
from .tokens import REPLY, encode
from .tokens_describe import IDESCRIBE, IDescribe
from .wire import Reader

# How rows arrive.
BIND, NEWBATCH, PUT = "bind", "newbatch", "put"
STMT_INSERT_PUT = 6  # the statement type of an insert that may take PUT batches
BYTE_TYPES = (11, 12)
DIRECTION_OUT = 1


@dataclass
class Execution:
    text: str
    path: str
    values: tuple[Any, ...]


@dataclass
class BatchStatement(Statement):
    error_at_row: int | None = None
    row_error: tuple[int, bytes] = (-239, b"duplicate value")
    newbatch_done: bool = True


def _bound_values(requests: Sequence[Token]) -> tuple[Any, ...]:
    """The values of an SQ_BIND and of the SQ_BLOB pieces that follow it (in `requests`,
    which starts with the SQ_BIND)."""
    _, bind = requests[0]
    pieces = iter(requests[1:])
    values: list[Any] = []
    for value in bind["values"]:
        if value["type"] in BYTE_TYPES and value["value"] is not None:
            data = b""
            for name, fields in pieces:
                if name == "SQ_BBIND":
                    continue
                if name != "SQ_BLOB":
                    raise ValueError(f"{name} where blob pieces were expected")
                if not fields["data"]:
                    break
                data += fields["data"]
            values.append(data)
        else:
            values.append(value["value"])
    return tuple(values)


def _split_rows(tokens: Sequence[Token]) -> list[list[Token]]:
    """The tokens of a NEW-BATCH request between its header and SQ_EOT, one list per row
    (each ending with its SQ_EXECUTE)."""
    rows: list[list[Token]] = [[]]
    for token in tokens:
        rows[-1].append(token)
        if token[0] == "SQ_EXECUTE":
            rows.append([])
    if rows[-1]:
        raise ValueError("a batch row without SQ_EXECUTE")
    return rows[:-1]


def _put_value(r: Reader, param: Any) -> Any:
    """One value of a PUT row image, read by its parameter's type."""
    kind = param.data_type & 0xFF
    fixed = {SMALLINT: (">h", -(2**15)), INTEGER: (">i", -(2**31)), SERIAL: (">i", -(2**31)),
             DATE: (">i", -(2**31)), BIGINT: (">q", -(2**63))}
    if kind in fixed:
        fmt, null = fixed[kind]
        (value,) = struct.unpack(fmt, r.take(struct.calcsize(fmt)))
        return None if value == null else value
    if kind in (FLOAT, SMALLFLOAT):
        raw = r.take(8 if kind == FLOAT else 4)
        return None if raw == b"\xff" * len(raw) else struct.unpack(">d" if kind == FLOAT else ">f",
                                                                  raw)[0]
    if kind in (CHAR, NCHAR):
        return r.take(param.length)
    if kind in (VARCHAR, NVARCHAR):
        return r.take(r.u16())
    if kind in (DECIMAL, DATETIME, INTERVAL):
        # Packed images, as the column's qualifier sizes them; a NULL is all zeros.
        return r.take(packed_byte_count(param.length))
    if kind == TIMESTAMP_TZ:
        return r.take(packed_byte_count(param.length) + 2)  # and the UTC offset
    if kind in (UDTVAR, LVARCHAR):
        null = r.take(1) != b"\x00"
        data = r.take(r.u32())
        return None if null else data
    if kind == BOOLEAN or (kind == UDTFIXED and param.extended_id == XID_BOOLEAN):
        # A null flag, the value's length (0 for NULL), then its one-byte slot either way.
        null = r.take(1) != b"\x00"
        r.u32()
        value = r.take(1) == b"\x01"
        return None if null else value
    raise ValueError(f"no PUT reader for parameter type {param.data_type}")


def _put_rows(images: Sequence[bytes], params: Sequence[Any]) -> list[tuple[Any, ...]]:
    rows = []
    for image in images:
        r = Reader(image)
        rows.append(tuple(_put_value(r, p) for p in params))
        if not r.at_end():
            raise ValueError(f"{r.remaining} bytes left in a PUT row image")
    return rows


class BatchSession(CatalogueLobSession):
    """Large objects are answered from `store` first, so values can be bound through
    temporary large objects."""

    def __init__(self, catalogue: Catalogue, store: LobStore | None = None) -> None:
        super().__init__(catalogue, store or LobStore())
        self.executions: list[Execution] = []
        self.bound: dict[int, tuple[Any, ...]] = {}  # statement id -> the row bound last
        self.rows_run: dict[int, int] = {}  # statement id -> rows executed (or failed)
        self.stream = StreamState()

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        self.stream = state
        return super().answer(requests, state)

    def rows_of(self, text: str) -> list[tuple[Any, ...]]:
        return [e.values for e in self.executions if e.text == text]

    def _on_statement(self, p: Prepared, stmt_id: int, names: list[str],
                      requests: list[Token]) -> Reply:
        if names == ["SQ_CIDESCRIBE", "SQ_EOT"] and "describe_input" not in p.statement.errors:
            # Each parameter's direction goes out when the connection agreed on it.
            described = IDescribe(input_fields=list(p.statement.parameters))
            return IDESCRIBE.encode(described, outpar=self.stream.outpar) + encode(
                "SQ_EOT", {}, REPLY)
        if names[0] == "SQ_BIND":
            self.bound[stmt_id] = _bound_values(requests[1:-1])
            return [EOT]
        if names[0] == "SQ_NEWBATCH":
            return self._newbatch(p, stmt_id, requests[2:-1])
        if names[0] == "SQ_OPEN":
            return self._put(p, stmt_id, requests[2:-1])
        if names == ["SQ_EXECUTE", "SQ_EOT"] and p.statement.parameters:
            values = self.bound.pop(stmt_id, ())
            error = self._run_rows(p, stmt_id, [values], BIND)
            if error is not None:
                return [*error, EOT]
        elif names[-2:] == ["SQ_OPEN", "SQ_EOT"] and stmt_id in self.bound:
            self.executions.append(Execution(p.text, BIND, self.bound.pop(stmt_id)))
        return super()._on_statement(p, stmt_id, names, requests)

    def _run_rows(self, p: Prepared, stmt_id: int, rows: Sequence[tuple[Any, ...]],
                  path: str) -> list[Token] | None:
        """Executes the rows in order; the tokens of a row error, or None when all ran."""
        stmt = p.statement
        for values in rows:
            row = self.rows_run.get(stmt_id, 0)
            self.rows_run[stmt_id] = row + 1
            if isinstance(stmt, BatchStatement) and stmt.error_at_row == row:
                code, text = stmt.row_error
                return [server_error(code, text)]
            self.executions.append(Execution(p.text, path, values))
        return None

    def _newbatch(self, p: Prepared, stmt_id: int, tokens: list[Token]) -> Reply:
        stmt = p.statement
        rows = [_bound_values(r[:-1]) if r[0][0] == "SQ_BIND" else ()
                for r in _split_rows(tokens)]
        before = len(self.executions)
        error = self._run_rows(p, stmt_id, rows, NEWBATCH)
        done = len(self.executions) - before
        reply: list[Token] = []
        if not isinstance(stmt, BatchStatement) or stmt.newbatch_done:
            reply.append(("SQ_NEWBATCH_DONE", {"counts": [stmt.rowcount] * done}))
        reply += [("SQ_DONE", {"rows": stmt.rowcount, "serial_id": stmt.rowid})] * done
        return [*reply, *(error or []), EOT]

    def _put(self, p: Prepared, stmt_id: int, tokens: list[Token]) -> Reply:
        stmt = p.statement
        images = [image for name, fields in tokens if name == "SQ_PUT" for image in fields["rows"]]
        header = next((fields for name, fields in tokens if name == "SQ_NEWBATCH"), None)
        if header is not None and header["row_count"] != len(images):
            return [server_error(-999, b"PUT rows differ from the batch header"), EOT]
        before = len(self.executions)
        error = self._run_rows(p, stmt_id, _put_rows(images, stmt.parameters), PUT)
        done = len(self.executions) - before
        if error:
            _, err = error[0]
            return [("SQ_PUTERR", {"rows_inserted": done, **err}), EOT]
        return [("SQ_INSERTDONE", {"rowcount": done, "serial8": stmt.rowid}),
                ("SQ_DONE", {"rows": done, "serial_id": stmt.rowid}), EOT]


def session_factory(catalogue: Catalogue, store: LobStore | None = None) -> Any:
    """The factory to give a server: each connection gets its own BatchSession, kept in
    the catalogue's `sessions`; all share one large-object store."""
    shared = store or LobStore()

    def make() -> BatchSession:
        s = BatchSession(catalogue, shared)
        catalogue.sessions.append(s)  # type: ignore[arg-type]
        return s

    return make


