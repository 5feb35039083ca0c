"""Running statements through the cursor against the test server: the requests of the
statement life cycle, the implicit BEGIN and COMMIT, server errors at each step, and
closing (also from a destructor)."""

from __future__ import annotations

import gc
import sys
import threading
from collections.abc import Callable
from typing import Any

import pytest
from cursor_support import Serve, Served
from sqliserver.batches import BatchStatement, session_factory
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.faults import Held
from sqliserver.rows import INTEGER, VARCHAR, Column
from sqliserver.scripted import EOT, server_error
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField

import nivradb
from nivradb import _testing as t

QUERY = "select n from t"
ROWS = [(1,), (2,), (3,)]


def query(rows: list[tuple] = ROWS, **options: Any) -> Statement:
    return Statement(columns=[Column("n", INTEGER, 4)], rows=rows, **options)


def labels(names: list[list[str]]) -> list[str]:
    """A request list by its first token, or by the token after the statement id."""
    return [request[1] if request[0] == "SQ_ID" else request[0] for request in names]


# ---- implicit BEGIN and COMMIT ----

# statement types, then what runs around the statement: no transaction open with autocommit
# on and off, a transaction open with autocommit on and off (B: BEGIN before, C: COMMIT after)
DECISIONS = [
    ([55], "BC", "B", "C", ""),
    ([3, 4, 5, 6, 32, 33, 56, 159], "", "B", "C", ""),
    ([14, 15, 29], "", "", "C", "C"),
    ([0, 1, 7, 99], "", "", "C", ""),
    ([2], "", "B", "", ""),  # a query: its execution makes no COMMIT test
]
CASES = [(code, autocommit, open_tx, expected)
         for codes, *columns in DECISIONS for code in codes
         for (open_tx, autocommit), expected in zip(
             [(False, True), (False, False), (True, True), (True, False)], columns, strict=True)]


@pytest.mark.parametrize("stmt_type, autocommit, open_tx, expected", CASES)
def test_implicit_begin_and_commit(serve: Serve, stmt_type: int, autocommit: bool,
                                   open_tx: bool, expected: str) -> None:
    stmt = query() if stmt_type == 2 else Statement(stmt_type=stmt_type, rowcount=1)
    s = serve({"stmt": stmt})
    s.conn.autocommit = autocommit
    if open_tx:
        s.catalogue.sessions[0].state.level = 1
        t.set_connection_state(s.conn._impl, in_transaction=1)
    cur = s.conn.cursor()
    cur.execute("stmt")
    run = "SQ_CURNAME" if stmt_type == 2 else "SQ_EXECUTE"
    want = (["SQ_BEGIN"] if "B" in expected else []) + [run] + (
        ["SQ_COMMIT"] if "C" in expected else [])
    assert labels(s.names())[1:] == want


def test_begin_test_runs_on_every_execution(serve: Serve) -> None:
    s = serve({"insert": Statement(stmt_type=4, rowcount=1)})
    s.conn.autocommit = False
    cur = s.conn.cursor()
    cur.execute("insert")
    s.conn.commit()
    cur.execute("insert")
    assert labels(s.names()) == ["SQ_PREPARE", "SQ_BEGIN", "SQ_EXECUTE", "SQ_COMMIT",
                                 "SQ_BEGIN", "SQ_EXECUTE"]


def test_refused_begin_keeps_the_prepared_statement(serve: Serve) -> None:
    s = serve({"insert": Statement(stmt_type=4, rowcount=1)})
    s.server.script("SQ_BEGIN", [server_error(-256, b""), EOT])
    cur = s.conn.cursor()
    with pytest.raises(nivradb.DatabaseError):
        cur.execute("insert")
    assert cur._cyobj.statement == "insert"
    cur.execute("insert")
    assert labels(s.names()) == ["SQ_PREPARE", "SQ_BEGIN", "SQ_BEGIN", "SQ_EXECUTE"]


def test_a_failed_statement_ends_the_transaction_begun_for_it_under_autocommit(
    serve: Serve,
) -> None:
    # Type 55 begins a transaction even under autocommit; when the statement fails, the
    # driver's own transaction is ended all the same, and the session is outside any.
    s = serve({"call": Statement(stmt_type=55, errors={"execute": ERROR}), "ok": query()})
    s.conn.autocommit = True
    cur = s.conn.cursor()
    with pytest.raises(nivradb.DatabaseError):
        cur.execute("call")
    assert labels(s.names())[-3:] == ["SQ_BEGIN", "SQ_EXECUTE", "SQ_COMMIT"]
    assert t.connection_state(s.conn._impl)["in_transaction"] == 0


@pytest.mark.parametrize("many", [False, True], ids=["execute", "executemany"])
def test_a_statement_that_fails_before_it_runs_ends_the_transaction_begun_for_it(
    serve: Serve, many: bool
) -> None:
    # The BEGIN of type 55 goes before the parameters are described and bound: a failure
    # there ends the driver's own transaction too, and nothing is left open.
    call = Statement(stmt_type=55, parameters=[InputField(data_type=INTEGER, length=4)],
                     errors={"describe_input": ERROR})
    s = serve({"call ?": call})
    s.conn.autocommit = True
    cur = s.conn.cursor()
    with pytest.raises(nivradb.DatabaseError):
        if many:
            cur.executemany("call ?", [(1,), (2,)])
        else:
            cur.execute("call ?", (1,))
    names = labels(s.names())
    assert names[names.index("SQ_BEGIN"):][-1] == "SQ_COMMIT"
    assert t.connection_state(s.conn._impl)["in_transaction"] == 0


# ---- statement life cycle ----

def test_same_text_is_prepared_once_and_a_new_text_releases_the_old(serve: Serve) -> None:
    s = serve({QUERY: query(), "select m from u": query([(9,)])})
    cur = s.conn.cursor()
    cur.execute(QUERY)
    assert cur.fetchone() == (1,)
    cur.execute(QUERY)  # the open cursor is closed, the statement used again
    assert cur.fetchone() == (1,)  # a new execution never hands out the old rows
    first_id = t.cursor_state(cur._cyobj)["stmt_id"]
    cur.execute("select m from u")
    assert cur.fetchall() == [(9,)]
    assert labels(s.names()) == [
        "SQ_PREPARE", "SQ_BEGIN", "SQ_CURNAME", "SQ_NFETCH",
        "SQ_CLOSE", "SQ_CURNAME", "SQ_NFETCH",
        "SQ_CLOSE", "SQ_RELEASE", "SQ_PREPARE", "SQ_CURNAME", "SQ_NFETCH", "SQ_NFETCH",
    ]
    release = [r for r in s.requests() if r[1][0] == "SQ_RELEASE"][0]
    assert release[0][1]["stmt_id"] == first_id
    assert s.requests()[2][1] == ("SQ_CURNAME", {"name": b"_nvry0000000000001"})
    cur.close()
    cur.close()
    assert labels(s.names())[-2:] == ["SQ_CLOSE", "SQ_RELEASE"]
    assert s.catalogue.sessions[0].prepared == {}  # no statement id left behind


def test_statement_prepared_and_never_run_is_released(serve: Serve) -> None:
    s = serve({QUERY: query(errors={"open": (-206, b"t")}), "select 1": query()})
    cur = s.conn.cursor()
    with pytest.raises(nivradb.DatabaseError):
        cur.execute(QUERY)
    cur.execute("select 1")
    cur.close()
    assert s.catalogue.sessions[0].prepared == {}
    assert labels(s.names()).count("SQ_RELEASE") == 2


def test_statement_without_rows(serve: Serve) -> None:
    s = serve({"insert": Statement(stmt_type=4, rowcount=3, rowid=42),
               "delete": Statement(stmt_type=7, rowcount=2, rowid=5),
               "refused insert": Statement(stmt_type=4, errors={"execute": (-268, b"t")})})
    cur = s.conn.cursor()
    assert cur.rowcount == -1 and cur.description is None
    assert cur.execute("insert") is cur  # for every statement, as for a query
    assert (cur.rowcount, cur.lastrowid, cur.description) == (3, 42, None)
    with pytest.raises(nivradb.InterfaceError, match="returned no rows"):
        cur.fetchone()
    cur.execute("delete")
    assert (cur.rowcount, cur.lastrowid) == (2, None)
    # A call that fails keeps no row id of an earlier one, whichever step it failed at.
    for failing in (lambda: cur.execute("refused insert"),
                    lambda: cur.executemany("insert", [(1,), (1, 2)])):
        cur.execute("insert")
        with pytest.raises(nivradb.DatabaseError):
            failing()
        assert cur.lastrowid == 0


def test_core_cursor_arguments() -> None:
    impl = nivradb.driver.CyCursor(None)
    assert (impl.is_query(), impl.get_lastrowid(), impl.rowcount, impl.name) == (
        False, None, 0, "_nvry0000000000000")
    for prepare in (impl.prepare_for_execute, impl.prepare_for_executemany,
                    impl.execute_statement, impl.executemany_statement):
        with pytest.raises(nivradb.ProgrammingError, match="no statement"):
            prepare(None, None, [(1,)])
        with pytest.raises(TypeError, match="'statement' has incorrect type"):
            prepare(None, b"select 1", [(1,)])
        with pytest.raises(nivradb.ProgrammingError):
            prepare(None, "select 1", {"a": 1})
    with pytest.raises(TypeError):
        nivradb.driver.CyCursor(object())
    impl.arraysize = 2.7
    assert impl.arraysize == 2
    for bad, error in ((-1, OverflowError), (2**32, OverflowError), ("x", TypeError)):
        with pytest.raises(error):
            impl.arraysize = bad
    assert impl.arraysize == 2
    with pytest.raises(NotImplementedError):
        del impl.arraysize
    impl.rowfactory = len
    del impl.rowfactory
    assert impl.rowfactory is None


def test_unsupported_db_api_operations_and_a_closed_cursor(serve: Serve) -> None:
    s = serve({QUERY: query()})
    with s.conn.cursor(scrollable=True) as cur:
        assert cur.scrollable
        for call in (lambda: cur.nextset(), lambda: cur.callproc("p")):
            with pytest.raises(nivradb.NotSupportedError):
                call()
        cur.execute(QUERY)
    with pytest.raises(nivradb.InterfaceError, match="cursor is closed"):
        cur.fetchone()


def test_an_undescribable_column_is_the_error_a_raising_type_handler_does_not_hide(
    serve: Serve,
) -> None:
    # A result whose second column has no database type here, and an output type handler
    # that raises for any column: the caller gets the description's error, and the cursor
    # serves the next statement.
    cols = [Column("n", INTEGER, 4), Column("u", 41, 0, 99)]
    s = serve({"odd": Statement(columns=cols, rows=[]), QUERY: query()})
    cur = s.conn.cursor()

    def handler(cursor: object, meta: object) -> object:
        raise ArithmeticError("the handler ran")

    cur.outputtypehandler = handler
    with pytest.raises(nivradb.NotSupportedError) as info:
        cur.execute("odd")
    assert info.value.code == "ERR_DATATYPE_NOT_SUPPORTED" and cur.description is None
    cur.outputtypehandler = None
    assert cur.execute(QUERY).fetchall() == ROWS


# ---- server errors ----

ERROR = (-206, b"orders")
ERROR_TEXT = "ERROR: -206: The specified table (orders) is not in the database."


@pytest.mark.parametrize("step, stmt_type", [("prepare", 2), ("open", 2), ("fetch", 2),
                                             ("prepare", 4), ("execute", 4)])
def test_server_errors_raise_and_leave_the_cursor_usable(serve: Serve, step: str,
                                                         stmt_type: int) -> None:
    failing = (query(errors={step: ERROR}, rows_per_reply=2) if stmt_type == 2
               else Statement(stmt_type=4, errors={step: ERROR}))
    s = serve({"failing": failing, QUERY: query()})
    cur = s.conn.cursor()
    cur.arraysize = 5
    with pytest.raises(nivradb.DatabaseError) as info:
        cur.execute("failing")
        cur.fetchall()
    assert str(info.value) == ERROR_TEXT
    if step == "fetch":
        # The rows that came with the error are still handed out, then the rest.
        assert cur.fetchall() == ROWS
    cur.execute(QUERY)
    assert cur.fetchall() == ROWS
    # The failed statement's text was dropped: running it again prepares it again.
    mark = s.mark()
    with pytest.raises(nivradb.DatabaseError):
        cur.execute("failing")
        cur.fetchall()
    assert "SQ_PREPARE" in labels(s.names_since(mark))


def fetch_until_error(cur: nivradb.Cursor, way: str, got: list[tuple]) -> None:
    """Fetches the way given until a call raises, adding the rows handed out to `got`."""
    if way == "fetchall":
        got.extend(cur.fetchall())
    elif way == "fetchmany":
        got.extend(cur.fetchmany(100))
    elif way == "fetchone":
        while (row := cur.fetchone()) is not None:
            got.append(row)
    else:
        for row in cur:
            got.append(row)


@pytest.mark.parametrize("error_at_fetch", [1, 3], ids=["first reply", "later reply"])
@pytest.mark.parametrize("way", ["fetchall", "fetchmany", "fetchone", "iteration"])
def test_a_fetch_error_is_never_taken_for_the_end(serve: Serve, way: str,
                                                  error_at_fetch: int) -> None:
    # Two rows per reply; the failing reply brings its two rows, then the server error.
    rows = [(i,) for i in range(8)]
    s = serve({QUERY: query(rows, errors={"fetch": ERROR}, error_at_fetch=error_at_fetch,
                            rows_per_reply=2)})
    cur = s.conn.cursor()
    cur.arraysize = 2
    cur.execute(QUERY)
    got: list[tuple] = []
    with pytest.raises(nivradb.DatabaseError, match="orders"):
        fetch_until_error(cur, way, got)
    received = 2 * error_at_fetch
    if way in ("fetchall", "fetchmany"):
        # No partial result: the rows the call had taken come with the next call.
        assert got == []
        assert cur.fetchall() == rows
    else:
        # Row by row: every row received before the error, then the error.
        assert got == rows[:received]
        assert cur.fetchall() == rows[received:]
    assert cur.rowcount == len(rows)


# ---- one thread at a time ----

# What a second thread tries while the first is inside a fetch of the same cursor.
SECOND_THREAD_CALLS: dict[str, Callable[[Any], object]] = {
    "execute": lambda cur: cur.execute(QUERY),
    "executemany": lambda cur: cur.executemany("insert into t values (?)", [(1,)]),
    "fetchone": lambda cur: cur.fetchone(),
    "fetchmany": lambda cur: cur.fetchmany(2),
    "fetchall": lambda cur: cur.fetchall(),
    "iteration": lambda cur: next(iter(cur)),
    "setinputsizes": lambda cur: cur.setinputsizes(int),
    "close": lambda cur: cur.close(),
}


@pytest.mark.parametrize("call", SECOND_THREAD_CALLS.values(), ids=SECOND_THREAD_CALLS)
def test_a_cursor_inside_an_operation_refuses_a_second_thread(
    serve: Serve, call: Callable[[Any], object]
) -> None:
    s = serve({QUERY: query(), "insert into t values (?)": Statement(stmt_type=4, rowcount=1)})
    cur = s.conn.cursor()
    cur.execute(QUERY)
    seen: list[object] = []

    def attempt() -> None:
        try:
            seen.append(call(cur))
        except Exception as exc:  # the class is what the test looks at
            seen.append(exc)

    def row_factory(*values: object) -> tuple:
        # Runs inside the fetch, while this thread is in the cursor.
        worker = threading.Thread(target=attempt)
        worker.start()
        worker.join()
        return values

    cur._cyobj.rowfactory = row_factory
    assert cur.fetchone() == (1,)
    [error] = seen
    assert isinstance(error, nivradb.InterfaceError), error
    assert error.code == "ERR_CURSOR_IN_USE"
    # The first thread's result is whole, and the cursor serves whoever comes next.
    cur._cyobj.rowfactory = None
    assert cur.fetchall() == ROWS[1:]
    cur.execute(QUERY)
    assert cur.fetchall() == ROWS


INSERT = "insert into t values (?)"
INT = InputField(data_type=INTEGER, length=4)


def batch_catalogue() -> Catalogue:
    return Catalogue({
        QUERY: BatchStatement(columns=[Column("n", INTEGER, 4)], rows=ROWS),
        "select 2": BatchStatement(columns=[Column("n", INTEGER, 4)], rows=[(2,)]),
        INSERT: BatchStatement(stmt_type=4, parameters=[INT], rowcount=1),
        "call ?": BatchStatement(stmt_type=55, parameters=[INT]),
    })  # fmt: skip


def interrupted(value: object) -> object:
    raise KeyboardInterrupt


# Ways a call of type 55 ends after its BEGIN: the call, and what it raises.
AFTER_BEGIN: dict[str, tuple[Callable[[nivradb.Cursor], object], type[BaseException]]] = {
    # Described and bound, then refused: executemany does not run type 55.
    "executemany-refused": (
        lambda cur: cur.executemany("call ?", [(1,), (2,)]), nivradb.NotSupportedError),
    # Ctrl-C while the values are bound, in the converter the value goes through.
    "execute-interrupted": (
        lambda cur: (cur.setinputsizes(cur.var(int, inconverter=interrupted)),
                     cur.execute("call ?", (1,))), KeyboardInterrupt),
    "executemany-interrupted": (
        lambda cur: (cur.setinputsizes(cur.var(int, 2, inconverter=interrupted)),
                     cur.executemany("call ?", [(1,), (2,)])), KeyboardInterrupt),
}  # fmt: skip


@pytest.mark.parametrize("call, raised", AFTER_BEGIN.values(), ids=AFTER_BEGIN)
def test_a_call_that_ends_after_its_begin_ends_the_transaction_begun_for_it(
    start_server: Callable[..., SqliServer], call: Callable[[nivradb.Cursor], object],
    raised: type[BaseException],
) -> None:
    # Type 55 begins a transaction even under autocommit, before its values are bound:
    # whatever ends the call after that, the transaction ends with it.
    server = start_server(session_factory(batch_catalogue()))
    conn = nivradb.connect(server.dsn(READ_TIMEOUT=30), "user", "pw")
    conn.autocommit = True
    with pytest.raises(raised):
        call(conn.cursor())
    names = labels([[name for name, _ in request] for request in server.requests])
    assert names[names.index("SQ_BEGIN"):] == ["SQ_BEGIN", "SQ_CIDESCRIBE", "SQ_COMMIT"]
    assert conn.transaction_in_progress is False
    conn.close()


@pytest.mark.parametrize("method", ["execute", "executemany"])
def test_no_other_call_comes_between_the_steps_of_a_call(
    start_server: Callable[..., SqliServer], method: str
) -> None:
    # Before each call that the package's execute or executemany makes into the core, the
    # calling thread stops while a second thread runs a whole query on the same cursor:
    # wherever that falls, the first call still runs its own statement with its own values.
    catalogue = batch_catalogue()
    server = start_server(session_factory(catalogue))
    conn = nivradb.connect(server.dsn(READ_TIMEOUT=30), "user", "pw")
    cur = conn.cursor()
    core = cur._cyobj
    calling = threading.get_ident()
    seen: list[object] = []

    def other_query() -> None:
        try:
            seen.append(cur.execute("select 2").fetchall())
        except nivradb.InterfaceError as exc:
            seen.append(exc.code)

    class Interleaved:
        """The core cursor, with the second thread's query before each call of the
        calling thread."""

        def __getattr__(self, name: str) -> Any:
            found = getattr(core, name)
            if not callable(found) or threading.get_ident() != calling:
                return found

            def call(*args: Any) -> Any:
                other = threading.Thread(target=other_query)
                other.start()
                other.join()
                return found(*args)

            return call

    cur._cyobj = Interleaved()
    try:
        if method == "execute":
            cur.execute(QUERY)
        else:
            cur.executemany(INSERT, [(5,), (6,)])
    finally:
        cur._cyobj = core
    assert seen and all(s == [(2,)] for s in seen), seen  # each ran whole before the call
    if method == "execute":
        assert cur.fetchall() == ROWS
    else:
        assert cur.rowcount == 2 and len(catalogue.sessions[-1].rows_of(INSERT)) == 2
    conn.close()


# The requests of one DB-API call, each of whose answers the server holds in turn while a
# second thread tries the cursor: the call, its parameters, and the token that marks the
# request held.
WHOLE_CALL_STEPS = [
    ("execute", QUERY, None, "SQ_PREPARE"),
    ("execute", QUERY, None, "SQ_BEGIN"),
    ("execute", QUERY, None, "SQ_CURNAME"),  # the prepared query's cursor opened
    ("execute", INSERT, (1,), "SQ_CIDESCRIBE"),
    ("execute", INSERT, (1,), "SQ_BIND"),
    ("execute", INSERT, (1,), "SQ_EXECUTE"),
    ("executemany", INSERT, [(1,), (2,)], "SQ_CIDESCRIBE"),
    ("executemany", INSERT, [(1,), (2,)], "SQ_NEWBATCH"),
]


@pytest.mark.parametrize("method, statement, parameters, held", WHOLE_CALL_STEPS)
def test_a_second_thread_is_refused_for_the_whole_of_a_call(
    start_server: Callable[..., SqliServer], method: str, statement: str, parameters: Any,
    held: str
) -> None:
    # The first thread's call waits for the server at one of its steps; the second
    # thread's execute on the same cursor meanwhile is refused and sends nothing. Let go,
    # the first call ends with its own result, and the second thread's runs whole after it.
    server = start_server(session_factory(batch_catalogue()))
    gate = Held()
    server.script(lambda request: any(name == held for name, _ in request), fault=gate)
    conn = nivradb.connect(server.dsn(READ_TIMEOUT=30), "user", "pw")
    cur = conn.cursor()
    outcome: list[object] = []

    def first_call() -> None:
        try:
            outcome.append(getattr(cur, method)(statement, parameters))
        except Exception as exc:  # the test looks at what came
            outcome.append(exc)

    first = threading.Thread(target=first_call)
    first.start()
    try:
        assert gate.reached.wait(30), "the call never reached the held step"
        with pytest.raises(nivradb.InterfaceError) as refused:
            cur.execute("select 2")
        assert refused.value.code == "ERR_CURSOR_IN_USE"
    finally:
        gate.release.set()
        first.join()
    assert outcome == [cur]
    assert "select 2" not in str(server.requests)  # the refused call sent nothing
    if statement == QUERY:
        assert cur.fetchall() == ROWS
    else:
        assert cur.rowcount == (len(parameters) if method == "executemany" else 1)
    assert cur.execute("select 2").fetchall() == [(2,)]
    conn.close()


# ---- close ----

def test_close_from_a_destructor_reports_failures_as_unraisable(
    serve: Serve, monkeypatch: pytest.MonkeyPatch
) -> None:
    s = serve({QUERY: query(errors={"release": ERROR}), "select 1": query()})
    # Only the texts are kept: a kept report holds its traceback, and with it this frame.
    seen: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(str(u.exc_value)))
    cur = s.conn.cursor()
    cur.execute(QUERY)
    del cur
    gc.collect()
    # The destructor waits for nothing: the close and release go ahead of the next
    # request, whose caller does not hear the server's answer to them.
    assert seen == []
    other = s.conn.cursor()
    other.execute("select 1")
    assert seen == [ERROR_TEXT]
    assert other.fetchall() == ROWS


def test_close_after_the_connection_closed_sends_nothing(serve: Serve) -> None:
    s: Served = serve({QUERY: query()})
    cur = s.conn.cursor()
    cur.execute(QUERY)
    s.conn.close()
    cur.close()
    assert labels(s.names())[-1] in ("SQ_EXIT", "SQ_ROLLBACK")
    assert "SQ_RELEASE" not in labels(s.names())


def test_rows_of_a_varchar_column_come_back_as_text(serve: Serve) -> None:
    s = serve({"q": Statement(columns=[Column("s", VARCHAR, 10)], rows=[("é",)])})
    cur = s.conn.cursor()
    cur.execute("q")
    assert cur.fetchone() == ("é",)


def test_a_destructor_neither_waits_for_nor_breaks_into_a_running_exchange(serve: Serve) -> None:
    # The collector may finalise a cursor on any thread: while another thread's exchange
    # holds the connection, or inside an exchange of its own thread. Its close then waits
    # for nothing and nests no request: the server's cursor and statement are ended ahead
    # of the connection's next request.
    s = serve({QUERY: query(), "select 1": query()})
    lock = t.connection_state(s.conn._impl)["request_lock"]
    for holder in ("other thread", "this thread"):
        cursors = [s.conn.cursor()]
        cursors[0].execute(QUERY)
        sent = len(s.names())

        def collect(cursors: list[nivradb.Cursor] = cursors) -> None:
            cursors.clear()
            gc.collect()

        if holder == "other thread":
            taken, done = threading.Event(), threading.Event()

            def hold(taken: threading.Event = taken, done: threading.Event = done) -> None:
                with lock:
                    taken.set()
                    done.wait()

            worker = threading.Thread(target=hold)
            worker.start()
            taken.wait()
            collect()
            done.set()
            worker.join()
        else:
            # Collected while this thread holds the lock as its own exchange does.
            t.while_holding_request_lock(s.conn._impl, collect)
        assert len(s.names()) == sent  # no close or release was sent
        other = s.conn.cursor()
        other.execute("select 1")
        assert [n[1] for n in s.names()[sent : sent + 2]] == ["SQ_CLOSE", "SQ_RELEASE"]
        assert other.fetchall() == ROWS
