"""The package's large objects: LOB, AsyncLOB and Connection.createlob, against a test
server that keeps large objects."""

from __future__ import annotations

import asyncio
import inspect
import struct
import subprocess
import sys
from collections.abc import Iterator
from typing import Any

import pytest
from lob_support import lob_server
from sqliserver.faults import Stall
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


class _FailingHandle:
    """A core handle whose every operation raises the given error."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __getattr__(self, name: str) -> Any:
        def fail(*args: object) -> None:
            raise self.error

        return fail


@pytest.mark.parametrize(
    ("call", "name"),
    [(lambda lob: lob.read(), "read"), (lambda lob: lob.write(b"x"), "write"),
     (lambda lob: lob.size(), "size"), (lambda lob: lob.trim(), "trim"),
     (lambda lob: lob.open(), "open"), (lambda lob: lob.close(), "close"),
     (lambda lob: lob.__exit__(None, None, None), "__exit__")],
)
def test_socket_errors_of_a_session_become_network_errors(call: Any, name: str) -> None:
    for error in (TimeoutError("timed out"), ConnectionResetError("reset")):
        lob = nivradb.LOB._create_with_cyobj(_FailingHandle(error))
        with pytest.raises(exc.OperationalError) as info:
            call(lob)
        assert info.value.code == "ERR_NETWORK" and info.value.__cause__ is error
    # An OSError that is not the network's (a file that cannot be read) passes unchanged.
    lob = nivradb.LOB._create_with_cyobj(_FailingHandle(FileNotFoundError("gone")))
    with pytest.raises(FileNotFoundError):
        call(lob)
    # The wrapped method keeps its name, text and signature.
    method = getattr(nivradb.LOB, name)
    assert (method.__name__, method.__qualname__) == (name, "LOB." + name)
    assert method.__wrapped__.__doc__ == method.__doc__
    assert inspect.signature(method) == inspect.signature(method.__wrapped__)


def test_socket_errors_of_an_async_session_become_network_errors() -> None:
    error = ConnectionResetError("reset")
    lob = nivradb.AsyncLOB._create_with_cyobj(_FailingHandle(error))
    with pytest.raises(exc.OperationalError) as info:
        asyncio.run(lob.size())
    assert info.value.code == "ERR_NETWORK" and info.value.__cause__ is error
    lob = nivradb.AsyncLOB._create_with_cyobj(_FailingHandle(FileNotFoundError("gone")))
    with pytest.raises(FileNotFoundError):
        asyncio.run(lob.size())


def create_with_createlob(conn: nivradb.Connection) -> None:
    conn.createlob(nivradb.DB_TYPE_BLOB)


def create_through_a_variable(conn: nivradb.Connection) -> None:
    conn.cursor().var(nivradb.DB_TYPE_CLOB).setvalue(0, "text")


# A temporary object made on a server that stops answering: the look-up or the call stalls
# after one byte of its answer, or the call's answer claims 65535 results and then sends
# nothing (the client cannot tell that from a slow server: it waits until READ_TIMEOUT).
ROUTINE_RESULTS_THEN_NOTHING = struct.pack(">HH", 103, 65535) + struct.pack(">H", 12)
STALLED_CREATES = {
    "look-up": (create_with_createlob, "SQ_GETROUTINE", None, Stall(1)),
    "call": (create_with_createlob, "SQ_EXFPROUTINE", None, Stall(1)),
    "65535 results claimed": (
        create_with_createlob,
        "SQ_EXFPROUTINE",
        ROUTINE_RESULTS_THEN_NOTHING,
        Stall(len(ROUTINE_RESULTS_THEN_NOTHING)),
    ),
    "text into a CLOB variable": (create_through_a_variable, "SQ_GETROUTINE", None, Stall(1)),
}


@pytest.mark.parametrize("name", STALLED_CREATES)
def test_a_temporary_object_that_times_out_is_a_network_error(name: str) -> None:
    create, request, reply, fault = STALLED_CREATES[name]
    with lob_server() as (server, store):
        conn = nivradb.connect(server.dsn(READ_TIMEOUT=2), "user", "pw")
        server.script(request, reply, fault=fault)
        with pytest.raises(exc.OperationalError) as info:
            create(conn)
        assert info.value.code == "ERR_NETWORK"
        assert isinstance(info.value.__cause__, TimeoutError)
        conn.close()


@pytest.mark.parametrize("name", ["executemany", "fetchmany", "fetchall", "scroll"])
def test_cursor_methods_keep_their_name_text_and_signature(name: str) -> None:
    method = getattr(nivradb.Cursor, name)
    assert (method.__name__, method.__qualname__) == (name, "Cursor." + name)
    assert method.__doc__ == method.__wrapped__.__doc__
    assert inspect.signature(method) == inspect.signature(method.__wrapped__)


# Offsets, amounts and sizes that no large object has, values that are not integers, and
# files that cannot be read as the write needs: refused before anything is sent, with the
# error the neighbouring values already give.
OUT_OF_RANGE = "ERR_LOB_OFFSET_OUT_OF_RANGE"
NEGATIVE = "ERR_LOB_AMOUNT_OUT_OF_RANGE"
NOT_INTEGER = "ERR_NOT_AN_INTEGER"
BAD_ARGUMENTS = [
    ("read", (0,), OUT_OF_RANGE),
    ("read", (-1,), OUT_OF_RANGE),
    ("read", (2**32 + 1,), OUT_OF_RANGE),
    ("read", (2**64,), OUT_OF_RANGE),
    ("read", (1, -1), NEGATIVE),
    ("read", (2.9, 2), NOT_INTEGER),
    ("read", (1, 2.5), NOT_INTEGER),
    ("read", (float("nan"),), NOT_INTEGER),
    ("write", (b"x", -5), OUT_OF_RANGE),
    ("write", (b"x", 2**64), OUT_OF_RANGE),
    ("write", (b"x", 1.0), NOT_INTEGER),
    ("trim", (-1,), NEGATIVE),
    ("trim", (2**64,), NEGATIVE),
    ("trim", (0.5,), NOT_INTEGER),
]


@pytest.mark.parametrize(("method", "args", "code"), BAD_ARGUMENTS)
def test_bad_offsets_amounts_and_sizes_are_refused_before_sending(
    method: str, args: tuple[Any, ...], code: str
) -> None:
    with lob_server() as (server, store):
        conn = nivradb.connect(server.dsn(), "user", "pw")
        lob = conn.createlob(nivradb.DB_TYPE_BLOB)
        lob.write(b"abc")
        before = len(server.requests)
        with pytest.raises(exc.ProgrammingError) as info:
            getattr(lob, method)(*args)
        assert info.value.code == code
        with pytest.raises(exc.ProgrammingError) as info:
            asyncio.run(getattr(nivradb.AsyncLOB._create_with_cyobj(lob._cyobj), method)(*args))
        assert info.value.code == code
        assert len(server.requests) == before
        assert lob.read() == b"abc"
        conn.close()


def test_a_binary_stream_is_written_as_execute_binds_it(
    connection: tuple[nivradb.Connection, LobStore],
) -> None:
    import io

    conn, _ = connection
    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    stream = io.BytesIO(b"skip:abcdef")
    stream.seek(5)
    lob.write(stream)  # from its position to its end, read now
    assert stream.read() == b""
    lob.write(io.BufferedReader(io.BytesIO(b"XY")), 3)  # io.BytesIO(...) wrapped
    asyncio.run(nivradb.AsyncLOB._create_with_cyobj(lob._cyobj).write(io.BytesIO(b"!"), 7))
    assert lob.read() == b"abXYef!"


def test_a_stream_that_cannot_be_written_is_refused_saying_what_to_pass(
    connection: tuple[nivradb.Connection, LobStore], tmp_path: Any
) -> None:
    import io
    import os

    conn, _ = connection
    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    text = tmp_path / "t.txt"
    text.write_text("abc")
    read_end, write_end = os.pipe()
    os.write(write_end, b"abc")
    os.close(write_end)
    with (
        open(read_end, "rb") as pipe,
        text.open("r") as text_file,
        text.open("ab") as appending,
    ):
        for file, said in [
            (pipe, f"the file {read_end!r} cannot be written to a large object: it is not "
             "seekable (a pipe or a socket, say); write the bytes read from it, or a "
             "seekable file opened for binary reading ('rb')"),
            (text_file, f"the file {str(text)!r} cannot be written to a large object: it "
             "reads text; write its text as a str, or open the file for binary reading ('rb')"),
            (appending, f"the file {str(text)!r} cannot be written to a large object: open "
             "the file for binary reading ('rb')"),
            (io.StringIO("abc"), "a stream of type StringIO cannot be written to a large "
             "object: it reads text; write its text as a str"),
        ]:  # fmt: skip
            with pytest.raises(exc.ProgrammingError) as info:
                lob.write(file)
            assert info.value.code == "ERR_UNUSABLE_LOB_SOURCE"
            assert str(info.value) == said
    assert lob.read() == b""
