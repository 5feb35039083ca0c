"""Replayed answers: a session that serves fixed results from bytes encoded once, so that a
client can be measured against a server that costs almost nothing.

The results are given up front as `ReplayStatement`s, keyed by their exact statement text:
a query's rows are encoded once, each as its SQ_TUPLE token, by the database mode's column
codecs; every fetch answers with a slice of those bytes, as many rows as the client's fetch
asks for and its tuple buffer holds (at least one). A query may be `keyed`: its first bound
value (an id from 1) picks the one row it returns. A query may be `repeated`: its rows come
round that many times, to stream more rows than are kept. Any other statement in the table
(an INSERT) is acknowledged at once: every PUT row, NEW-BATCH execution or execute counts as
one row changed, and nothing is stored.

`ReplayServer` is the test server for such sessions: it keeps no record of the requests and
replies (a benchmark sends millions of rows) and does not read its row replies back.
"""

from __future__ import annotations

import socket
from array import array
from bisect import bisect_right
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from .database.columns import DECIMAL, ColumnType, describe_fields, encode_value
from .database.packed import unpack_decimal
from .scripted import EOT, SessionState, server_error, standard_reply
from .server import Connection, SqliServer
from .session import Reply, Session, Token
from .stream import StreamState
from .tokens import REPLY, encode_all
from .tokens_describe import IDESCRIBE, IDescribe, InputField
from .tokens_reply import SQ_TUPLE, TUPLE, Tuple

QUERY, INSERT = 2, 6  # statement types of the describe
NOT_REPLAYED = -201  # the server's error for a statement text it does not know
UNKNOWN_STATEMENT = -746


def _no_blobs(data: bytes) -> int:
    raise ValueError("replayed rows hold no BYTE or TEXT values")


class RowTokens:
    """The rows of one result, each as its SQ_TUPLE token, one after another."""

    def __init__(self, types: Sequence[ColumnType], rows: Sequence[Sequence[Any]]) -> None:
        tokens = bytearray()
        self._offsets = array("Q", [0])  # where each row's token starts, and the end
        self._image_ends = array("Q", [0])  # running total of the row images' sizes
        for row in rows:
            image = b"".join(
                encode_value(kind, value, _no_blobs) for kind, value in zip(types, row, strict=True)
            )
            tokens += TUPLE.encode(Tuple(0, image))
            self._offsets.append(len(tokens))
            self._image_ends.append(self._image_ends[-1] + len(image))
        self.tokens = bytes(tokens)

    def save(self, path: str) -> None:
        """Writes the encoded rows to a file that `load` reads back."""
        with open(path, "wb") as f:
            for part in (self._offsets, self._image_ends):
                f.write(len(part).to_bytes(8, "little"))
                part.tofile(f)
            f.write(self.tokens)

    @classmethod
    def load(cls, path: str) -> RowTokens:
        self = cls.__new__(cls)
        with open(path, "rb") as f:
            parts = []
            for _ in range(2):
                part = array("Q")
                part.fromfile(f, int.from_bytes(f.read(8), "little"))
                parts.append(part)
            self._offsets, self._image_ends = parts
            self.tokens = f.read()
        return self

    def __len__(self) -> int:
        return len(self._offsets) - 1

    def take(self, first: int, most: int, room: int) -> tuple[bytes, int]:
        """Tokens of up to `most` rows from row `first` whose images fit `room` bytes (at
        least one row), and how many rows they are."""
        last = min(first + most, len(self))
        if last <= first:
            return b"", 0
        limit = self._image_ends[first] + room
        fit = bisect_right(self._image_ends, limit, first, last + 1) - 1
        end = max(fit, first + 1)
        return self.tokens[self._offsets[first] : self._offsets[end]], end - first


@dataclass
class ReplayStatement:
    """One statement the session knows: its type, result columns and parameters."""

    stmt_type: int
    params: list[ColumnType] = field(default_factory=list)
    columns: list[tuple[str, ColumnType]] = field(default_factory=list)
    rows: RowTokens | None = None
    keyed: bool = False  # the first bound value picks the one row returned (ids from 1)
    repeated: int = 1  # a query's rows come round this many times

    @classmethod
    def query(
        cls,
        columns: list[tuple[str, ColumnType]],
        rows: RowTokens,
        *,
        params: list[ColumnType] | None = None,
        keyed: bool = False,
        repeated: int = 1,
    ) -> ReplayStatement:
        return cls(QUERY, params or [], columns, rows, keyed, repeated)

    def describe(self, stmt_id: int) -> Token:
        return ("SQ_DESCRIBE", describe_fields(self.stmt_type, stmt_id, self.columns))

def _bound_key(frame: dict[str, Any]) -> Any:
    """A bound value as a number: integers come as such, or packed as DECIMAL."""
    value = frame["value"]
    if frame["type"] == DECIMAL and isinstance(value, bytes):
        number = unpack_decimal(value)
        return int(number) if number is not None and number == int(number) else number
    return value


@dataclass
class _Cursor:
    """A prepared statement of one session and the rows its open cursor has left."""

    stmt: ReplayStatement
    key: Any = None  # the first bound value
    position: int = 0  # next row, counted over every round of a repeated result
    end: int = 0  # one past the last row of the open cursor; 0 while not open

    def open(self) -> None:
        rows = len(self.stmt.rows or ())
        if self.stmt.keyed:
            index = self.key - 1 if isinstance(self.key, int) else -1
            self.position, self.end = (index, index + 1) if 0 <= index < rows else (0, 0)
        else:
            self.position, self.end = 0, rows * self.stmt.repeated

    def fetch(self, most: int, room: int) -> bytes:
        rows = self.stmt.rows
        if rows is None or self.position >= self.end:
            return b""
        first = self.position % len(rows)
        most = min(most, self.end - self.position)
        data, count = rows.take(first, most, room)
        self.position += count
        return data


@dataclass
class _Walk:
    """The state of one request list while it is answered."""

    out: list[bytes] = field(default_factory=list)
    cursor: _Cursor | None = None
    named: bool = False  # SQ_CURNAME came: the open is a query's
    put_rows: int | None = None  # rows of an insert cursor's PUT tokens
    batch_counts: list[int] | None = None  # rows of each NEW-BATCH execution
    outpar: bool = False  # parameter descriptions carry a direction byte

    def add(self, *tokens: Token) -> None:
        self.out.append(encode_all(list(tokens), REPLY))


class _Refused(Exception):
    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code


class ReplaySession(Session):
    """Answers the statements of `statements` (keyed by exact text) from replayed bytes;
    session and transaction requests get the standard answers."""

    def __init__(self, statements: Mapping[str, ReplayStatement]) -> None:
        self.statements = statements
        self.state = SessionState()
        self.cursors: dict[int, _Cursor] = {}
        self._next_id = 1

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        reply = standard_reply(requests, self.state)
        if reply is not None:
            return reply
        walk = _Walk(outpar=state.outpar)
        try:
            for name, fields in requests:
                handler = _HANDLERS.get(name)
                if handler is None:
                    raise _Refused(UNKNOWN_STATEMENT, f"{name} is not replayed")
                handler(self, walk, fields)
        except _Refused as refused:
            walk.out.append(encode_all([server_error(refused.code, str(refused).encode()), EOT],
                                       REPLY))
        return b"".join(walk.out)

    def _cursor(self, walk: _Walk) -> _Cursor:
        if walk.cursor is None:
            raise _Refused(UNKNOWN_STATEMENT, "no statement named")
        return walk.cursor

    def _on_prepare(self, walk: _Walk, fields: dict[str, Any]) -> None:
        text = fields["statement"].decode("utf-8")
        stmt = self.statements.get(text)
        if stmt is None:
            raise _Refused(NOT_REPLAYED, f"not replayed: {text}")
        stmt_id, self._next_id = self._next_id, self._next_id % 0xFFFF + 1
        walk.cursor = self.cursors[stmt_id] = _Cursor(stmt)
        walk.add(stmt.describe(stmt_id))

    def _on_id(self, walk: _Walk, fields: dict[str, Any]) -> None:
        walk.cursor = self.cursors.get(fields["stmt_id"])
        if walk.cursor is None:
            raise _Refused(UNKNOWN_STATEMENT, f"no statement with id {fields['stmt_id']}")

    def _on_cidescribe(self, walk: _Walk, fields: dict[str, Any]) -> None:
        params = [
            InputField(data_type=t.code, extended_id=t.extended_id, length=t.length)
            for t in self._cursor(walk).stmt.params
        ]
        # Direction bytes go with the parameters when both sides offered them.
        walk.out.append(IDESCRIBE.encode(IDescribe(input_fields=params), outpar=walk.outpar))

    def _on_bind(self, walk: _Walk, fields: dict[str, Any]) -> None:
        values = fields["values"]
        self._cursor(walk).key = _bound_key(values[0]) if values else None

    def _on_curname(self, walk: _Walk, fields: dict[str, Any]) -> None:
        walk.named = True

    def _on_open(self, walk: _Walk, fields: dict[str, Any]) -> None:
        cursor = self._cursor(walk)
        if walk.named:
            cursor.open()
        else:  # an insert cursor for PUT rows
            walk.put_rows = 0

    def _on_nfetch(self, walk: _Walk, fields: dict[str, Any]) -> None:
        most = max(1, fields["fetch_array_size"])
        walk.out.append(self._cursor(walk).fetch(most, fields["tuple_buffer_size"]))

    def _on_sfetch(self, walk: _Walk, fields: dict[str, Any]) -> None:
        cursor = self._cursor(walk)
        cursor.position = max(fields["offset"], 1) - 1
        walk.out.append(cursor.fetch(cursor.end, fields["tuple_buffer_size"]))

    def _on_put(self, walk: _Walk, fields: dict[str, Any]) -> None:
        if walk.put_rows is None:
            raise _Refused(UNKNOWN_STATEMENT, "PUT rows need an insert cursor")
        walk.put_rows += fields["count"]

    def _on_newbatch(self, walk: _Walk, fields: dict[str, Any]) -> None:
        if walk.put_rows is None:  # a NEW-BATCH batch; a PUT batch only announces its rows
            walk.batch_counts = []

    def _on_execute(self, walk: _Walk, fields: dict[str, Any]) -> None:
        self._cursor(walk)
        if walk.batch_counts is not None:
            walk.batch_counts.append(1)
        else:
            walk.add(("SQ_DONE", {"rows": 1}))

    def _on_close(self, walk: _Walk, fields: dict[str, Any]) -> None:
        self._cursor(walk).end = 0

    def _on_release(self, walk: _Walk, fields: dict[str, Any]) -> None:
        cursor = self._cursor(walk)
        self.cursors = {k: c for k, c in self.cursors.items() if c is not cursor}
        walk.cursor = None

    def _on_eot(self, walk: _Walk, fields: dict[str, Any]) -> None:
        if walk.batch_counts is not None:
            walk.add(("SQ_NEWBATCH_DONE", {"counts": walk.batch_counts}))
        if walk.put_rows is not None:
            walk.add(("SQ_DONE", {"rows": walk.put_rows}))
        walk.add(EOT)


def _nothing(session: ReplaySession, walk: _Walk, fields: dict[str, Any]) -> None:
    pass


def _done(session: ReplaySession, walk: _Walk, fields: dict[str, Any]) -> None:
    walk.add(("SQ_DONE", {}))


_HANDLERS: dict[str, Callable[[ReplaySession, _Walk, dict[str, Any]], None]] = {
    "SQ_PREPARE": ReplaySession._on_prepare,
    "SQ_NDESCRIBE": _nothing,
    "SQ_WANTDONE": _done,
    "SQ_ID": ReplaySession._on_id,
    "SQ_CIDESCRIBE": ReplaySession._on_cidescribe,
    "SQ_BIND": ReplaySession._on_bind,
    "SQ_BBIND": _nothing,
    "SQ_BLOB": _nothing,
    "SQ_CURNAME": ReplaySession._on_curname,
    "SQ_SCROLL": _nothing,
    "SQ_OPEN": ReplaySession._on_open,
    "SQ_NFETCH": ReplaySession._on_nfetch,
    "SQ_SFETCH": ReplaySession._on_sfetch,
    "SQ_RET_TYPE": _nothing,
    "SQ_PUT": ReplaySession._on_put,
    "SQ_NEWBATCH": ReplaySession._on_newbatch,
    "SQ_EXECUTE": ReplaySession._on_execute,
    "SQ_CLOSE": ReplaySession._on_close,
    "SQ_RELEASE": ReplaySession._on_release,
    "SQ_EOT": ReplaySession._on_eot,
}


class ReplayServer(SqliServer):
    """A test server that keeps no record of what it serves and does not read its row
    replies back: it can stream any number of rows at the cost of slicing bytes."""

    def _exchange(self, sock: socket.socket, conn: Connection) -> bool:
        try:
            return super()._exchange(sock, conn)
        finally:
            conn.requests.clear()
            with self._lock:
                self.requests.clear()
                self.request_bytes.clear()
                self.replies.clear()

    @staticmethod
    def _learn(data: bytes, state: StreamState) -> None:
        if data[:2] != SQ_TUPLE.to_bytes(2, "big"):
            SqliServer._learn(data, state)
