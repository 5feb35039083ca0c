"""A batch whose row fails midway, on each write path and in each transaction mode,
against the database-mode server: afterwards the session is in the transaction state the
caller's mode says, another session sees exactly the rows that were committed, and
`rowcount` counts only the rows the server kept."""

from __future__ import annotations

import itertools

import pytest

pytest.importorskip("duckdb")

from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402

_names = itertools.count()

# Connection settings of each write path.
PATHS = {"put": "USE_PUT=1;", "new-batch": "", "row-by-row": "USE_NEWBATCH=0;"}
# Row 2 repeats the key of row 0: the batch fails there.
ROWS = [(0, "a"), (1, "b"), (0, "c"), (3, "d")]


@pytest.mark.parametrize("autocommit", [True, False], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("path", PATHS)
def test_a_failing_batch_leaves_the_transaction_state_of_the_callers_mode(
    database_server: SqliServer, path: str, autocommit: bool
) -> None:
    dsn = database_server.dsn(DATABASE=f"batch_tx_{next(_names)}")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as setup:
        setup.cursor().execute("create table t (id integer primary key, name varchar(8))")
    conn = nivradb.connect(dsn + PATHS[path], TEST_USER, TEST_PASSWORD)
    other = nivradb.connect(dsn, TEST_USER, TEST_PASSWORD)
    try:
        other.autocommit = True  # each look sees what is committed now
        conn.autocommit = autocommit
        cur = conn.cursor()
        with pytest.raises(nivradb.DatabaseError):
            cur.executemany("insert into t values (?, ?)", ROWS)
        # Autocommit: nothing is left open, whoever opened it. Otherwise the transaction is
        # the caller's, to end as it chooses.
        assert conn.transaction_in_progress is not autocommit
        # rowcount counts what the server kept: what another session sees once the
        # caller's transaction (if any) is committed.
        kept = cur.rowcount
        if not autocommit:
            conn.rollback()
            kept = 0
        seen = other.cursor()
        seen.execute("select id from t order by id")
        assert [r[0] for r in seen.fetchall()] == [r[0] for r in ROWS[:kept]]
        # The session goes on: later statements are committed as the mode says.
        cur.execute("insert into t values (?, ?)", (9, "z"))
        if not autocommit:
            conn.commit()
        seen.execute("select count(*) from t where id = 9")
        assert seen.fetchone() == (1,)
    finally:
        other.close()
        conn.close()


# What runs right after autocommit is switched on with a transaction open: a query, an
# insert, or a batch that fails at its third row on each write path.
AFTER_SWITCH = {
    "query": ("", lambda cur: cur.execute("select count(*) from t")),
    "insert": ("", lambda cur: cur.execute("insert into t values (?, ?)", (7, "g"))),
    **{
        f"failing-batch-{path}": (settings, lambda cur: cur.executemany(
            "insert into t values (?, ?)", [(5, "e"), (6, "f"), (1, "dup")]))
        for path, settings in PATHS.items()
    },
}  # fmt: skip


@pytest.mark.parametrize("after", AFTER_SWITCH)
def test_switching_autocommit_on_commits_the_open_transaction(
    database_server: SqliServer, after: str
) -> None:
    settings, statement = AFTER_SWITCH[after]
    dsn = database_server.dsn(DATABASE=f"batch_tx_{next(_names)}")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as setup:
        setup.cursor().execute("create table t (id integer primary key, name varchar(8))")
    conn = nivradb.connect(dsn + settings, TEST_USER, TEST_PASSWORD)
    try:
        cur = conn.cursor()
        cur.execute("insert into t values (?, ?)", (1, "a"))
        conn.autocommit = True
        assert not conn.transaction_in_progress  # the switch committed it
        try:
            statement(cur)
        except nivradb.IntegrityError:
            assert after.startswith("failing-batch")
        assert not conn.transaction_in_progress  # the statement ran outside a transaction
    finally:
        conn.close()  # would roll back a transaction left open
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as other:
        seen = other.cursor()
        seen.execute("select id from t order by id")
        ids = [r[0] for r in seen.fetchall()]
    # The work before the switch, then what the statement kept: the rows before the failing
    # one of a batch (the test server keeps none of a failed PUT batch under autocommit).
    kept = {"insert": [7], "failing-batch-new-batch": [5, 6], "failing-batch-row-by-row": [5, 6]}
    assert ids == [1, *kept.get(after, [])]


def test_a_failed_commit_leaves_autocommit_off(database_server: SqliServer) -> None:
    dsn = database_server.dsn(DATABASE=f"batch_tx_{next(_names)}")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute("create table t (id integer primary key, name varchar(8))")
        conn.commit()
        cur.execute("insert into t values (?, ?)", (1, "a"))
        with pytest.raises(nivradb.DatabaseError):
            cur.execute("insert into t values (?, ?)", (1, "b"))  # the engine gives up on it
        with pytest.raises(nivradb.DatabaseError):
            conn.autocommit = True
        assert conn.autocommit is False


# ---- the row-count form of executemany ----


def count_rows(dsn: str, table: str) -> int:
    """The rows of `table` that another session sees."""
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as other:
        other.autocommit = True
        return other.cursor().execute(f"select count(*) from {table}").fetchone()[0]


@pytest.mark.parametrize("again", [None, "insert into t values (?, ?)"], ids=["none", "same"])
@pytest.mark.parametrize("path", PATHS)
def test_a_row_count_batch_runs_inside_the_callers_transaction(
    database_server: SqliServer, path: str, again: str | None
) -> None:
    dsn = database_server.dsn(DATABASE=f"batch_tx_{next(_names)}")
    with nivradb.connect(dsn + PATHS[path], TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = False
        cur = conn.cursor()
        cur.execute("create table t (id integer, name varchar(8))")
        cur.executemany("insert into t values (?, ?)", [(1, "a"), (2, "b")])
        conn.commit()
        # The values bound run again, in a transaction that the driver begins as it does
        # for rows: the rollback undoes them.
        cur.executemany(again, 2)
        assert cur.rowcount == 2 and conn.transaction_in_progress
        conn.rollback()
        assert count_rows(dsn, "t") == 2


def test_a_row_count_batch_runs_the_statement_it_is_given(database_server: SqliServer) -> None:
    dsn = database_server.dsn(DATABASE=f"batch_tx_{next(_names)}")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        for table in ("t", "t2", "u"):
            cur.execute(f"create table {table} (id integer, name varchar(8))")
        cur.executemany("insert into t values (?, ?)", [(1, "a"), (2, "b")])
        # Another text with as many markers takes the values held.
        cur.executemany("insert into t2 values (?, ?)", 2)
        assert cur.rowcount == 2
        assert cur.execute("select id, name from t2 order by id").fetchall() == [(1, "a"), (2, "b")]
        # After a statement without values, a text without markers runs as often as asked,
        # never the statement run before.
        cur.executemany("insert into u values (7, 'x')", 3)
        assert cur.rowcount == 3
        # A text whose markers the values held do not fit is refused before it runs.
        cur.executemany("insert into t values (?, ?)", [(3, "c")])
        with pytest.raises(nivradb.ProgrammingError) as info:
            cur.executemany("insert into u values (?, 'y')", 1)
        assert info.value.code == "ERR_WRONG_PARAMETER_COUNT"
        # So is a text with markers on a cursor that holds no values.
        with pytest.raises(nivradb.ProgrammingError) as info:
            conn.cursor().executemany("insert into u values (?, 'y')", 1)
        assert info.value.code == "ERR_WRONG_PARAMETER_COUNT"
        # Counts that no variable can hold are refused before anything runs.
        for count in (-1, 2**32):
            with pytest.raises(nivradb.ProgrammingError) as info:
                cur.executemany(None, count)
            assert info.value.code == "ERR_INVALID_ROW_COUNT"
        assert not conn.transaction_in_progress
    assert [count_rows(dsn, table) for table in ("t", "t2", "u")] == [3, 2, 3]


def test_an_empty_batch_after_a_query_leaves_no_result(database_server: SqliServer) -> None:
    dsn = database_server.dsn(DATABASE=f"batch_tx_{next(_names)}")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cur = conn.cursor()
        cur.execute("create table t (id integer, name varchar(8))")
        cur.execute("select 1 union all select 2")
        assert cur.description is not None
        cur.executemany("insert into t values (?, ?)", [])
        assert (cur.description, cur.rowcount) == (None, 0)
        for fetch in (cur.fetchone, cur.fetchall, lambda: next(iter(cur))):
            with pytest.raises(nivradb.InterfaceError, match="returned no rows"):
                fetch()
        # The query's server cursor ends with the next statement, which runs as usual.
        assert cur.execute("select count(*) from t").fetchall() == [(0,)]
        assert cur.execute(None).fetchall() == [(0,)]
