"""The package's large objects: LOB, AsyncLOB and Connection.createlob, against a test
server that keeps large objects."""

from __future__ import annotations

import asyncio
import subprocess
import sys
from collections.abc import Iterator
from typing import Any

import pytest
from lob_support import lob_server
from sqliserver.lobs import LobStore

import nivradb
from nivradb import exceptions as exc


@pytest.fixture
def connection() -> Iterator[tuple[nivradb.Connection, LobStore]]:
    with lob_server() as (server, store):
        conn = nivradb.connect(server.dsn(), "user", "pw")
        yield conn, store
        if conn._impl is not None:
            conn.close()


def test_importing_the_package_leaves_asyncio_alone() -> None:
    code = "import sys, nivradb; print('asyncio' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_lob_operations(connection: tuple[nivradb.Connection, LobStore]) -> None:
    conn, store = connection
    lob = conn.createlob(nivradb.DB_TYPE_CLOB)
    assert isinstance(lob, nivradb.LOB)
    assert (lob.type, lob.isopen(), lob.getchunksize()) == (nivradb.DB_TYPE_CLOB, True, 32000)
    lob.write("abcdef")
    lob.write("XY", 3)
    assert (lob.read(), lob.read(3), lob.read(2, 2), lob.size()) == ("abXYef", "XYef", "bX", 6)
    lob.trim(4)
    assert lob.read() == "abXY"
    lob.trim()
    assert lob.size() == 0
    lob.close()
    assert not lob.isopen()
    lob.open()
    with lob:
        assert lob.isopen()
    assert not lob.isopen()
    with lob:  # leaving the block of a closed object sends nothing
        pass
    assert repr(lob) == "<LOB of type DB_TYPE_CLOB>"


def test_createlob_takes_large_object_types_only(
    connection: tuple[nivradb.Connection, LobStore],
) -> None:
    conn, _ = connection
    assert isinstance(conn.createlob(nivradb.DB_TYPE_BLOB).read(), bytes)
    with pytest.raises(exc.ProgrammingError) as info:
        conn.createlob(nivradb.DB_TYPE_VARCHAR)
    assert info.value.code == "ERR_LOB_OF_WRONG_TYPE"
    conn.close()
    with pytest.raises(exc.InterfaceError):
        conn.createlob(nivradb.DB_TYPE_BLOB)


def test_async_lob_operations(connection: tuple[nivradb.Connection, LobStore]) -> None:
    conn, store = connection
    impl = conn.createlob(nivradb.DB_TYPE_BLOB)._cyobj
    lob = nivradb.AsyncLOB._create_with_cyobj(impl)

    async def work() -> list[Any]:
        seen: list[Any] = []
        await lob.write(b"0123456789")
        seen.append(await lob.read(5))
        await lob.trim(3)
        seen.append(await lob.size())
        await lob.close()
        seen.append(lob.isopen())
        await lob.open()
        async with lob:
            seen.append(await lob.read())
        seen.append(lob.isopen())
        return seen

    assert asyncio.run(work()) == [b"456789", 3, False, b"012", False]

    conn._impl.is_async = True
    conn._impl.loop = loop = object()
    made = conn.createlob(nivradb.DB_TYPE_NCLOB)
    assert isinstance(made, nivradb.AsyncLOB)
    assert made._loop is loop


def test_text_stored_into_a_clob_variable_goes_into_a_temporary_object(
    connection: tuple[nivradb.Connection, LobStore],
) -> None:
    conn, store = connection
    var = conn.cursor().var(nivradb.DB_TYPE_CLOB)
    var.setvalue(0, "bound text")
    lob = var.getvalue(0)
    assert isinstance(lob, nivradb.LOB) and lob.type is nivradb.DB_TYPE_CLOB
    assert lob.read() == "bound text"
    assert len(store.open_descriptors()) == 1  # open until the binding request closes it
