"""A session whose statements an embedded SQL engine runs.

Every client session has one engine connection. The session walks each request list token
by token, in order: a token may run a statement, keep bound values for the next one or
read rows of an open cursor, and adds what it answers to the reply. A server error ends
the walk: the reply then holds what came before it, the error and the closing token.
"""

from __future__ import annotations

import dataclasses
import itertools
import re
import threading
from collections import Counter
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from datetime import date
from typing import Any

import duckdb

from ..lobs import LobStore, locator_image
from ..scripted import (
    EOT,
    TX_STATE_IN_PROGRESS,
    TX_STATE_NONE,
    XACT_BEGIN,
    XACT_COMMIT,
    XACT_ROLLBACK,
    xactstat,
)
from ..session import LoginAnswer, Session, Token
from ..stream import OUTPAR_FEATURE, StreamState
from ..tokens_bind import blob_pieces
from . import binds, bulk, columns, dialect, errors, packed, serials, statements
from .engine import DEFAULT_MEMORY_LIMIT, open_engine, session_connection
from .errors import ServerError

LOGIN_REFUSED = -951
MAX_INSERTDONE_ROWS = 0xFFFF
# The engine's type of a column of NULL parameters (its name quoted), and so of a column
# that takes its type from the values bound.
UNTYPED = "NULL"
# A database name the client may give: a plain word, never a path.
DATABASE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,127}")
SCROLL_ABSOLUTE = 6
FIRST_STATEMENT_ID = 1
# Statements that leave storage behind them: the engine gives it back (to its memory and
# spill files) only at a checkpoint, so one follows each such statement's commit.
FREEING_STATEMENTS = (statements.UPDATE, statements.DELETE, statements.DROP)
MAX_STATEMENT_ID = 0xFFFF
# DROP DATABASE name: drops an in-memory database that no session has open.
DROP_DATABASE = re.compile(r"\s*DROP\s+DATABASE\s+([A-Za-z_][A-Za-z0-9_]{0,127})\s*;?\s*", re.I)
# Statements of the engine's own that attach, detach or switch databases: refused.
ENGINE_DATABASE_WORDS = frozenset(("ATTACH", "DETACH", "USE"))
# The engine keeps a column's updates per row group of at least this many rows: writing
# one value back in each such stretch reaches every row group.
ROWS_PER_GROUP_STEP = 2048
# What a session keeps of the large objects its client has closed (made, or handed out in
# rows) for a later open by locator: past it the ones closed longest ago are given back,
# but not one handed out for a value that a BLOB or CLOB column still holds.
CLOSED_LOB_BYTES = 32 << 20


class _Failed(Exception):
    """Ends the walk of a request list with a server error."""

    def __init__(self, error: ServerError) -> None:
        super().__init__(error)
        self.error = error


@dataclass
class DatabaseConfig:
    """What every session of one server shares: the credentials it accepts and where its
    databases live. Without `database` each database name the clients open is an
    in-memory database of this server, shared by the sessions that name it and kept until
    a client drops it (DROP DATABASE), and a session that names none has a private one,
    gone when the session ends; with `database` (a file) every session works on that file.
    One engine holds them all, with at most `memory_limit` in memory (the engine's size
    text, "512MiB") whatever their number, and spills the rest to disk."""

    user: str
    password: str = field(repr=False)
    database: str | None = None
    memory_limit: str = DEFAULT_MEMORY_LIMIT
    _engine: duckdb.DuckDBPyConnection | None = field(default=None, repr=False)
    # The in-memory databases attached, by the engine's name of each; the sessions that
    # have each one open; those whose freed storage a checkpoint has yet to give back.
    _attached: set[str] = field(default_factory=set, repr=False)
    _users: Counter[str] = field(default_factory=Counter, repr=False)
    _owed: dict[str, int] = field(default_factory=dict, repr=False)
    _private: Iterator[int] = field(default_factory=itertools.count, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def _engine_of_server(self) -> duckdb.DuckDBPyConnection:
        if self._engine is None:
            self._engine = open_engine(self.database or ":memory:", self.memory_limit)
        return self._engine

    def open(self, name: str | None) -> tuple[duckdb.DuckDBPyConnection, str]:
        """A new engine connection for a session that names `name` (or none), and the key
        of the database it works in (give it back to `release`)."""
        with self._lock:
            engine = self._engine_of_server()
            if self.database:
                key = ""
                conn = session_connection(engine)
            else:
                # The engine reserves some names ("main", "system"): the client's go under
                # a prefix of their own, apart from the private ones.
                key = f"db_{name}" if name else f"session_{next(self._private)}"
                if key not in self._attached:
                    engine.execute(f"ATTACH ':memory:' AS {dialect.quote(key)}")
                    self._attached.add(key)
                try:
                    conn = session_connection(engine, key)
                except BaseException:
                    self._forget_private(key)
                    raise
            self._users[key] += 1
            return conn, key

    def release(self, key: str) -> None:
        """A session has closed its connection to database `key`: a private one goes."""
        with self._lock:
            self._users[key] -= 1
            if self._users[key] <= 0:
                del self._users[key]
                self._forget_private(key)

    def _forget_private(self, key: str) -> None:
        if key.startswith("session_") and key in self._attached and self._engine is not None:
            self._detach(key)

    def _detach(self, key: str) -> None:
        assert self._engine is not None
        self._engine.execute(f"DETACH {dialect.quote(key)}")
        self._attached.discard(key)
        self._owed.pop(key, None)

    def drop(self, name: str) -> ServerError | None:
        """Drops the in-memory database `name` and gives back all it held; refused while
        a session (the one asking included) has it open."""
        key = f"db_{name}"
        with self._lock:
            if self.database or key not in self._attached:
                return ServerError(errors.NO_SUCH_DATABASE, name)
            if self._users[key]:
                return ServerError(errors.DATABASE_IN_USE, name)
            self._detach(key)
        return None

    def owe(self, key: str) -> None:
        """Database `key` holds storage that deleted, replaced or rolled-back values freed."""
        with self._lock:
            self._owed[key] = self._owed.get(key, 0) + 1

    def owed(self, key: str) -> int:
        """How often database `key` was owed storage since a checkpoint gave it back (0:
        nothing is owed)."""
        with self._lock:
            return self._owed.get(key, 0)

    def paid(self, key: str, owed: int) -> None:
        """A checkpoint has given back what database `key` was owed `owed` times; what was
        owed since it began stays owed."""
        with self._lock:
            if self._owed.get(key) == owed:
                del self._owed[key]

    def close(self) -> None:
        """Closes the engine and with it every database (a server that stops)."""
        with self._lock:
            if self._engine is not None:
                self._engine.close()
                self._engine = None
            self._attached.clear()
            self._users.clear()
            self._owed.clear()


@dataclass
class Statement:
    stmt_id: int
    sql: str
    analysis: statements.Analysis
    out_types: list[columns.ColumnType] = field(default_factory=list)
    out_names: list[str] = field(default_factory=list)
    run_sql: str = ""  # the text the engine runs (a CREATE TABLE rewritten to its types)
    after: list[str] = field(default_factory=list)  # run after it: declared types kept
    params: list[Any] | None = None  # the values bound for the next execution
    rows: list[tuple[Any, ...]] | None = None  # the open cursor's result
    position: int = 0  # rows handed out so far (0-based index of the next row)
    insert_cursor: bool = False  # opened to take PUT rows
    bulk_sql: str | None = None  # a single-row insert as one statement for many rows
    encode_row: columns.RowEncoder | None = None  # the open cursor's row images
    # An insert into a table whose numbered columns the server fills in.
    target: serials.Target | None = None
    # Result columns that take their type from the values bound (a parameter in the
    # select list): described anew when values of another type are bound.
    typed_by_values: list[int] = field(default_factory=list)
    dropped_database: str | None = None  # DROP DATABASE: the database it drops

    @property
    def is_query(self) -> bool:
        return self.analysis.stmt_type == statements.QUERY


@dataclass
class _Walk:
    """The state of one request list while it is walked."""

    reply: list[Token] = field(default_factory=list)
    stmt: Statement | None = None
    frames: list[dict[str, Any]] | None = None  # SQ_BIND frames waiting for their blobs
    blobs: list[bytes] = field(default_factory=list)  # finished BYTE/TEXT values
    blob: bytearray | None = None  # the BYTE/TEXT value being received
    batch_counts: list[int] | None = None  # NEW-BATCH: rows of each execution
    put_rows: int | None = None  # PUT: rows inserted so far
    named_cursor: bool = False  # SQ_CURNAME came: an open is a query's
    # Rows of a batch not yet inserted: they go to the engine together, before the next
    # token that is not one of the batch's, or before the failure of a later row.
    pending: list[list[Any]] = field(default_factory=list)
    pending_stmt: Statement | None = None


class DatabaseSession(Session):
    def __init__(self, config: DatabaseConfig) -> None:
        self.config = config
        self.conn: duckdb.DuckDBPyConnection | None = None
        self.database: str | None = None
        self.key = ""  # the engine's name of the database the session works in
        self.level = 0
        # The engine's own transaction: begun at the first statement of the session's
        # transaction that is not a query, so that a transaction that only reads holds
        # no snapshot that would keep other sessions' replaced values from being freed.
        self.in_engine = False
        self.aborted = False  # the open transaction failed and can only roll back
        self.freed = False  # the open transaction left storage for a checkpoint to free
        self.updated: set[str] = set()  # tables the open transaction updated
        self.statements: dict[int, Statement] = {}
        self._next_id = FIRST_STATEMENT_ID
        self._blobs: dict[int, bytes] = {}  # BYTE/TEXT values of fetched rows, by handle
        # Large objects of this session: the routine requests and transfers are answered by
        # the store before the walk; BLOB and CLOB columns hand out objects kept in it, one
        # per value. A row keeps its value in the engine, never the object it came from, so
        # the store keeps what is open, the objects of values the database still holds and
        # a bounded part of the other closed ones, and no record of calls.
        self.lobs = LobStore(
            keep_calls=False, closed_limit=CLOSED_LOB_BYTES, still_held=self._values_held
        )
        self._next_blob = 1

    # -- session life ----------------------------------------------------------------------

    def login(self, packet: Any) -> LoginAnswer:
        if packet.username != self.config.user or packet.password != self.config.password:
            return LoginAnswer.reject(LOGIN_REFUSED)
        try:
            self._open(packet.env.get("DATABASE"))
        except _Failed as failed:
            return LoginAnswer.reject(failed.error.code)
        return LoginAnswer.accept()

    def close(self) -> None:
        if self.in_engine:
            # The transaction of a client that left is rolled back here, so that what it
            # wrote is given back as after any other rollback.
            try:
                self._end_transaction(_Walk(), "ROLLBACK")
            except _Failed:
                pass
        self._close_engine()
        # A server that records its connections keeps the session: not what it held.
        self.lobs.clear()
        self.statements.clear()
        self._blobs.clear()

    def _close_engine(self) -> None:
        if self.conn is not None:
            try:
                self.conn.close()
            finally:
                self.conn = None
                self.config.release(self.key)

    def _open(self, name: str | None) -> None:
        if name is not None and not DATABASE_NAME.fullmatch(name):
            raise _Failed(ServerError(errors.MESSAGE_ONLY, f"bad database name {name!r}"))
        if self.conn is not None and name == self.database:
            return
        try:
            conn, key = self.config.open(name)
        except duckdb.Error as exc:
            raise _Failed(errors.from_engine(exc)) from exc
        self._close_engine()
        self.conn, self.database, self.key = conn, name, key
        self.level, self.in_engine, self.freed = 0, False, False
        self.updated.clear()
        self.statements.clear()
        self._blobs.clear()

    @property
    def engine(self) -> duckdb.DuckDBPyConnection:
        if self.conn is None:
            self._open(None)
        assert self.conn is not None
        return self.conn

    # -- the walk --------------------------------------------------------------------------

    def answer(self, requests: list[Token], state: StreamState) -> list[Token]:
        reply = self.lobs.answer(requests, owner=self)
        if reply is not None:
            return reply
        walk = _Walk()
        try:
            for name, fields in requests:
                handler = self._HANDLERS.get(name)
                if handler is None:
                    raise _Failed(ServerError(errors.MESSAGE_ONLY, f"request {name} is not served"))
                try:
                    if name not in _BATCH_TOKENS:
                        self._flush(walk)
                    if name not in ("SQ_BBIND", "SQ_BLOB"):
                        self._finish_binds(walk)
                    handler(self, walk, fields, state)
                except _Failed:
                    raise
                except duckdb.Error as exc:
                    raise _Failed(errors.from_engine(exc)) from exc
                except Exception as exc:  # noqa: BLE001 - a fault of this server's own
                    # The client gets a server error rather than a connection cut short.
                    fault = ServerError(errors.MESSAGE_ONLY, f"{name}: {exc}")
                    raise _Failed(fault) from exc
        except _Stop:
            pass
        except _Failed as failed:
            error = failed.error
            try:
                self._flush(walk)  # the rows before the failing one go in first
            except _Stop:
                return walk.reply
            except _Failed as earlier:
                error = earlier.error
            # A batch answers for the executions that ran before the failing one.
            if walk.batch_counts is not None:
                walk.reply.append(("SQ_NEWBATCH_DONE", {"counts": walk.batch_counts}))
            walk.reply.append(error.token())
            walk.reply.append(EOT)
        return walk.reply

    def _statement(self, walk: _Walk) -> Statement:
        if walk.stmt is None:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "no statement named"))
        return walk.stmt

    def _run(self, sql: str, params: list[Any] | None) -> duckdb.DuckDBPyConnection:
        try:
            return self.engine.execute(sql, params or None)
        except duckdb.Error as exc:
            # The engine gives up the whole transaction at any error inside it.
            self.aborted = self.in_engine
            raise _Failed(errors.from_engine(exc, sql)) from exc

    # -- session and transaction requests --------------------------------------------------

    def _on_protocols(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        # Parameter descriptions are answered without direction bytes, so that feature is
        # left out of the features this server agrees to.
        offered = bytearray(fields["protocols"])
        index, mask = OUTPAR_FEATURE
        if len(offered) > index:
            offered[index] &= ~mask & 0xFF
        walk.reply.append(("SQ_PROTOCOLS", {"protocols": bytes(offered)}))

    def _on_info(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        pass

    def _on_dbopen(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        self._open(fields["dbname"].decode("utf-8"))

    def _on_begin(self, walk: _Walk, fields: Any, state: StreamState) -> None:
        old = self.level
        self.level = 1
        walk.reply.append(xactstat(XACT_BEGIN, self.level, old))

    def _begin_in_engine(self) -> None:
        """Begins the engine's transaction for the session's, before a statement that may
        change data."""
        if self.level and not self.in_engine:
            self._run("BEGIN TRANSACTION", None)
            self.in_engine = True

    def _end_transaction(self, walk: _Walk, word: str) -> None:
        old, self.level = self.level, 0
        in_engine, self.in_engine = self.in_engine, False
        event = XACT_COMMIT if word == "COMMIT" else XACT_ROLLBACK
        failure = None
        if in_engine and word == "COMMIT" and self.aborted:
            word = "ROLLBACK"
            failure = ServerError(
                errors.MESSAGE_ONLY, "the transaction was rolled back after an error in it"
            )
        self.aborted = False
        freed, self.freed = self.freed, False
        updated, self.updated = self.updated, set()
        if in_engine:
            try:
                self.engine.execute(word)
            except duckdb.Error as exc:
                # A transaction the engine gave up after an error cannot commit: it ends.
                failure = errors.from_engine(exc)
                word = "ROLLBACK"
                try:
                    self.engine.execute("ROLLBACK")
                except duckdb.Error:
                    pass
            if word == "ROLLBACK":
                self._free_rolled_back(updated)
            elif freed:
                self.config.owe(self.key)
        # Storage freed by this transaction, or by others while it was open, is given back
        # once no transaction holds it.
        self._give_back_storage()
        walk.reply.append(xactstat(event, 0, old))
        if failure is not None:
            raise _Failed(failure)

    def _free_rolled_back(self, tables: set[str]) -> None:
        """The engine keeps the values a rolled-back update wrote in its columns' storage
        until a change to those columns is committed and checkpointed: one unchanged value
        of each row group of the tables' text and byte columns is written back, in a
        transaction of its own, for the next checkpoint to give the rest back. A table
        another session is changing keeps them until a later rollback or commit."""
        for table in tables:
            try:
                found = self.engine.execute(
                    "SELECT column_name FROM duckdb_columns() WHERE database_name = "
                    "current_database() AND lower(table_name) = lower(?) AND data_type IN "
                    "('BLOB', 'VARCHAR') AND NOT internal",
                    [table],
                ).fetchall()
                if not found:
                    continue
                assignments = ", ".join(
                    f"{dialect.quote(c)} = {dialect.quote(c)}" for (c,) in found
                )
                name = dialect.quote(table)
                self.engine.execute(
                    f"UPDATE {name} SET {assignments} WHERE rowid IN "
                    f"(SELECT min(rowid) FROM {name} GROUP BY rowid // {ROWS_PER_GROUP_STEP})"
                )
            except duckdb.Error:
                continue
            self.config.owe(self.key)

    def _on_commit(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        self._end_transaction(walk, "COMMIT")

    def _on_rollback(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        self._end_transaction(walk, "ROLLBACK")

    def _on_txstate(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        tx_state = TX_STATE_IN_PROGRESS if self.level else TX_STATE_NONE
        walk.reply.append(("SQ_TXSTATE", {"tx_state": tx_state}))

    def _on_eot(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        if walk.batch_counts is not None:
            counts = walk.batch_counts
            walk.reply.append(("SQ_NEWBATCH_DONE", {"counts": counts}))
        if walk.put_rows is not None:
            walk.reply.append(("SQ_DONE", {"rows": walk.put_rows}))
        walk.reply.append(EOT)

    def _on_exit(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        if self.level:
            self._end_transaction(_Walk(), "ROLLBACK")
        walk.reply.append(("SQ_EXIT", {}))

    # -- statements ------------------------------------------------------------------------

    def _table_columns(self, name: str) -> dict[str, columns.ColumnType] | None:
        """The columns of a table by lower-case name: declared types where the table was
        made with them, else the engine's; None when there is no such table."""
        found = self.engine.execute(
            "SELECT column_name, data_type, is_nullable, comment FROM duckdb_columns() "
            "WHERE database_name = current_database() AND lower(table_name) = lower(?) "
            "ORDER BY column_index",
            [name],
        ).fetchall()
        if not found:
            return None
        out = {}
        for col, kind, nullable, comment in found:
            declared = dialect.decode_comment(comment) or columns.column_type(kind)
            out[col.lower()] = dataclasses.replace(declared, nullable=bool(nullable))
        return out

    def _result_types(
        self, sql: str, names: list[str], kinds: list[str]
    ) -> list[columns.ColumnType]:
        """The result columns' types: a column that bears the name of a column of a table
        the query reads, with the same engine type, takes that column's declared type and
        nullability."""
        tables = [self._table_columns(t) for t in statements.named_tables(sql)]
        out = []
        for name, kind in zip(names, kinds, strict=True):
            engine = columns.column_type(kind)
            for cols in tables:
                match = (cols or {}).get(name.lower())
                if match is not None and match.engine_type == engine.engine_type:
                    engine = match
                    break
            out.append(engine)
        return out

    def _new_id(self) -> int:
        for _ in range(MAX_STATEMENT_ID):
            stmt_id = self._next_id
            self._next_id = stmt_id + 1 if stmt_id < MAX_STATEMENT_ID else FIRST_STATEMENT_ID
            if stmt_id not in self.statements:
                return stmt_id
        raise _Failed(ServerError(errors.MESSAGE_ONLY, "too many prepared statements"))

    def _on_prepare(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        sql = fields["statement"].decode("utf-8")
        translation = dialect.translate_create(sql)
        dropped = DROP_DATABASE.fullmatch(sql)
        words = sql.split(None, 1)
        if words and words[0].upper() in ENGINE_DATABASE_WORDS:
            # Which database a session works in is the server's to say (SQ_DBOPEN).
            raise _Failed(ServerError(errors.PERMISSION_DENIED, words[0].upper()))
        try:
            if dropped is not None:
                analysis = statements.Analysis(statements.DROP, 0, False)
            else:
                analysis = statements.analyse(self.engine, translation.sql, self._table_columns)
            names: list[str] = []
            kinds: list[str] = []
            types: list[columns.ColumnType] = []
            if analysis.returns_rows:
                rel = self.engine.sql(sql, params=[None] * analysis.param_count or None)
                names, kinds = list(rel.columns), [str(t) for t in rel.types]
                # A parameter of the select list is untyped until a value is bound, though
                # some engines (DuckDB 1.5) give it a type of their own.
                for column in analysis.select_parameters:
                    if column < len(kinds):
                        kinds[column] = UNTYPED
                types = self._result_types(sql, names, kinds)
        except duckdb.Error as exc:
            raise _Failed(errors.from_engine(exc, sql)) from exc
        self._check_target(sql, analysis)
        stmt = Statement(self._new_id(), sql, analysis, types, names)
        stmt.run_sql, stmt.after = translation.sql, translation.comments()
        stmt.dropped_database = dropped.group(1) if dropped is not None else None
        # A parameter of the select list, or a column of NULLs while every parameter is
        # NULL: its type is that of a value bound.
        stmt.typed_by_values = [i for i, kind in enumerate(kinds) if kind.strip('"') == UNTYPED]
        if analysis.stmt_type == statements.INSERT:
            stmt.bulk_sql = bulk.bulk_insert_sql(translation.sql, analysis.param_count)
            stmt.target = self._numbered_target(sql)
        self.statements[stmt.stmt_id] = stmt
        walk.stmt = stmt
        walk.reply.append(("SQ_DESCRIBE", self._describe(stmt)))
        # Return-type descriptors are read by their wire types alone (see `columns`): a
        # request list names its statement only after the server has read it whole.
        state.coltypes = None

    def _numbered_target(self, sql: str) -> serials.Target | None:
        """Where an insert names its table, when that table has numbered columns."""
        target = serials.insert_target(sql)
        cols = self._table_columns(target.name) if target is not None else None
        numbered = serials.serial_columns(cols or {})
        if target is None or not numbered:
            return None
        return dataclasses.replace(target, serials=numbered)

    def _check_target(self, sql: str, analysis: statements.Analysis) -> None:
        """A data change on a table that does not exist is refused at once, as a query is."""
        if analysis.stmt_type not in (statements.INSERT, statements.UPDATE, statements.DELETE):
            return
        words = sql.split()
        lowered = [w.lower() for w in words]
        for keyword in ("into", "update", "from"):
            if keyword in lowered[:3]:
                i = lowered.index(keyword) + 1
                if i < len(words):
                    name = re.split(r"[\s(]", words[i], maxsplit=1)[0]
                    name = name.split(".")[-1]
                    bare = name.strip('"')
                    if bare and self._table_columns(bare) is None:
                        offset = sql.find(name) + 1
                        raise _Failed(ServerError(errors.UNKNOWN_TABLE, bare, offset))
                return

    @staticmethod
    def _describe(stmt: Statement) -> dict[str, Any]:
        return columns.describe_fields(
            stmt.analysis.stmt_type, stmt.stmt_id, zip(stmt.out_names, stmt.out_types, strict=True)
        )

    def _on_ndescribe(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        pass  # the describe goes with the prepare

    def _on_wantdone(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        walk.reply.append(("SQ_DONE", {}))

    def _on_id(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self.statements.get(fields["stmt_id"])
        if stmt is None:
            raise _Failed(
                ServerError(errors.MESSAGE_ONLY, f"no statement with id {fields['stmt_id']}")
            )
        walk.stmt = stmt

    def _on_cidescribe(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._statement(walk)
        inputs = [
            {"data_type": t.code, "extended_id": t.extended_id, "length": t.length}
            for t in stmt.analysis.param_types
        ]
        walk.reply.append(("SQ_IDESCRIBE", {"input_fields": inputs}))

    # -- bound values ----------------------------------------------------------------------

    def _on_bind(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        walk.frames, walk.blobs, walk.blob = list(fields["values"]), [], None

    def _on_bbind(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        pass

    def _on_blob(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        piece = fields["data"]
        if walk.blob is None:
            walk.blob = bytearray()
        if piece:
            walk.blob += piece
        else:  # the empty piece closes the value
            walk.blobs.append(bytes(walk.blob))
            walk.blob = None

    def _finish_binds(self, walk: _Walk) -> None:
        if walk.frames is None:
            return
        frames, walk.frames = walk.frames, None
        stmt = self._statement(walk)
        try:
            values = [binds.bind_value(f, walk.blobs, self._read_locator) for f in frames]
            for i, kind in enumerate(stmt.analysis.param_types[: len(values)]):
                values[i] = _as_parameter(values[i], kind)
            _check_number_texts(values, stmt.analysis.param_types)
            _check_ranges(values, stmt.analysis.param_types)
        except UnicodeDecodeError as exc:
            raise _Failed(
                ServerError(errors.MESSAGE_ONLY, f"bound text is not UTF-8: {exc}")
            ) from exc
        except (binds.BindError, ValueError) as exc:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, str(exc))) from exc
        stmt.params = values
        self._describe_by_values(walk, stmt)

    def _describe_by_values(self, walk: _Walk, stmt: Statement) -> None:
        """Gives the result columns typed by the values bound the types of these values,
        and describes the statement anew when that changes a column: the client reads the
        rows of the open that follows with that description."""
        if not stmt.typed_by_values:
            return
        try:
            kinds = self.engine.sql(stmt.sql, params=stmt.params or None).types
        except duckdb.Error:
            return  # the open reports the fault
        types = list(stmt.out_types)
        parameters = stmt.analysis.select_parameters
        for i in stmt.typed_by_values:
            kind = str(kinds[i])
            if i in parameters and stmt.params[parameters[i]] is None:
                kind = UNTYPED  # a NULL has no type of its own, whatever the engine says
            types[i] = columns.column_type(kind)
        if types != stmt.out_types:
            stmt.out_types, stmt.encode_row = types, None
            walk.reply.append(("SQ_DESCRIBE", self._describe(stmt)))

    def _read_locator(self, value: bytes) -> bytes:
        try:
            return self.lobs.contents(locator_image(value))
        except KeyError as exc:
            raise binds.BindError("an unknown large-object locator") from exc

    def _keep_lob(self, data: bytes) -> bytes:
        return self.lobs.row_object(data)[4:]  # the locator without its length word

    def _values_held(self, digests: set[str]) -> set[str]:
        """The values among `digests` (their `row_digest`) that a BLOB or CLOB column of
        the open database holds, as this session sees it, its own changes included. While
        the engine cannot tell (a transaction that failed answers nothing but a rollback),
        every one counts as held."""
        if self.conn is None:
            return set()
        if self.aborted:
            return set(digests)
        found: set[str] = set()
        try:
            for table, column in self._large_object_columns():
                rows = self.conn.execute(
                    f"SELECT DISTINCT md5({column}) FROM {table} WHERE {column} IS NOT NULL"
                ).fetchall()
                found.update(digest for (digest,) in rows)
        except duckdb.Error:
            return set(digests)
        return digests & found

    def _large_object_columns(self) -> list[tuple[str, str]]:
        """The tables and columns, quoted, of the open database declared BLOB or CLOB."""
        assert self.conn is not None
        found = self.conn.execute(
            "SELECT schema_name, table_name, column_name, comment FROM duckdb_columns() "
            "WHERE database_name = current_database() AND comment IS NOT NULL"
        ).fetchall()
        out = []
        for schema, table, column, comment in found:
            declared = dialect.decode_comment(comment)
            if declared is not None and declared.is_large_object:
                table_name = f"{dialect.quote(schema)}.{dialect.quote(table)}"
                out.append((table_name, dialect.quote(column)))
        return out

    # -- running statements ----------------------------------------------------------------

    def _execute(self, stmt: Statement, params: list[Any] | None) -> serials.Changed:
        """Runs a statement that is not a query: its count of rows changed, and the numbers
        an insert gave its rows."""
        if len(params or []) != stmt.analysis.param_count:
            raise _Failed(
                ServerError(
                    errors.MESSAGE_ONLY,
                    f"{stmt.analysis.param_count} values expected, {len(params or [])} bound",
                )
            )
        sql = stmt.run_sql or stmt.sql
        if stmt.target is not None:
            return self._numbered_insert(stmt.target, sql, params)
        if stmt.dropped_database is not None:
            dropped = self.config.drop(stmt.dropped_database)
            if dropped is not None:
                raise _Failed(dropped)
            return serials.Changed(0)
        self._begin_in_engine()
        updated = _updated_table(sql) if stmt.analysis.stmt_type == statements.UPDATE else None
        if updated is not None and self.in_engine:
            self.updated.add(updated)  # a failed update may have written values too
        try:
            result = self._run(sql, params)
        except _Failed:
            if updated is not None and not self.in_engine:  # rolled back as it failed
                self._free_rolled_back({updated})
                self._give_back_storage()
            raise
        for extra in stmt.after:
            self._run(extra, None)
        changed = serials.Changed(0)
        if stmt.analysis.stmt_type in (statements.INSERT, statements.UPDATE, statements.DELETE):
            try:
                row = result.fetchone()
            except duckdb.Error:
                row = None
            changed = serials.Changed(int(row[0]) if row and isinstance(row[0], int) else 0)
        if stmt.analysis.stmt_type in FREEING_STATEMENTS:
            self.freed = True
            if not self.level:  # committed as it ran
                self.freed = False
                self.updated.clear()
                self.config.owe(self.key)
                self._give_back_storage()
        return changed

    def _give_back_storage(self) -> None:
        """A checkpoint, when the database holds storage that deleted, replaced or
        rolled-back values freed: the engine gives it back to its memory. The engine
        refuses one while another session's transaction writes; the end of that
        transaction, or of any later one, tries again."""
        owed = self.config.owed(self.key)
        if not owed or self.in_engine:
            return
        try:
            self.engine.execute("CHECKPOINT")
        except duckdb.Error:
            return
        self.config.paid(self.key, owed)

    def _numbered_insert(
        self, target: serials.Target, sql: str, params: list[Any] | None
    ) -> serials.Changed:
        """An insert into a table with numbered columns, in a transaction of its own
        outside the client's: its steps go in whole or not at all."""
        self._begin_in_engine()
        own = not self.level
        try:
            if own:
                self.engine.execute("BEGIN TRANSACTION")
            changed = serials.insert(self.engine, sql, params, target)
            if own:
                self.engine.execute("COMMIT")
        except (duckdb.Error, serials.Refused) as exc:
            if own:
                try:
                    self.engine.execute("ROLLBACK")
                except duckdb.Error:
                    pass
            # The engine gives up the whole transaction at any error inside it.
            self.aborted = self.in_engine
            found = exc.error if isinstance(exc, serials.Refused) else errors.from_engine(exc, sql)
            raise _Failed(found) from exc
        return changed

    def _on_execute(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._statement(walk)
        if stmt.is_query:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "a query is opened, not executed"))
        word = stmt.analysis.transaction_word
        if word in ("COMMIT", "ROLLBACK"):
            walk.reply.append(("SQ_DONE", {"rows": 0}))
            self._end_transaction(walk, word)
            return
        if word == "BEGIN":
            walk.reply.append(("SQ_DONE", {"rows": 0}))
            self._on_begin(walk, fields, state)
            return
        if walk.batch_counts is not None and stmt.bulk_sql is not None:
            self._defer(walk, stmt, stmt.params or [])
            return
        self._flush(walk)  # rows held back run first
        done = self._execute(stmt, stmt.params)
        if walk.batch_counts is not None:
            walk.batch_counts.append(done.rows)
            return
        # The numbers an insert gave: a SERIAL's with the count, the 64-bit ones before it.
        numbers = done.last
        if columns.SERIAL8 in numbers or columns.BIGSERIAL in numbers:
            insert_done = {
                "rowcount": min(done.rows, MAX_INSERTDONE_ROWS),
                "serial8": numbers.get(columns.SERIAL8, 0),
                "bigserial": numbers.get(columns.BIGSERIAL, 0),
            }
            walk.reply.append(("SQ_INSERTDONE", insert_done))
        finished: dict[str, int] = {"rows": done.rows}
        if columns.SERIAL in numbers:
            finished["serial_id"] = numbers[columns.SERIAL]
        walk.reply.append(("SQ_DONE", finished))

    def _on_newbatch(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        if walk.put_rows is None:  # a NEW-BATCH batch; a PUT batch only announces its rows
            walk.batch_counts = []

    def _on_curname(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        self._statement(walk).insert_cursor = False
        walk.named_cursor = True

    def _on_scroll(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        pass  # every cursor keeps its whole result, so any cursor can scroll

    def _on_open(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._statement(walk)
        if not walk.named_cursor:  # no cursor name: an insert cursor for PUT rows
            if stmt.analysis.stmt_type != statements.INSERT:
                raise _Failed(ServerError(errors.MESSAGE_ONLY, "only an insert takes PUT rows"))
            stmt.insert_cursor = True
            walk.put_rows = 0
            return
        if not stmt.is_query:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "only a query opens a cursor"))
        self._release_blobs()
        if len(stmt.params or []) != stmt.analysis.param_count:
            raise _Failed(
                ServerError(
                    errors.MESSAGE_ONLY,
                    f"{stmt.analysis.param_count} values expected, {len(stmt.params or [])} bound",
                )
            )
        result = self._run(stmt.sql, stmt.params)
        try:
            stmt.rows = result.fetchall()
        except duckdb.Error as exc:
            raise _Failed(errors.from_engine(exc, stmt.sql)) from exc
        stmt.position = 0

    def _on_put(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._statement(walk)
        if walk.put_rows is None:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "PUT rows need an insert cursor"))
        kinds = stmt.analysis.param_types
        for image in fields["rows"]:
            try:
                values = columns.read_put_row(image, kinds)
            except Exception as exc:  # noqa: BLE001 - a row image this server cannot read
                raise _Failed(ServerError(errors.MESSAGE_ONLY, f"bad PUT row: {exc}")) from exc
            values = [_as_parameter(v, kind) for v, kind in zip(values, kinds, strict=True)]
            try:
                _check_ranges(values, kinds)
                if stmt.bulk_sql is not None:
                    self._defer(walk, stmt, values)
                    continue
                self._execute(stmt, values)
            except _Stop:
                raise
            except _Failed as failed:
                self._flush(walk)  # the rows before this one go in first
                self._put_failed(walk, failed.error)
            walk.put_rows += 1

    def _put_failed(self, walk: _Walk, error: ServerError) -> None:
        """Ends a PUT batch with its error and the count of rows inserted before it."""
        walk.reply.append(
            (
                "SQ_PUTERR",
                {
                    "rows_inserted": walk.put_rows,
                    "code": error.code,
                    "offset": error.offset,
                    "error_info": error.info.encode("utf-8"),
                },
            )
        )
        walk.put_rows = None
        walk.reply.append(EOT)
        raise _Stop

    # -- batches in bulk -------------------------------------------------------------------

    def _defer(self, walk: _Walk, stmt: Statement, values: list[Any]) -> None:
        if walk.pending_stmt is not stmt:
            self._flush(walk)
        walk.pending_stmt = stmt
        walk.pending.append(values)

    def _flush(self, walk: _Walk) -> None:
        """Inserts the rows a batch holds back, and counts them; a failure is the batch's
        (NEW-BATCH) or the PUT batch's."""
        rows, stmt = walk.pending, walk.pending_stmt
        if not rows or stmt is None:
            return
        walk.pending, walk.pending_stmt = [], None
        done, error = self._insert_rows(stmt, rows)
        if walk.put_rows is not None:
            walk.put_rows += done
            if error is not None:
                self._put_failed(walk, error)
            return
        if walk.batch_counts is not None:
            walk.batch_counts.extend([1] * done)
        if error is not None:
            raise _Failed(error)

    def _insert_rows(
        self, stmt: Statement, rows: list[list[Any]]
    ) -> tuple[int, ServerError | None]:
        """Inserts the rows in one statement when it can; the rows inserted and the error
        of the first row that failed."""
        values = bulk.columns_of(rows, stmt.analysis.param_count)
        if stmt.bulk_sql is not None and values is not None and len(rows) > 1:
            try:
                self._begin_in_engine()
                if stmt.target is not None:
                    self._numbered_insert(stmt.target, stmt.bulk_sql, values)
                else:
                    self._run(stmt.bulk_sql, values)
                return len(rows), None
            except _Failed as failed:
                if self.in_engine:
                    # The engine gave up the whole transaction: no row can be tried again.
                    return 0, failed.error
                # The failed statement inserted nothing: find the failing row.
        for done, row in enumerate(rows):
            try:
                self._execute(stmt, row)
            except _Failed as failed:
                return done, failed.error
        return len(rows), None

    def _on_ret_type(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        pass  # values travel in the forms the descriptions announce

    # -- fetching --------------------------------------------------------------------------

    def _keep_blob(self, data: bytes) -> int:
        handle = self._next_blob
        self._next_blob += 1
        self._blobs[handle] = data
        return handle

    def _release_blobs(self) -> None:
        self._blobs.clear()

    def _send_rows(self, walk: _Walk, stmt: Statement, start: int, most: int, room: int) -> None:
        rows = stmt.rows or []
        used, sent = 0, 0
        position = start
        if stmt.encode_row is None:
            stmt.encode_row = columns.row_encoder(stmt.out_types, self._keep_blob, self._keep_lob)
        encode = stmt.encode_row
        while position < len(rows) and sent < most:
            try:
                image = encode(rows[position])
            except columns.OutOfRange as exc:
                raise _Failed(errors.range_error(exc.smallint, exc.value)) from exc
            if sent and used + len(image) > room:
                break
            walk.reply.append(("SQ_TUPLE", {"tuple_data": image}))
            used += len(image)
            sent += 1
            position += 1
        stmt.position = position

    def _open_rows(self, walk: _Walk) -> Statement:
        stmt = self._statement(walk)
        if stmt.rows is None:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "the cursor is not open"))
        return stmt

    def _on_nfetch(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._open_rows(walk)
        most = max(1, fields["fetch_array_size"])
        self._send_rows(walk, stmt, stmt.position, most, fields["tuple_buffer_size"])

    def _on_sfetch(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._open_rows(walk)
        if fields["scrolltype"] != SCROLL_ABSOLUTE:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "only absolute positions are served"))
        start = max(fields["offset"], 1) - 1
        most = len(stmt.rows or [])
        self._send_rows(walk, stmt, start, most, fields["tuple_buffer_size"])

    def _on_fetchblob(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        handle = columns.descriptor_handle(fields["blob_descriptor"])
        data = self._blobs.get(handle) if handle is not None else None
        if data is None:
            raise _Failed(ServerError(errors.MESSAGE_ONLY, "unknown blob descriptor"))
        for piece in blob_pieces(data)[:-1]:
            walk.reply.append(("SQ_BLOB", piece))

    def _on_close(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._statement(walk)
        stmt.rows, stmt.position, stmt.insert_cursor = None, 0, False

    def _on_release(self, walk: _Walk, fields: dict[str, Any], state: StreamState) -> None:
        stmt = self._statement(walk)
        self.statements.pop(stmt.stmt_id, None)
        walk.stmt = None

    _HANDLERS: dict[str, Callable[[DatabaseSession, _Walk, dict[str, Any], StreamState], None]]


def _updated_table(sql: str) -> str | None:
    """The table an UPDATE names (its last name part, unquoted)."""
    found = _UPDATE_TARGET.match(sql)
    if found is None:
        return None
    return found.group(1).rsplit(".", 1)[-1].strip('"')


_UPDATE_TARGET = re.compile(r"\s*UPDATE\s+(?:ONLY\s+)?((?:\"[^\"]+\"|[\w.]+)+)", re.I)


def _as_parameter(value: Any, kind: columns.ColumnType) -> Any:
    """A bound value in the form the engine stores for the parameter's declared type."""
    if isinstance(value, binds.Months):
        is_months = kind.code == columns.INTERVAL and kind.engine_type == "INTEGER"
        return int(value) if is_months else value.as_engine_value()
    if isinstance(value, bytes) and kind.engine_type != "BLOB":
        return value.decode("utf-8")
    if kind.code == columns.DATETIME and isinstance(value, date):
        return packed.fit_datetime(value, kind.length)  # as the column keeps it
    return value


# Text the server reads as a number: blanks around one sign, ASCII digits with at most one
# point, and an exponent. The engine would also take digit separators, hexadecimal and the
# names of the infinities and NaN, which the server refuses.
_NUMBER_TEXT = re.compile(
    r"[ \t\n\v\f\r]*[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?[ \t\n\v\f\r]*"
)
_NUMBER_CODES = frozenset(
    (*columns.INT_LIMITS, columns.INT8, columns.FLOAT, columns.SMALLFLOAT, columns.DECIMAL)
)


def _check_number_texts(values: list[Any], kinds: list[columns.ColumnType]) -> None:
    """Refuses text bound for a number that is no number the server reads."""
    for value, kind in zip(values, kinds, strict=False):
        if isinstance(value, str) and kind.code in _NUMBER_CODES:
            if not _NUMBER_TEXT.fullmatch(value):
                raise _Failed(ServerError(errors.NOT_A_NUMBER, value))


def _check_ranges(values: list[Any], kinds: list[columns.ColumnType]) -> None:
    """Refuses an integer that the column it goes into cannot hold (the engine's own
    column would take the smallest value, which reads back as NULL)."""
    for value, kind in zip(values, kinds, strict=False):
        if columns.out_of_range(kind, value):
            raise _Failed(errors.range_error(kind.code == columns.SMALLINT, value))


class _Stop(_Failed):
    """Ends the walk after a reply that already holds its error and closing token."""

    def __init__(self) -> None:
        Exception.__init__(self)


# The tokens of the rows of a batch: the rows they hold back wait for the next other token.
_BATCH_TOKENS = ("SQ_ID", "SQ_BIND", "SQ_BBIND", "SQ_BLOB", "SQ_EXECUTE", "SQ_PUT")

DatabaseSession._HANDLERS = {
    "SQ_PROTOCOLS": DatabaseSession._on_protocols,
    "SQ_INFO": DatabaseSession._on_info,
    "SQ_DBOPEN": DatabaseSession._on_dbopen,
    "SQ_BEGIN": DatabaseSession._on_begin,
    "SQ_COMMIT": DatabaseSession._on_commit,
    "SQ_ROLLBACK": DatabaseSession._on_rollback,
    "SQ_TXSTATE": DatabaseSession._on_txstate,
    "SQ_EOT": DatabaseSession._on_eot,
    "SQ_EXIT": DatabaseSession._on_exit,
    "SQ_PREPARE": DatabaseSession._on_prepare,
    "SQ_NDESCRIBE": DatabaseSession._on_ndescribe,
    "SQ_WANTDONE": DatabaseSession._on_wantdone,
    "SQ_ID": DatabaseSession._on_id,
    "SQ_CIDESCRIBE": DatabaseSession._on_cidescribe,
    "SQ_BIND": DatabaseSession._on_bind,
    "SQ_BBIND": DatabaseSession._on_bbind,
    "SQ_BLOB": DatabaseSession._on_blob,
    "SQ_EXECUTE": DatabaseSession._on_execute,
    "SQ_NEWBATCH": DatabaseSession._on_newbatch,
    "SQ_CURNAME": DatabaseSession._on_curname,
    "SQ_SCROLL": DatabaseSession._on_scroll,
    "SQ_OPEN": DatabaseSession._on_open,
    "SQ_PUT": DatabaseSession._on_put,
    "SQ_RET_TYPE": DatabaseSession._on_ret_type,
    "SQ_NFETCH": DatabaseSession._on_nfetch,
    "SQ_SFETCH": DatabaseSession._on_sfetch,
    "SQ_FETCHBLOB": DatabaseSession._on_fetchblob,
    "SQ_CLOSE": DatabaseSession._on_close,
    "SQ_RELEASE": DatabaseSession._on_release,
}


def session_factory(config: DatabaseConfig) -> Callable[[], DatabaseSession]:
    """What a server takes to give each connection its own session on `config`."""
    return lambda: DatabaseSession(config)
