"""Large objects: ``LOB`` for ordinary code and ``AsyncLOB`` for asynchronous code.

Both wrap the native core's handle (``_cyobj``). Offsets count from 1 and amounts are in
bytes, for character large objects too. A CLOB or NCLOB reads back as text, a BLOB as
bytes; either takes text (encoded with the connection's locale), bytes, a file opened for
binary reading or a binary stream such as io.BytesIO, whose contents are written from its
current position to its end.
"""

import io

from . import errors
from .errors import SESSION_SOCKET_ERRORS, _with_session_socket_errors, raise_network_error

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    import asyncio
    from types import TracebackType
    from typing import Any


class _Wrapper:
    """Base of the package objects that wrap one object of the native core (``_cyobj``):
    large objects here, cursors and variables elsewhere in the package."""

    _cyobj: "Any"

    @classmethod
    def _create_with_cyobj(cls, cyobj: "Any") -> "Any":
        obj = cls.__new__(cls)
        obj._cyobj = cyobj
        return obj


# Amounts and sizes travel as unsigned 64-bit numbers; an amount beyond what is left reads
# what is left.
_MAX_SIZE = 2**64 - 1


def _source_name(source: "Any") -> str:
    """A stream as a refusal names it: a file by its name, any other stream by its type."""
    name = getattr(source, "name", None)
    if name is None:
        return f"a stream of type {type(source).__name__}"
    return f"the file {name!r}"


def _check_source(value: "Any") -> None:
    """A stream is written from its current position to its end. A binary stream without a
    file mode (io.BytesIO) is read when written, as execute reads one when it binds it; a
    file is measured by its descriptor, so it must be opened for binary reading and
    seekable. Anything else is refused saying what to pass."""
    if not isinstance(value, io.IOBase):
        return
    mode = getattr(value, "mode", None)
    if isinstance(value, io.TextIOBase) or (isinstance(mode, str) and "b" not in mode):
        need = "it reads text; write its text as a str"
        if mode is not None:
            need += ", or open the file for binary reading ('rb')"
    elif mode is None:
        return  # a binary stream without a file mode: the core reads its bytes
    elif not isinstance(mode, str) or "r" not in mode or not hasattr(value, "fileno"):
        need = "open the file for binary reading ('rb')"
    elif not value.seekable():
        need = (
            "it is not seekable (a pipe or a socket, say); write the bytes read from it, or "
            "a seekable file opened for binary reading ('rb')"
        )
    else:
        return
    errors.raise_error(errors.ERR_UNUSABLE_LOB_SOURCE, file=_source_name(value), need=need)


class _LobBase(_Wrapper):
    @property
    def type(self) -> "Any":
        """The object's database type (DB_TYPE_BLOB, DB_TYPE_CLOB or DB_TYPE_NCLOB)."""
        return self._cyobj.dbtype

    def _amount(self, amount: "int | None") -> int:
        if amount is None:
            return self._cyobj.get_max_amount()
        return min(self._count(amount, "amount"), _MAX_SIZE)

    def _offset(self, offset: "int") -> int:
        """An offset counted from 1, up to one past the largest amount."""
        offset = errors.integer_argument(offset, "the large-object offset")
        limit = self._cyobj.get_max_amount() + 1
        if not 1 <= offset <= limit:
            errors.raise_error(errors.ERR_LOB_OFFSET_OUT_OF_RANGE, offset=offset, limit=limit)
        return offset

    def _count(self, value: "int", name: str) -> int:
        """An amount or a size: an integer from 0."""
        value = errors.integer_argument(value, f"the large-object {name}")
        if value < 0:
            errors.raise_error(
                errors.ERR_LOB_AMOUNT_OUT_OF_RANGE, name=name, value=value, limit=_MAX_SIZE
            )
        return value

    def _size(self, new_size: "int") -> int:
        new_size = self._count(new_size, "size")
        if new_size > _MAX_SIZE:
            errors.raise_error(
                errors.ERR_LOB_AMOUNT_OUT_OF_RANGE, name="size", value=new_size, limit=_MAX_SIZE
            )
        return new_size

    def getchunksize(self) -> int:
        """The size of the pieces in which contents travel."""
        return self._cyobj.get_chunk_size()

    def isopen(self) -> bool:
        """Whether the object is open on the server: made by ``Connection.createlob``, or
        opened by ``open`` or by a ``read``, ``write``, ``size`` or ``trim``, and not
        closed since (``close``, or the end of a ``with`` block)."""
        return bool(self._cyobj.get_is_open())

    def __repr__(self) -> str:
        type_name = getattr(self.type, "name", None)
        return f"<{type(self).__name__} of type {type_name}>"


class LOB(_LobBase):
    """A server large object. ``read``, ``write``, ``size`` and ``trim`` open it on the
    server when it is not open, and it stays open, holding the server's memory, until
    ``close`` or the end of the session: dropping the object does not close it. Used as a
    context manager, it is closed on leaving the block when it is open then."""

    @_with_session_socket_errors
    def read(self, offset: int = 1, amount: int | None = None) -> bytes | str:
        """``amount`` bytes (all of them by default) from byte ``offset`` on (counted from
        1): bytes for a BLOB, text for a CLOB or NCLOB. A CLOB's offsets and amounts count
        the bytes of its text in the connection's locale, not characters: a read that cuts
        a character raises ``DataError``. Opens the object on the server when it is not
        open; it stays open until ``close`` (or a ``with`` block's end) or the session's
        end."""
        return self._cyobj.read(self._offset(offset), self._amount(amount))

    @_with_session_socket_errors
    def write(self, value: "bytes | str | Any", offset: int = 1) -> None:
        """Stores ``value`` from byte ``offset`` on (counted from 1): bytes, text (its bytes
        in the connection's locale), a seekable file opened for binary reading, or a binary
        stream such as io.BytesIO (read now), from its position to its end. ``offset``
        counts bytes in a CLOB too: a write that starts
        inside one of its characters is not refused, and the CLOB then cannot be read as
        text (``DataError``) until that character is written whole again."""
        offset = self._offset(offset)
        _check_source(value)
        self._cyobj.write(value, offset)

    @_with_session_socket_errors
    def size(self) -> int:
        """The size in bytes (of a CLOB's text in the connection's locale, not
        characters). Opens the object on the server when it is not open, as ``read``
        does."""
        return self._cyobj.get_size()

    @_with_session_socket_errors
    def trim(self, new_size: int = 0) -> None:
        """Cuts the object to ``new_size`` bytes."""
        self._cyobj.trim(self._size(new_size))

    @_with_session_socket_errors
    def open(self) -> None:
        """Opens the object on the server, for reading and writing."""
        self._cyobj.open()

    @_with_session_socket_errors
    def close(self) -> None:
        """Closes the object on the server; ``open`` opens it again."""
        self._cyobj.close()

    def __enter__(self) -> "LOB":
        """The object itself; it is closed on leaving the block when it is open then."""
        return self

    @_with_session_socket_errors
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: "TracebackType | None",
    ) -> None:
        if self._cyobj.get_is_open():
            self._cyobj.close()


class AsyncLOB(_LobBase):
    """A server large object used from asynchronous code: each operation that talks to the
    server runs the core's blocking operation in the event loop's default executor."""

    _loop: "asyncio.AbstractEventLoop | None" = None

    async def _run(self, operation: "Any", *args: "Any") -> "Any":
        import asyncio

        loop = self._loop or asyncio.get_running_loop()
        try:
            return await loop.run_in_executor(None, operation, *args)
        except SESSION_SOCKET_ERRORS as exc:
            raise_network_error(exc)

    async def read(self, offset: int = 1, amount: int | None = None) -> bytes | str:
        """As ``LOB.read``."""
        return await self._run(self._cyobj.read, self._offset(offset), self._amount(amount))

    async def write(self, value: "bytes | str | Any", offset: int = 1) -> None:
        """As ``LOB.write``."""
        offset = self._offset(offset)
        _check_source(value)
        await self._run(self._cyobj.write, value, offset)

    async def size(self) -> int:
        """As ``LOB.size``."""
        return await self._run(self._cyobj.get_size)

    async def trim(self, new_size: int = 0) -> None:
        """As ``LOB.trim``."""
        await self._run(self._cyobj.trim, self._size(new_size))

    async def open(self) -> None:
        """As ``LOB.open``."""
        await self._run(self._cyobj.open)

    async def close(self) -> None:
        """As ``LOB.close``."""
        await self._run(self._cyobj.close)

    async def __aenter__(self) -> "AsyncLOB":
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: "TracebackType | None",
    ) -> None:
        if self._cyobj.get_is_open():
            await self.close()
