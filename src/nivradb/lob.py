"""Large objects: ``LOB`` for ordinary code and ``AsyncLOB`` for asynchronous code.

Both wrap the native core's handle (``_cyobj``). Offsets count from 1 and amounts are in
bytes, for character large objects too. A CLOB or NCLOB reads back as text, a BLOB as
bytes; either takes text (encoded with the connection's locale), bytes, or a file opened
for binary reading, whose contents are written from its current position to its end.
"""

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


class _LobBase(_Wrapper):
    @property
    def type(self) -> "Any":
        """The object's database type (DB_TYPE_BLOB, DB_TYPE_CLOB or DB_TYPE_NCLOB)."""
        return self._cyobj.dbtype

    def _amount(self, amount: int | None) -> int:
        return self._cyobj.get_max_amount() if amount is None else amount

    def getchunksize(self) -> int:
        """The size of the pieces in which contents travel."""
        return self._cyobj.get_chunk_size()

    def isopen(self) -> bool:
        """Whether the object is open on the server (``open`` was called, or it was made
        by ``Connection.createlob``, and ``close`` was not)."""
        return bool(self._cyobj.get_is_open())

    def __repr__(self) -> str:
        type_name = getattr(self.type, "name", None)
        return f"<{type(self).__name__} of type {type_name}>"


class LOB(_LobBase):
    """A server large object. Used as a context manager, it is closed on leaving the block
    when it is open then."""

    @_with_session_socket_errors
    def read(self, offset: int = 1, amount: int | None = None) -> bytes | str:
        """``amount`` bytes (all of them by default) from ``offset`` on (counted from 1):
        bytes for a BLOB, text for a CLOB or NCLOB."""
        return self._cyobj.read(offset, self._amount(amount))

    @_with_session_socket_errors
    def write(self, value: "bytes | str | Any", offset: int = 1) -> None:
        """Stores ``value`` (bytes, text, or a file opened for binary reading) from
        ``offset`` on (counted from 1)."""
        self._cyobj.write(value, offset)

    @_with_session_socket_errors
    def size(self) -> int:
        """The size in bytes."""
        return self._cyobj.get_size()

    @_with_session_socket_errors
    def trim(self, new_size: int = 0) -> None:
        """Cuts the object to ``new_size`` bytes."""
        self._cyobj.trim(new_size)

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
        return await self._run(self._cyobj.read, offset, self._amount(amount))

    async def write(self, value: "bytes | str | Any", offset: int = 1) -> None:
        """As ``LOB.write``."""
        await self._run(self._cyobj.write, value, offset)

    async def size(self) -> int:
        """As ``LOB.size``."""
        return await self._run(self._cyobj.get_size)

    async def trim(self, new_size: int = 0) -> None:
        """As ``LOB.trim``."""
        await self._run(self._cyobj.trim, new_size)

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
