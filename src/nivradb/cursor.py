"""The DB-API cursor: runs statements on a connection and hands out their rows."""

from __future__ import annotations

from collections.abc import Iterator, Sequence

from . import errors
from ._core import (
    SESSION_SOCKET_ERRORS,
    missing_operation,
    operation,
    raise_network_error,
    session_socket_errors,
)
from .types import ColumnMetaData, Var, _Wrapper

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from typing import Any

    from .connection import Connection

# fetchall asks the core for every remaining row in one call.
_ALL_ROWS = 2**64 - 1


class Cursor(_Wrapper):
    """A cursor of a connection. Made by ``Connection.cursor()``; ``scrollable=True``
    makes a cursor whose rows can be reached again with ``scroll``.

    Rows come from the server ``arraysize`` at a time; ``fetchmany`` and ``fetchall``
    take them from the core in one call each."""

    def __init__(self, connection: Connection, scrollable: bool = False) -> None:
        create = operation(connection._impl_or_raise(), "create_cursor_impl", "cursors")
        self._cyobj = create(scrollable)
        self.connection = connection
        self._closed = False
        self._executed = False

    def _impl(self) -> Any:
        if self._closed:
            errors.raise_error(errors.ERR_CURSOR_CLOSED)
        return self._cyobj

    def _result_impl(self) -> Any:
        """The core cursor, which must hold the rows of a query."""
        impl = self._impl()
        if not impl.is_query():
            errors.raise_error(errors.ERR_NO_RESULT_SET)
        return impl

    @property
    def arraysize(self) -> int:
        return self._cyobj.arraysize

    @arraysize.setter
    def arraysize(self, value: int) -> None:
        self._cyobj.arraysize = value

    @property
    def inputtypehandler(self) -> Any:
        """This cursor's input type handler; the connection's serves while it is None."""
        return self._cyobj.inputtypehandler

    @inputtypehandler.setter
    def inputtypehandler(self, handler: Any) -> None:
        self._cyobj.inputtypehandler = handler

    @property
    def outputtypehandler(self) -> Any:
        """This cursor's output type handler; the connection's serves while it is None."""
        return self._cyobj.outputtypehandler

    @outputtypehandler.setter
    def outputtypehandler(self, handler: Any) -> None:
        self._cyobj.outputtypehandler = handler

    @property
    def rowcount(self) -> int:
        """Rows affected by the last statement, or for a query the rows fetched so far;
        -1 before the first execute."""
        impl = self._cyobj
        return int(impl.rowcount) if self._executed or impl.is_query() else -1

    @property
    def description(self) -> list[ColumnMetaData] | None:
        """One DB-API 7-tuple per result column of the last query; None otherwise."""
        impl = self._cyobj
        if not impl.is_query():
            return None
        impls = impl.column_metadata_impls
        if not impls:
            return None
        return [ColumnMetaData._create_with_cyobj(m) for m in impls]

    @property
    def lastrowid(self) -> int | None:
        return operation(self._cyobj, "get_lastrowid", "last row ids")()

    @property
    def scrollable(self) -> bool:
        return bool(self._cyobj.scrollable)

    def execute(self, statement: str, parameters: Sequence[Any] | None = None) -> Cursor | None:
        """Runs one statement with positional parameters ("?" markers). Returns the cursor
        for a query, so that ``for row in cur.execute(...)`` works."""
        # Runs for every statement: the socket errors are caught in place and the core's
        # operations looked up inline (see operation()), with no call that costs per use.
        try:
            impl = self._impl()
            self._executed = False
            prepare = getattr(impl, "prepare_for_execute", None)
            if prepare is None:
                missing_operation("executing statements")
            prepare(self, statement, parameters)
            run = getattr(impl, "execute", None)
            if run is None:
                missing_operation("executing statements")
            run(self)
            self._executed = True
            return self if impl.is_query() else None
        except SESSION_SOCKET_ERRORS as exc:
            raise_network_error(exc)

    @session_socket_errors()
    def executemany(self, statement: str, seq_of_parameters: Sequence[Sequence[Any]] | int,
                    ) -> None:
        """Runs one statement once per row of parameters, as a batch."""
        impl = self._impl()
        self._executed = False
        prepare = operation(impl, "prepare_for_executemany", "batch execution")
        num_execs = prepare(self, statement, seq_of_parameters)
        # From here the core's row count says how many rows ran, also when a row fails.
        self._executed = True
        operation(impl, "executemany", "batch execution")(self, num_execs)

    def fetchone(self) -> Any:
        try:
            return self._result_impl().fetch_next_row(self)
        except SESSION_SOCKET_ERRORS as exc:
            raise_network_error(exc)

    @session_socket_errors()
    def fetchmany(self, size: int | None = None) -> list[Any]:
        count = self.arraysize if size is None else size
        if count < 0:
            raise ValueError("fetchmany size must not be negative")
        return self._result_impl().fetch_rows(self, count)

    @session_socket_errors()
    def fetchall(self) -> list[Any]:
        return self._result_impl().fetch_rows(self, _ALL_ROWS)

    def __iter__(self) -> Iterator[Any]:
        # The core's own iterator: no Python call per row. A socket error of the session
        # leaves as the package's OperationalError, as it does from the other fetches.
        return self._result_impl().rows(self, SESSION_SOCKET_ERRORS, raise_network_error)

    @session_socket_errors()
    def scroll(self, value: int = 0, mode: str = "relative") -> None:
        """Moves a scrollable cursor: by ``value`` rows from where the next fetch would
        start ("relative"), or to row ``value`` counted from 0 ("absolute")."""
        impl = self._impl()
        if not impl.scrollable:
            errors.raise_error(errors.ERR_NOT_SUPPORTED,
                               operation="scrolling a cursor that is not scrollable")
        impl.scroll(value, mode)

    def setinputsizes(self, *args: Any) -> list[Var | None]:
        return operation(self._impl(), "setinputsizes", "input sizes")(self.connection._impl,
                                                                       args)

    def setoutputsize(self, size: int, column: int | None = None) -> None:
        """Accepted for the DB-API; the driver sizes its fetch buffers itself."""

    def var(self, typ: Any, size: int = 1, inconverter: Any = None, outconverter: Any = None,
            convert_nulls: bool = False) -> Var:
        create = operation(self._impl(), "create_var", "variables")
        return create(self.connection._impl, typ, size, inconverter, outconverter,
                      convert_nulls)

    def callproc(self, procname: str, parameters: Sequence[Any] = ()) -> Any:
        errors.raise_error(errors.ERR_NOT_SUPPORTED, operation="callproc")

    def nextset(self) -> bool | None:
        errors.raise_error(errors.ERR_NOT_SUPPORTED, operation="nextset")

    @session_socket_errors()
    def close(self) -> None:
        """Closes the server cursor and releases the statement. Closing again does
        nothing."""
        if self._closed:
            return
        self._closed = True
        close = getattr(self._cyobj, "close", None)
        if close is not None:
            close()

    def __enter__(self) -> Cursor:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_closed", True):
            return
        self._closed = True
        close = getattr(self._cyobj, "close", None)
        if close is not None:
            # The core reports a failure of a close made here as unraisable.
            close(True)

