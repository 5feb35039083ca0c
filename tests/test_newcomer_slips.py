"""The slips a new user meets on the first day, each answered as users of a DB-API driver
expect: a cursor is its own iterator; an io.BytesIO binds as the bytes it holds, and a
stream that cannot be sent is refused saying what to pass; declared variables that do not
fit the statement are refused naming both counts; and a statement with "?" markers run
without values is refused before it runs, as one given too few values is."""

from __future__ import annotations

import datetime as dt
import io
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("duckdb")

from sqliserver.batches import BatchStatement, session_factory  # noqa: E402
from sqliserver.catalogue import Catalogue  # noqa: E402
from sqliserver.fixtures import ServerStarter  # noqa: E402
from sqliserver.rows import INTEGER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402
from sqliserver.tokens_describe import InputField  # noqa: E402

import nivradb  # noqa: E402


@pytest.fixture
def conn(database_conn: nivradb.Connection) -> nivradb.Connection:
    return database_conn


def code_of(call: Callable[[], object]) -> object:
    """The code of the nivradb.Error that `call` raises."""
    with pytest.raises(nivradb.Error) as info:
        call()
    return info.value.code


# Iteration -------------------------------------------------------------------------------


def test_a_cursor_is_its_own_iterator(conn: nivradb.Connection) -> None:
    cur = conn.cursor()
    cur.execute("create table t (n integer)")
    cur.executemany("insert into t values (?)", [(1,), (2,), (3,)])
    assert cur.execute("select n from t order by n") is cur
    assert iter(cur) is cur
    assert next(cur) == (1,)
    assert [row for row in cur] == [(2,), (3,)]
    with pytest.raises(StopIteration):
        next(cur)
    assert next(cur, "end") == "end"
    cur.execute("select n from t where n > ? order by n", (1,))
    assert list(cur) == [(2,), (3,)]  # a new result is iterated from its first row


# A cursor without rows to hand out: next() raises what fetchone raises.
NO_ROWS: dict[str, Callable[[nivradb.Connection], nivradb.Cursor]] = {
    "never executed": lambda conn: conn.cursor(),
    "no result set": lambda conn: conn.cursor().execute("create table u (n integer)"),
    "closed": lambda conn: closed(conn.cursor().execute("select 1")),
}


def closed(cur: nivradb.Cursor) -> nivradb.Cursor:
    cur.close()
    return cur


@pytest.mark.parametrize("make", NO_ROWS.values(), ids=NO_ROWS)
def test_next_on_a_cursor_without_rows_raises_as_fetchone_does(
    conn: nivradb.Connection, make: Callable[[nivradb.Connection], nivradb.Cursor]
) -> None:
    cur = make(conn)
    assert code_of(lambda: next(cur)) == code_of(cur.fetchone)
    assert code_of(lambda: iter(cur)) == code_of(cur.fetchone)


# Streams as values -----------------------------------------------------------------------


@pytest.mark.parametrize("column", ["byte", "text", "blob"])
def test_a_bytesio_binds_as_the_bytes_it_holds_from_its_position(
    conn: nivradb.Connection, column: str
) -> None:
    nivradb.DEFAULTS.fetch_lobs = False
    try:
        cur = conn.cursor()
        cur.execute(f"create table t (n integer, v {column})")
        stream = io.BytesIO(b"skip:abc")
        stream.seek(5)
        cur.execute("insert into t values (?, ?)", (1, stream))
        assert stream.read() == b""  # read when bound, as a file is read when sent
        cur.executemany("insert into t values (?, ?)", [(2, io.BytesIO(b"de")), (3, None)])
        cur.execute("select v from t order by n")
        back = [row[0] for row in cur.fetchall()]
    finally:
        nivradb.DEFAULTS.fetch_lobs = True
    expected: list[Any] = [b"abc", b"de", None]
    if column == "text":
        expected = ["abc", "de", None]
    assert back == expected


@pytest.mark.parametrize(
    ("open_stream", "need"),
    [
        (lambda path: path.open("r"), "it reads text; open the file for binary reading ('rb')"),
        (lambda path: path.open("ab"), "open the file for binary reading ('rb')"),
        (lambda path: io.StringIO("abc"), "it reads text"),
    ],
    ids=["file opened r", "file opened ab", "StringIO"],
)
def test_a_stream_that_cannot_be_sent_is_refused_saying_what_to_pass(
    conn: nivradb.Connection, tmp_path: Path, open_stream: Callable[[Path], Any], need: str
) -> None:
    path = tmp_path / "value.bin"
    path.write_bytes(b"abc")
    cur = conn.cursor()
    cur.execute("create table t (n integer, b byte)")
    with open_stream(path) as stream:
        for run in (
            lambda: cur.execute("insert into t values (?, ?)", (1, stream)),
            lambda: cur.executemany("insert into t values (?, ?)", [(2, b"x"), (3, stream)]),
        ):
            with pytest.raises(nivradb.ProgrammingError) as info:
                run()
            assert info.value.code == "ERR_UNUSABLE_FILE_VALUE"
            assert need in str(info.value)
    cur.execute("select count(*) from t")
    assert cur.fetchone() == (0,)
    with path.open("rb") as stream:  # what the message asks for
        cur.execute("insert into t values (?, ?)", (4, stream))
    cur.execute("select b from t")
    assert cur.fetchall() == [(b"abc",)]


# Declared variables and markers ----------------------------------------------------------


def test_declared_variables_that_do_not_fit_the_statement_name_both_counts(
    conn: nivradb.Connection,
) -> None:
    cur = conn.cursor()
    cur.setinputsizes(int)
    with pytest.raises(nivradb.ProgrammingError) as info:
        cur.execute("select 1")
    assert info.value.code == "ERR_VAR_COUNT"
    assert info.value.details == {"variables": 1, "parameters": 0}
    assert "bind variables 1, parameters of the statement 0" in str(info.value)
    assert "setinputsizes" in str(info.value)
    assert cur.execute("select 1").fetchall() == [(1,)]  # the declaration is spent
    cur.setinputsizes(int, int)
    with pytest.raises(nivradb.ProgrammingError) as info:
        cur.execute("select ? + 1")
    assert info.value.details == {"variables": 2, "parameters": 1}
    # Declared variables that fit a newly prepared statement bind their values.
    value = cur.var(int)
    value.setvalue(0, 5)
    cur.setinputsizes(value)
    assert cur.execute("select ? + 2").fetchall() == [(7,)]


# Runs each form of a statement without values on the scripted server.
WITHOUT_VALUES: dict[str, Callable[[nivradb.Cursor, str], object]] = {
    "execute": lambda cur, text: cur.execute(text),
    "executemany": lambda cur, text: cur.executemany(text, [(), ()]),
}
EXECUTIONS = {"SQ_BIND", "SQ_EXECUTE", "SQ_NEWBATCH", "SQ_OPEN"}


@pytest.fixture
def scripted(start_server: ServerStarter) -> Iterator[tuple[SqliServer, nivradb.Connection]]:
    """A scripted server whose statements each hold one parameter or none."""
    marker = [InputField(data_type=INTEGER, length=4)]
    catalogue = Catalogue({
        "update t set n = ?": BatchStatement(stmt_type=4, parameters=marker, rowcount=1),
        "update t set n = 1": BatchStatement(stmt_type=4, rowcount=1),
        "update t set s = '?'": BatchStatement(stmt_type=4, rowcount=1),
        # Markers in styles the server does not take: statements without parameters.
        "update t set n = %s": BatchStatement(stmt_type=4, rowcount=1),
        "update t set n = :n": BatchStatement(stmt_type=4, rowcount=1),
        "update t set n = n::integer": BatchStatement(stmt_type=4, rowcount=1),
    })  # fmt: skip
    server = start_server(session_factory(catalogue))
    with nivradb.connect(server.dsn(), "user", "secret") as connection:
        yield server, connection


def sent_since(server: SqliServer, mark: int) -> list[str]:
    return [name for request in server.requests[mark:] for name, _ in request]


@pytest.mark.parametrize("form", WITHOUT_VALUES.values(), ids=WITHOUT_VALUES)
def test_a_statement_with_markers_and_no_values_is_refused_before_it_runs(
    scripted: tuple[SqliServer, nivradb.Connection],
    form: Callable[[nivradb.Cursor, str], object],
) -> None:
    server, conn = scripted
    cur = conn.cursor()
    mark = len(server.requests)
    with pytest.raises(nivradb.ProgrammingError) as info:
        form(cur, "update t set n = ?")
    assert info.value.code == "ERR_WRONG_PARAMETER_COUNT"
    assert info.value.details == {"expected": 1, "given": 0}
    sent = sent_since(server, mark)
    assert "SQ_CIDESCRIBE" in sent and not EXECUTIONS & set(sent)
    # The server's description counts the markers: a '?' in a literal is none, and a text
    # without a '?' is not described at all.
    for text, described in [("update t set s = '?'", True), ("update t set n = 1", False)]:
        mark = len(server.requests)
        form(cur, text)
        sent = sent_since(server, mark)
        assert ("SQ_CIDESCRIBE" in sent) is described
        assert "SQ_EXECUTE" in sent


@pytest.mark.parametrize(("sql", "hinted"), [
    ("update t set n = %s", True),
    ("update t set n = :n", True),
    # No other style of marker in the text: the count alone.
    ("update t set n = 1", False),
    ("update t set n = n::integer", False),
])  # fmt: skip
def test_values_for_a_statement_marked_in_another_style_say_the_markers_are_question_marks(
    scripted: tuple[SqliServer, nivradb.Connection], sql: str, hinted: bool
) -> None:
    _, conn = scripted
    counts = "the number of values given (2) is not the statement's number of parameters (0)"
    hint = ": the statement's parameters are marked with ?, not with %s or :name"
    for run in (lambda cur: cur.execute(sql, [1, 2]), lambda cur: cur.executemany(sql, [[1, 2]])):
        with pytest.raises(nivradb.ProgrammingError) as info:
            run(conn.cursor())
        assert str(info.value) == counts + (hint if hinted else "")


@pytest.mark.parametrize(("value", "way_forward"), [
    (dt.time(12, 34), "bind a datetime.datetime (a DATETIME HOUR TO SECOND column keeps"),
    ([1, 2], "a parameter takes None, bool, int, float, decimal.Decimal, str, bytes"),
])  # fmt: skip
def test_a_value_of_a_type_no_parameter_takes_says_what_to_bind(
    conn: nivradb.Connection, value: object, way_forward: str
) -> None:
    cur = conn.cursor()
    cur.execute("create table t (d datetime hour to second)")
    with pytest.raises(nivradb.NotSupportedError) as info:
        cur.execute("insert into t values (?)", [value])
    assert info.value.code == "ERR_PYTHON_VALUE_NOT_SUPPORTED"
    assert way_forward in str(info.value)
