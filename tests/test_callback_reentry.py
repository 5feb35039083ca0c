"""Application code that the core calls while it works for a cursor (converters, type
handlers, row factories, a value's own methods, a trace handler) cannot start another
operation on that cursor, its connection's other cursors or the connection: the attempt is
refused with an InterfaceError and changes nothing, the interrupted operation ends with its
rows whole, and everything serves the next call. The callbacks here hold the only
reference to themselves where they can, so that a driver that dropped one while it ran
would use freed memory (which the sanitizer build reports)."""

from __future__ import annotations

import gc
import io
import logging
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from lob_support import lob_server
from log_support import traced
from sqliserver.batches import STMT_INSERT_PUT, BatchStatement, session_factory
from sqliserver.catalogue import Catalogue
from sqliserver.rows import INTEGER, Column
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField

import nivradb

QUERY = "select n from t where n between ? and ?"
OTHER = "select n from u"
INSERT = "insert into t values (?)"
ROWS = [(1,), (2,), (3,)]
OTHER_ROWS = [(7,), (8,)]
INT = InputField(data_type=INTEGER, length=4)
STMT_UPDATE = 4  # never takes the PUT path


@dataclass
class Setup:
    conn: nivradb.Connection
    cur: nivradb.Cursor
    other: nivradb.Cursor  # another cursor of the same connection, with a result open
    session: Any
    # The only reference to a third cursor with a result open, for the collector to take.
    spare: list[nivradb.Cursor]

    def rows_inserted(self) -> list[tuple[Any, ...]]:
        return self.session.rows_of(INSERT)


@pytest.fixture
def setup(start_server: Callable[..., SqliServer]) -> Iterator[Callable[..., Setup]]:
    made: list[nivradb.Connection] = []

    def start(insert_type: int = STMT_UPDATE, **dsn_pairs: object) -> Setup:
        column = [Column("n", INTEGER, 4)]
        catalogue = Catalogue(
            {
                QUERY: BatchStatement(columns=column, rows=ROWS, parameters=[INT, INT]),
                OTHER: BatchStatement(columns=column, rows=OTHER_ROWS),
                INSERT: BatchStatement(stmt_type=insert_type, parameters=[INT], rowcount=1),
            }
        )
        server = start_server(session_factory(catalogue))
        conn = nivradb.connect(server.dsn(READ_TIMEOUT=5, **dsn_pairs), "user", "pw")
        made.append(conn)
        cur, other = conn.cursor(), conn.cursor()
        assert cur.execute(OTHER).fetchall() == OTHER_ROWS
        other.execute(OTHER)
        spare = conn.cursor()
        spare.execute(OTHER)
        return Setup(conn, cur, other, catalogue.sessions[-1], [spare])

    yield start
    for conn in made:
        if conn._impl is not None:
            conn.close()


def once(act: Callable[[], object]) -> Callable[[], None]:
    """Runs `act` at the first call only."""
    done: list[bool] = []

    def run() -> None:
        if not done:
            done.append(True)
            act()

    return run


# ---- the callbacks: each installs itself on the cursor so that `act` runs inside it ----


def install_outconverter(cur: nivradb.Cursor, act: Callable[[], None]) -> None:
    def convert(value: object) -> object:
        act()
        return value

    cur.outputtypehandler = lambda cursor, meta: cursor.var(
        int, cursor.arraysize, outconverter=convert
    )


def install_inconverter(cur: nivradb.Cursor, act: Callable[[], None]) -> None:
    def convert(value: object) -> object:
        act()
        return value

    cur.inputtypehandler = lambda cursor, value, n: cursor.var(int, n, inconverter=convert)


def install_outputtypehandler(cur: nivradb.Cursor, act: Callable[[], None]) -> None:
    def handler(cursor: nivradb.Cursor, meta: object) -> None:
        act()

    cur.outputtypehandler = handler


def install_inputtypehandler(cur: nivradb.Cursor, act: Callable[[], None]) -> None:
    def handler(cursor: nivradb.Cursor, value: object, n: int) -> None:
        act()

    cur.inputtypehandler = handler


def install_rowfactory(cur: nivradb.Cursor, act: Callable[[], None]) -> None:
    def factory(*values: object) -> tuple[object, ...]:
        act()
        return values

    cur.rowfactory = factory


CALLBACKS = {
    "outconverter": install_outconverter,
    "inconverter": install_inconverter,
    "outputtypehandler": install_outputtypehandler,
    "inputtypehandler": install_inputtypehandler,
    "rowfactory": install_rowfactory,
}


def run_query(s: Setup, callback: str, act: Callable[[], None]) -> list[Any]:
    """QUERY run and fetched with `callback` doing `act`. The statement is prepared anew,
    so its bind variables are made anew (and the input type handler asked); a row factory
    is set once it is prepared, which drops the one before."""
    install = CALLBACKS[callback]
    if callback != "rowfactory":
        install(s.cur, act)
    s.cur.execute(QUERY, [0, 9])
    if callback == "rowfactory":
        install(s.cur, act)
    return s.cur.fetchall()


def read_what_a_handler_may(cur: nivradb.Cursor) -> None:
    # The description is the statement's: the one described last before the bind, the new
    # one (whole) while it is handled.
    assert [d[0] for d in cur.description or []] in ([], ["n"])
    assert cur.arraysize == 1
    cur.var(int, 2).setvalue(1, 5)


def collect_spare(s: Setup) -> None:
    # Its destructor runs inside the operation: its server-side close waits for the next
    # request instead of nesting an exchange in this one, and nothing is reported.
    reported: list[object] = []
    hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        s.spare.clear()
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert reported == []


def drop_callbacks(cur: nivradb.Cursor) -> None:
    cur.inputtypehandler = cur.outputtypehandler = cur._cyobj.rowfactory = None


# action -> (what it does, the code of its refusal; None: it is allowed)
ACTIONS: dict[str, tuple[Callable[[Setup], object], str | None]] = {
    "replace the handler": (lambda s: drop_callbacks(s.cur), None),
    "read the description, make a variable": (lambda s: read_what_a_handler_may(s.cur), None),
    "drop a cursor to the collector": (collect_spare, None),
    "re-execute the same cursor": (lambda s: s.cur.execute(QUERY, [0, 9]), "ERR_CURSOR_IN_USE"),
    "execute another statement": (lambda s: s.cur.execute(OTHER), "ERR_CURSOR_IN_USE"),
    "fetchone": (lambda s: s.cur.fetchone(), "ERR_CURSOR_IN_USE"),
    "close the cursor": (lambda s: s.cur.close(), "ERR_CURSOR_IN_USE"),
    "another cursor": (lambda s: s.other.execute(OTHER), "ERR_CONNECTION_IN_USE"),
    "fetch on another cursor": (lambda s: s.other.fetchone(), "ERR_CONNECTION_IN_USE"),
    "commit": (lambda s: s.conn.commit(), "ERR_CONNECTION_IN_USE"),
    # With the query's transaction open, the switch would commit it.
    "switch autocommit on": (
        lambda s: setattr(s.conn, "autocommit", True),
        "ERR_CONNECTION_IN_USE",
    ),
    "close the connection": (lambda s: s.conn.close(), "ERR_CONNECTION_IN_USE"),
}


def assert_all_usable(s: Setup) -> None:
    drop_callbacks(s.cur)
    assert s.cur.execute(QUERY, [0, 9]).fetchall() == ROWS
    assert s.other.execute(OTHER).fetchall() == OTHER_ROWS
    s.conn.commit()


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("callback", CALLBACKS)
def test_a_callback_cannot_start_another_operation(
    setup: Callable[..., Setup], callback: str, action: str
) -> None:
    s = setup()
    do, refusal = ACTIONS[action]
    seen: list[BaseException] = []

    def attempt() -> None:
        try:
            do(s)
        except nivradb.Error as exc:
            seen.append(exc)

    assert run_query(s, callback, once(attempt)) == ROWS
    if refusal is None:
        assert seen == []
    else:
        [error] = seen
        assert isinstance(error, nivradb.InterfaceError)
        assert error.code == refusal
    assert_all_usable(s)


@pytest.mark.parametrize("callback", CALLBACKS)
def test_a_callback_cannot_take_a_row_waiting_in_another_cursor(
    setup: Callable[..., Setup], callback: str
) -> None:
    # Iteration hands out a row that waits in the buffer without taking the guard, but
    # never to code that runs inside an operation of the same connection.
    s = setup()
    s.other.arraysize = len(OTHER_ROWS)
    s.other.execute(OTHER)
    rows = iter(s.other)
    assert next(rows) == OTHER_ROWS[0]  # the other row came in the same reply and waits
    seen: list[BaseException] = []

    def attempt() -> None:
        try:
            next(rows)
        except nivradb.Error as exc:
            seen.append(exc)

    assert run_query(s, callback, once(attempt)) == ROWS
    [error] = seen
    assert isinstance(error, nivradb.InterfaceError)
    assert error.code == "ERR_CONNECTION_IN_USE"
    assert next(rows) == OTHER_ROWS[1]
    assert_all_usable(s)


class CallbackFailed(Exception):
    pass


@pytest.mark.parametrize("callback", CALLBACKS)
def test_the_callbacks_own_error_reaches_the_caller(
    setup: Callable[..., Setup], callback: str
) -> None:
    s = setup()

    def fail() -> None:
        raise CallbackFailed(callback)

    with pytest.raises(Exception) as caught:
        run_query(s, callback, once(fail))
    error: BaseException | None = caught.value
    while error is not None and not isinstance(error, CallbackFailed):
        error = error.__cause__
    assert isinstance(error, CallbackFailed), caught.value
    assert_all_usable(s)


# ---- the binding of every execution path ----

# path -> (insert statement type, connection-string pairs, how the rows are run)
PATHS: dict[str, tuple[int, dict[str, object], Callable[[nivradb.Cursor, list], object]]] = {
    "execute": (STMT_UPDATE, {}, lambda cur, rows: [cur.execute(INSERT, r) for r in rows]),
    "NEW-BATCH": (STMT_UPDATE, {}, lambda cur, rows: cur.executemany(INSERT, rows)),
    "PUT": (STMT_INSERT_PUT, {"USE_PUT": 1}, lambda cur, rows: cur.executemany(INSERT, rows)),
    "row by row": (
        STMT_UPDATE,
        {"USE_NEWBATCH": 0},
        lambda cur, rows: cur.executemany(INSERT, rows),
    ),
}


@pytest.mark.parametrize("action", ["re-execute the same cursor", "close the cursor"])
@pytest.mark.parametrize("path", PATHS)
def test_an_inconverter_cannot_run_its_cursor_on_any_path(
    setup: Callable[..., Setup], path: str, action: str
) -> None:
    insert_type, pairs, run = PATHS[path]
    s = setup(insert_type, **pairs)
    s.conn.autocommit = True
    seen: list[BaseException] = []

    def convert(value: object) -> object:
        try:
            ACTIONS[action][0](s)
        except nivradb.Error as exc:
            seen.append(exc)
        return value

    var = s.cur.var(int, 3, inconverter=convert)
    s.cur.inputtypehandler = lambda cursor, value, n: var
    run(s.cur, [(1,), (2,), (3,)])
    assert s.rows_inserted() == [(1,), (2,), (3,)]
    assert seen and {e.code for e in seen} == {"ERR_CURSOR_IN_USE"}
    assert_all_usable(s)


# ---- a value's own methods ----


class ForgetfulRow:
    """A row of one value whose length can be asked once."""

    def __init__(self, value: int) -> None:
        self.value = value
        self.asked = 0

    def __len__(self) -> int:
        self.asked += 1
        if self.asked > 1:
            raise CallbackFailed("asked for the length again")
        return 1

    def __getitem__(self, i: int) -> int:
        if i != 0:
            raise IndexError(i)
        return self.value


def test_a_row_whose_length_fails_when_asked_again(setup: Callable[..., Setup]) -> None:
    s = setup()
    # The length the rows are checked with is the one the statement is prepared with: a
    # length asked again is the row's own doing, and its error is the caller's.
    with pytest.raises(CallbackFailed, match="asked for the length again"):
        s.cur.executemany(INSERT, [ForgetfulRow(1), ForgetfulRow(2)])
    assert s.rows_inserted() == []
    s.cur.setinputsizes(int)  # bound as INTEGER, which the server shows as numbers
    s.cur.executemany(INSERT, [(1,), (2,)])
    assert s.rows_inserted() == [(1,), (2,)]
    assert_all_usable(s)


def test_rows_that_close_their_cursor_while_read_run_nothing(setup: Callable[..., Setup]) -> None:
    # The rows of an executemany are read before the cursor is held: a generator that
    # closes the cursor leaves a closed cursor, which runs nothing.
    s = setup()

    def rows() -> Iterator[tuple[int]]:
        yield (1,)
        s.cur.close()
        yield (2,)

    with pytest.raises(nivradb.InterfaceError) as info:
        s.cur.executemany(INSERT, rows())
    assert info.value.code == "ERR_CURSOR_CLOSED"
    assert s.rows_inserted() == []
    assert s.other.execute(OTHER).fetchall() == OTHER_ROWS


class FickleFile(io.BufferedReader):
    """A file opened for binary reading whose truth value is its own code: true when first
    asked, false after."""

    asked = 0

    def __bool__(self) -> bool:
        self.asked += 1
        return self.asked == 1


class ShyFile(FickleFile):
    """The other way round: false when first asked, true after."""

    def __bool__(self) -> bool:
        return not super().__bool__()


@pytest.mark.parametrize("file_class", [FickleFile, ShyFile])
def test_a_lob_written_from_a_file_whose_truth_changes(
    tmp_path: Path, file_class: type[FickleFile]
) -> None:
    data = bytes(range(256)) * 16  # 4,096 bytes: one piece
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    with lob_server() as (server, _), file_class(io.FileIO(path, "rb")) as source:
        conn = nivradb.connect(server.dsn(), "user", "pw")
        try:
            lob = conn.createlob(nivradb.DB_TYPE_BLOB)
            lob.write(source)
            assert lob.read() == data
        finally:
            conn.close()


# ---- the trace's logging handler ----


def test_a_trace_handler_cannot_run_an_exchange_inside_one(
    setup: Callable[..., Setup], monkeypatch: pytest.MonkeyPatch
) -> None:
    s = setup()
    lob = s.conn.createlob(nivradb.DB_TYPE_BLOB)
    seen: list[BaseException] = []

    class Intruder(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            # A large object's request is no operation of the connection; it would still
            # reset the buffers of the exchange being sent or read.
            try:
                lob.read()
            except nivradb.Error as exc:
                seen.append(exc)

    monkeypatch.setenv("PACKETDEBUG", "1")
    handler = Intruder()
    with traced():
        logger = nivradb.driver.sqli_trace.logger
        logger.addHandler(handler)
        try:
            rows = s.cur.execute(QUERY, [0, 9]).fetchall()
        finally:
            logger.removeHandler(handler)
    assert rows == ROWS
    assert seen and {e.code for e in seen} == {"ERR_CONNECTION_IN_USE"}
    assert lob.size() == 0
    assert_all_usable(s)
