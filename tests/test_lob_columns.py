"""Large-object columns of fetched rows: BLOB, CLOB and NCLOB values arrive as LOB objects
that read the server's objects, LONG values as their text, and with fetch_lobs off as
bytes or text."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
from sqliserver.catalogue import Catalogue, Statement
from sqliserver.lobs import CatalogueLobSession, LobStore, int_result
from sqliserver.rows import INTEGER, UDTFIXED, XID_BLOB, XID_CLOB, XID_LONG, XID_NCLOB, Column
from sqliserver.scripted import EOT
from sqliserver.server import SqliServer

import nivradb

QUERY = "select id, doc, img, note, memo from t"
COLUMNS = [
    Column("id", INTEGER, 4),
    Column("doc", UDTFIXED, 72, xid=XID_CLOB),
    Column("img", UDTFIXED, 72, xid=XID_BLOB),
    Column("note", UDTFIXED, 72, xid=XID_NCLOB),
    Column("memo", UDTFIXED, 72, xid=XID_LONG),
]
VALUES = [
    (1, "grüße", b"\x00\xffpng", "nota", "a long memo"),
    (2, None, None, None, None),
]


@pytest.fixture
def served() -> Iterator[tuple[nivradb.Connection, LobStore, SqliServer]]:
    store = LobStore()
    rows: list[tuple[Any, ...]] = []
    for row in VALUES:
        locators = [None if v is None else store.add(v if isinstance(v, bytes) else v.encode())[4:]
                    for v in row[1:]]  # fmt: skip
        rows.append((row[0], *locators))
    catalogue = Catalogue({QUERY: Statement(columns=COLUMNS, rows=rows)})
    with SqliServer(lambda: CatalogueLobSession(catalogue, store)) as server:
        conn = nivradb.connect(server.dsn(), "user", "pw")
        yield conn, store, server
        conn.close()


def test_lob_columns_arrive_as_lob_objects(
    served: tuple[nivradb.Connection, LobStore, SqliServer],
) -> None:
    conn, store, server = served
    cursor = conn.cursor()
    cursor.execute(QUERY)
    first, second = cursor.fetchall()
    assert second == (2, None, None, None, None)
    ident, doc, img, note, memo = first
    assert ident == 1 and memo == "a long memo"  # a LONG value is read at once
    assert [type(v) for v in (doc, img, note)] == [nivradb.LOB] * 3
    assert [v.type for v in (doc, img, note)] == [
        nivradb.DB_TYPE_CLOB, nivradb.DB_TYPE_BLOB, nivradb.DB_TYPE_NCLOB]  # fmt: skip
    assert not doc.isopen()  # nothing is opened until it is used
    assert (doc.read(), img.read(), note.read(), doc.read(3, 2)) == (
        "grüße", b"\x00\xffpng", "nota", "ü")  # fmt: skip
    doc.write("GR", 1)
    assert doc.read() == "GRüße"
    assert img.size() == 5
    for lob in (doc, img, note):
        lob.close()
    assert store.open_descriptors() == {}  # the LONG value was closed after its read


def test_with_fetch_lobs_off_values_arrive_whole(
    served: tuple[nivradb.Connection, LobStore, SqliServer],
) -> None:
    conn, store, server = served
    nivradb.DEFAULTS.fetch_lobs = False
    try:
        cursor = conn.cursor()
        cursor.execute(QUERY)
        rows = cursor.fetchall()
    finally:
        nivradb.DEFAULTS.fetch_lobs = True
    assert rows == [(1, "grüße", b"\x00\xffpng", "nota", "a long memo"),
                    (2, None, None, None, None)]  # fmt: skip
    assert store.open_descriptors() == {}


def test_an_asynchronous_connection_fetches_async_lobs(
    served: tuple[nivradb.Connection, LobStore, SqliServer],
) -> None:
    conn, store, server = served
    conn._impl.is_async = True
    conn._impl.loop = loop = object()
    cursor = conn.cursor()
    cursor.execute(QUERY)
    ident, doc, img, note, memo = cursor.fetchone()
    assert [type(v) for v in (doc, img, note)] == [nivradb.AsyncLOB] * 3
    assert doc._loop is loop
    assert memo == "a long memo"
    conn._impl.is_async = False


def test_lob_columns_of_the_database_mode(database_server: SqliServer) -> None:
    pytest.importorskip("duckdb")
    from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER

    dsn = database_server.dsn(DATABASE="lob_columns_test")
    with nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        cursor = conn.cursor()
        cursor.execute("create table docs (id integer, img blob, doc clob)")
        cursor.execute("insert into docs values (1, 'png', 'grüße')")
        cursor.execute("select id, img, doc from docs")
        ((ident, img, doc),) = cursor.fetchall()
        assert (ident, img.read(), doc.read(), doc.size()) == (1, b"png", "grüße", 7)
        doc.write("GR", 1)
        doc.trim(4)
        assert doc.read() == "GRü"
        for lob in (img, doc):
            lob.close()


def test_a_write_through_one_rows_locator_leaves_an_equal_value_of_another_row(
    database_conn: nivradb.Connection,
) -> None:
    # Equal values may be read from one object on the server: the write must not reach the
    # other row's locator, open at the time or opened after.
    pytest.importorskip("duckdb")
    cursor = database_conn.cursor()
    cursor.execute("create table docs (id integer, img blob, doc clob)")
    cursor.executemany("insert into docs values (?, 'same', 'gleich')", [(1,), (2,)])
    cursor.execute("select img, doc from docs order by id")
    (img1, doc1), (img2, doc2) = cursor.fetchall()
    assert doc2.read() == "gleich"  # open while the other row's locator is written
    img1.write(b"SA")
    doc1.trim(2)
    assert (img1.read(), doc1.read()) == (b"SAme", "gl")
    assert (img2.read(), doc2.read()) == (b"same", "gleich")
    cursor.execute("select img, doc from docs order by id")
    assert [(img.read(), doc.read()) for img, doc in cursor.fetchall()] == [
        (b"same", "gleich"),
        (b"same", "gleich"),
    ]
    for lob in (img1, doc1, img2, doc2):
        lob.close()


def test_a_long_value_whose_open_returns_no_descriptor_is_a_malformed_reply(
    served: tuple[nivradb.Connection, LobStore, SqliServer],
) -> None:
    conn, store, server = served
    cursor = conn.cursor()
    cursor.execute(QUERY)
    # The LONG value's open answers with a descriptor no descriptor is.
    reply = [("SQ_FPROUTINE", {"return_values": [int_result(-1)]}), EOT]
    server.script(lambda reqs: reqs[0][0] == "SQ_EXFPROUTINE", reply)
    with pytest.raises(nivradb.OperationalError) as info:
        cursor.fetchone()
    assert info.value.code == "ERR_INVALID_REPLY"
    assert "the open routine returned the descriptor -1" in str(info.value)
