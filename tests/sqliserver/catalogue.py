"""A session that runs statements from a catalogue the test gives it.

The catalogue maps each statement text to a `Statement`: its statement type, result
columns and rows (written with `rows.encode_row`), parameters, the count and row id an
execution reports, RETURNING rows, client-file requests, and server errors scripted at
any step. `CatalogueSession` answers prepare, describe input, execute, open, fetch (as
many rows per reply as asked, as `rows_per_reply` allows and as the fetch buffer holds;
SQ_SFETCH from its absolute position), close and release, BYTE and TEXT blob fetches in
pieces, the describe of a cursor returned as a column value, and the session requests of
`scripted.standard_reply`. Every request list stays recorded by the server, so tests
assert the exact requests.

    catalogue = Catalogue({"select n from t": Statement(columns=[Column("n", INTEGER, 4)],
                                                        rows=[(1,), (2,)])})
    server = start_server(catalogue.session)
"""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from .rows import Column, describe, encode_row
from .scripted import EOT, SessionState, server_error, standard_reply
from .session import Reply, Session, Token
from .stream import StreamState
from .tokens_bind import blob_pieces
from .tokens_describe import IDescribe, InputField

STMT_QUERY = 2
STMT_INSERT = 4
# Steps at which a statement's scripted error can be raised.
STEPS = ("prepare", "describe_input", "execute", "open", "fetch", "close", "release")
NOT_IN_CATALOGUE = -201  # the server's error for a statement text it does not know


@dataclass
class ClientFile:
    """An execution that makes the server read a client file: its name as the server asks
    for it and the size of the pieces it asks for."""

    name: bytes
    buffer_size: int = 4


@dataclass
class Statement:
    stmt_type: int = STMT_QUERY
    columns: list[Column] = field(default_factory=list)
    rows: list[Sequence[Any]] = field(default_factory=list)
    parameters: list[InputField] = field(default_factory=list)
    rowcount: int = 0  # an execution's SQ_DONE count
    rowid: int = 0  # an execution's serial id
    returning: list[Sequence[Any]] = field(default_factory=list)  # rows an execution returns
    rows_per_reply: int | None = None  # at most this many rows in one fetch reply
    # step -> (code, text): a server error at that step; "fetch" errors come with the rows
    # of the fetch whose number (1 = first) is given in `error_at_fetch`.
    errors: dict[str, tuple[int, bytes]] = field(default_factory=dict)
    error_at_fetch: int = 1
    client_file: ClientFile | None = None

    def images(self, encoding: str) -> list[bytes]:
        return [encode_row(self.columns, row, encoding) for row in self.rows]


@dataclass
class Prepared:
    """A statement id that the server handed out."""

    text: str
    statement: Statement
    open: bool = False
    scroll: bool = False
    position: int = 0  # 0-based row of the next forward fetch
    fetches: int = 0


class Catalogue:
    """The statements (by text), the BYTE and TEXT values (by descriptor) and the cursors
    that columns return (by cursor id) that every session of a server shares."""

    def __init__(self, statements: dict[str, Statement] | None = None, *,
                 blobs: dict[bytes, bytes] | None = None, blob_piece: int = 3,
                 cursors: dict[int, str] | None = None, encoding: str = "utf-8") -> None:
        self.statements = dict(statements or {})
        self.blobs = dict(blobs or {})
        self.blob_piece = blob_piece
        self.cursors = dict(cursors or {})
        self.encoding = encoding
        self.sessions: list[CatalogueSession] = []
        self.files_received: list[bytes] = []  # contents of the client files read

    def session(self) -> CatalogueSession:
        s = CatalogueSession(self)
        self.sessions.append(s)
        return s


def _names(requests: list[Token]) -> list[str]:
    return [name for name, _ in requests]


def _error(stmt: Statement, step: str) -> list[Token] | None:
    if step in stmt.errors:
        code, text = stmt.errors[step]
        return [server_error(code, text), EOT]
    return None


class CatalogueSession(Session):
    def __init__(self, catalogue: Catalogue) -> None:
        self.catalogue = catalogue
        self.state = SessionState()
        self.prepared: dict[int, Prepared] = {}
        self.released: list[int] = []
        self._ids = itertools.count(1)
        self._file_steps: list[list[Token]] = []  # replies still owed in a file transfer
        self._file_data = bytearray()

    # -- dispatch -------------------------------------------------------------------------

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        if self._file_steps:
            return self._continue_file(requests)
        reply = standard_reply(requests, self.state)
        if reply is not None:
            return reply
        names = _names(requests)
        first = names[0]
        if names == ["SQ_PREPARE", "SQ_NDESCRIBE", "SQ_WANTDONE", "SQ_EOT"]:
            return self._prepare(requests[0][1])
        if names == ["SQ_CURID", "SQ_NDESCRIBE", "SQ_WANTDONE", "SQ_EOT"]:
            return self._describe_cursor(requests[0][1]["cur_id"])
        if first == "SQ_ID":
            prepared = self.prepared.get(requests[0][1]["stmt_id"])
            if prepared is None:
                return [server_error(-410, b"no statement with this id"), EOT]
            # A fetch of this statement may describe its columns (SQ_RET_TYPE), and a PUT
            # its parameters, which read by each column's or parameter's own type.
            state.coltypes = [c.col_type for c in prepared.statement.columns]
            state.param_types = [p.data_type & 0xFF for p in prepared.statement.parameters]
            return self._on_statement(prepared, requests[0][1]["stmt_id"], names[1:], requests)
        return [server_error(-999, f"no answer for {names}".encode()), EOT]

    def _on_statement(self, p: Prepared, stmt_id: int, names: list[str],
                      requests: list[Token]) -> Reply:
        stmt = p.statement
        if names == ["SQ_CIDESCRIBE", "SQ_EOT"]:
            error = _error(stmt, "describe_input")
            if error:
                return error
            return [("SQ_IDESCRIBE", IDescribe(input_fields=list(stmt.parameters))), EOT]
        if names == ["SQ_EXECUTE", "SQ_EOT"]:
            return self._execute(stmt)
        if names[-2:] == ["SQ_OPEN", "SQ_EOT"] and names[0] == "SQ_CURNAME":
            error = _error(stmt, "open")
            if error:
                return error
            p.open, p.scroll, p.position, p.fetches = True, "SQ_SCROLL" in names, 0, 0
            return [EOT]
        if names[-2:] in (["SQ_NFETCH", "SQ_EOT"], ["SQ_SFETCH", "SQ_EOT"]):
            return self._fetch(p, requests[-2])
        if names == ["SQ_FETCHBLOB", "SQ_EOT"]:
            return self._fetch_blob(requests[1][1]["blob_descriptor"])
        if names == ["SQ_CLOSE", "SQ_EOT"]:
            error = _error(stmt, "close")
            if error:
                return error
            p.open = False
            return [EOT]
        if names == ["SQ_RELEASE", "SQ_EOT"]:
            error = _error(stmt, "release")
            if error:
                return error
            del self.prepared[stmt_id]
            self.released.append(stmt_id)
            return [EOT]
        return [server_error(-999, f"no answer for {names}".encode()), EOT]

    # -- steps ----------------------------------------------------------------------------

    def _prepare(self, fields: dict[str, Any]) -> Reply:
        text = fields["statement"].decode(self.catalogue.encoding)
        stmt = self.catalogue.statements.get(text)
        if stmt is None:
            return [server_error(NOT_IN_CATALOGUE, text.encode()), EOT]
        error = _error(stmt, "prepare")
        if error:
            return error
        stmt_id = next(self._ids)
        self.prepared[stmt_id] = Prepared(text, stmt)
        return [("SQ_DESCRIBE", describe(stmt.columns, stmt.stmt_type, stmt_id)),
                ("SQ_DONE", {}), EOT]

    def _describe_cursor(self, cur_id: int) -> Reply:
        text = self.catalogue.cursors.get(cur_id)
        if text is None:
            return [server_error(-400, b"no such cursor"), EOT]
        stmt = self.catalogue.statements[text]
        stmt_id = next(self._ids)
        self.prepared[stmt_id] = Prepared(text, stmt, open=True)
        return [("SQ_DESCRIBE", describe(stmt.columns, stmt.stmt_type, stmt_id)),
                ("SQ_DONE", {}), EOT]

    def _execute(self, stmt: Statement) -> Reply:
        error = _error(stmt, "execute")
        if error:
            return error
        done: list[Token] = [("SQ_TUPLE", {"tuple_data": image})
                             for image in (encode_row(stmt.columns, r, self.catalogue.encoding)
                                           for r in stmt.returning)]
        done += [("SQ_DONE", {"rows": stmt.rowcount, "serial_id": stmt.rowid}), EOT]
        if stmt.client_file is None:
            return done
        f = stmt.client_file
        # Open, read and close each answer the client's answer to the one before; the
        # statement's own outcome follows the last.
        self._file_data = bytearray()
        self._file_steps = [
            [("SQ_FILE", {"optype": 2, "buffer_size": f.buffer_size, "read_amount": -1}), EOT],
            [("SQ_FILE", {"optype": 1}), EOT],
            done,
        ]
        return [("SQ_FILE", {"optype": 0, "file_name": f.name, "mode": 0, "flags": 0,
                             "offset": 0}), EOT]

    def _continue_file(self, requests: list[Token]) -> Reply:
        for name, fields in requests:
            if name == "SQ_FILE_READ" and fields.get("data") is not None:
                self._file_data += fields["data"]
        reply = self._file_steps.pop(0)
        if reply[0][0] == "SQ_FILE" and reply[0][1]["optype"] == 1:
            self.catalogue.files_received.append(bytes(self._file_data))
        return reply

    def _fetch(self, p: Prepared, fetch: Token) -> Reply:
        stmt = p.statement
        if not p.open:
            return [server_error(-400, b"the cursor is not open"), EOT]
        p.fetches += 1
        name, fields = fetch
        if name == "SQ_SFETCH":
            start, limit = fields["offset"] - 1, None
        else:
            start, limit = p.position, fields["fetch_array_size"]
        images = stmt.images(self.catalogue.encoding)
        budget = fields["tuple_buffer_size"]
        taken: list[bytes] = []
        for image in images[max(start, 0):]:
            if limit is not None and len(taken) >= limit:
                break
            if stmt.rows_per_reply is not None and len(taken) >= stmt.rows_per_reply:
                break
            if taken and budget < len(image):
                break
            budget -= len(image)
            taken.append(image)
        if name == "SQ_NFETCH":
            p.position = start + len(taken)
        reply: list[Token] = [("SQ_TUPLE", {"tuple_data": image}) for image in taken]
        if "fetch" in stmt.errors and p.fetches == stmt.error_at_fetch:
            code, text = stmt.errors["fetch"]
            reply.append(server_error(code, text))
        return [*reply, EOT]

    def _fetch_blob(self, descriptor: bytes) -> Reply:
        key = descriptor.rstrip(b"\0")
        data = next((v for k, v in self.catalogue.blobs.items() if k.rstrip(b"\0") == key), None)
        if data is None:
            return [server_error(-608, b"no such blob"), EOT]
        piece = self.catalogue.blob_piece
        pieces = [{"data": data[i:i + piece]} for i in range(0, len(data), piece)]
        return [*(("SQ_BLOB", p) for p in pieces or blob_pieces(b"")), EOT]
