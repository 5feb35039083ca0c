"""The core cursor's own operations, called as a package layer calls them: one execution
is prepare_for_execute then execute, one batch prepare_for_executemany then executemany
with the count it returned; the requests each sends, byte for byte, and their order on
the class."""

from __future__ import annotations

import struct
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from sqliserver.batches import BatchStatement, session_factory
from sqliserver.catalogue import Catalogue
from sqliserver.server import SqliServer
from sqliserver.tokens_describe import InputField
from test_bind_values import char_frame

import nivradb
from nivradb import driver

INSERT = "insert into t values (?, ?)"
PARAMS = [InputField(data_type=0, length=8), InputField(data_type=0, length=8)]
ROWS = [("a", "x"), ("b", "y")]
SQ_ID, SQ_BIND, SQ_EXECUTE, SQ_EOT, SQ_NEWBATCH = 4, 5, 7, 12, 149

# The cursor's interface, in the order its operations are bound; the package's own
# operations come after them.
OPERATIONS = [
    "execute",
    "executemany",
    "get_lastrowid",
    "is_query",
    "prepare_for_execute",
    "prepare_for_executemany",
    "close",
    "create_var",
    "fetch_next_row",
    "get_bind_vars",
    "get_fetch_vars",
    "setinputsizes",
    "scroll",
]


def test_the_operations_are_bound_in_the_order_of_the_interface() -> None:
    bound = [
        name
        for name, value in vars(driver.CyCursor).items()
        if callable(value) and not name.startswith("_")
    ]
    assert bound[: len(OPERATIONS)] == OPERATIONS
    assert {"execute_statement", "executemany_statement"} <= set(bound[len(OPERATIONS) :])


@pytest.fixture
def cursor(start_server: Callable[..., SqliServer]) -> Iterator[tuple[Any, Catalogue, SqliServer]]:
    catalogue = Catalogue({INSERT: BatchStatement(stmt_type=4, parameters=PARAMS, rowcount=1)})
    server = start_server(session_factory(catalogue))
    with nivradb.connect(server.dsn(), "user", "secret") as conn:
        yield conn.cursor(), catalogue, server


def row_bytes(row: tuple[str, str]) -> bytes:
    return struct.pack(">HH", SQ_BIND, 2) + b"".join(char_frame(v.encode()) for v in row)


def one_execution(stmt_id: int) -> list[bytes]:
    """The bind request of ROWS[0], then the execute request."""
    return [
        struct.pack(">HH", SQ_ID, stmt_id) + row_bytes(ROWS[0]) + struct.pack(">H", SQ_EOT),
        struct.pack(">HHHH", SQ_ID, stmt_id, SQ_EXECUTE, SQ_EOT),
    ]


def one_batch(stmt_id: int) -> list[bytes]:
    """A NEW-BATCH request of both ROWS."""
    head = struct.pack(">HHHIHH", SQ_ID, stmt_id, SQ_NEWBATCH, len(ROWS), 1, 1)
    body = b"".join(row_bytes(r) + struct.pack(">H", SQ_EXECUTE) for r in ROWS)
    return [head + body + struct.pack(">H", SQ_EOT)]


# case: the calls on the core cursor (`impl`, `cur`), and the requests that the last call
# alone sends.
CASES: dict[str, tuple[Callable[[Any, Any], object], Callable[[int], list[bytes]]]] = {
    "prepare then execute": (
        lambda impl, cur: (impl.prepare_for_execute(cur, INSERT, ROWS[0]), impl.execute(cur)),
        one_execution),
    "prepare a batch, then executemany with its count": (
        lambda impl, cur: impl.executemany(cur, impl.prepare_for_executemany(cur, INSERT, ROWS)),
        one_batch),
    "a row count runs the values bound again": (
        lambda impl, cur: (impl.executemany(cur, impl.prepare_for_executemany(cur, INSERT, ROWS)),
                           impl.executemany(cur, impl.prepare_for_executemany(cur, None, 2))),
        one_batch),
}  # fmt: skip


@pytest.mark.parametrize("case", CASES)
def test_each_operation_sends_its_own_requests(
    cursor: tuple[Any, Catalogue, SqliServer], case: str
) -> None:
    cur, catalogue, server = cursor
    calls, expected = CASES[case]
    impl = cur._cyobj
    calls(impl, cur)
    stmt_id = next(iter(catalogue.sessions[-1].prepared))
    sent = expected(stmt_id)
    assert server.request_bytes[-len(sent) :] == sent
    assert cur.rowcount == (1 if case == "prepare then execute" else 2)


def test_prepare_for_execute_sends_nothing_of_the_execution(
    cursor: tuple[Any, Catalogue, SqliServer],
) -> None:
    cur, catalogue, server = cursor
    impl = cur._cyobj
    impl.prepare_for_execute(cur, INSERT, ROWS[0])
    # Prepared and described; the values wait in the bind variables for execute.
    names = [[name for name, _ in r] for r in server.requests]
    assert not [r for r in names if "SQ_BIND" in r or "SQ_EXECUTE" in r]
    assert catalogue.sessions[-1].rows_of(INSERT) == []
    impl.execute(cur)
    assert (cur.rowcount, len(catalogue.sessions[-1].rows_of(INSERT))) == (1, 1)
    # A count returned by prepare_for_executemany is the very object passed.
    count = 1
    assert impl.prepare_for_executemany(cur, None, count) is count


def test_each_operation_holds_the_cursor_for_its_own_call(
    cursor: tuple[Any, Catalogue, SqliServer],
) -> None:
    cur, catalogue, _ = cursor
    impl = cur._cyobj
    refused: list[str] = []

    def handler(c: Any, value: object, num_elements: int) -> None:
        # Called while the values are bound: the cursor is in use meanwhile.
        for call in (lambda: impl.execute(cur), lambda: impl.executemany(cur, 1)):
            try:
                call()
            except nivradb.InterfaceError as e:
                refused.append(e.code)

    cur.inputtypehandler = handler
    impl.prepare_for_executemany(cur, INSERT, ROWS)
    impl.prepare_for_execute(cur, INSERT, ROWS[0])
    assert refused and set(refused) == {"ERR_CURSOR_IN_USE"}
    # Between the operations the cursor is free: the execution prepared runs.
    impl.execute(cur)
    assert len(catalogue.sessions[-1].rows_of(INSERT)) == 1
