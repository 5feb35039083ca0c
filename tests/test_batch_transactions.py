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
