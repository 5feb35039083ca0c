"""The DB-API cursor: runs statements on a connection and hands out their rows."""

import operator

from . import errors
from .driver import CyCursor as _CyCursor
from .errors import SESSION_SOCKET_ERRORS, _with_session_socket_errors, raise_network_error
from .exceptions import Error
from .types import ColumnMetaData, Var

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, Protocol

    # A fetched row: a tuple of the column values, unless a row factory makes it otherwise.
    Row = tuple[Any, ...]
    # The values of one execution, one per "?" marker, in order. A str is no such
    # sequence: its characters are not values.
    Parameters = list[Any] | tuple[Any, ...]

    class Connection(Protocol):
        """What a cursor needs of its connection (the connection module imports this
        one, so the cursor names no class of it)."""

        _impl: Any

        def _impl_or_raise(self) -> Any: ...

        def commit(self) -> None: ...

        def rollback(self) -> None: ...

        def close(self) -> None: ...


# fetchall asks the core for every remaining row in one call.
_ALL_ROWS = 2**64 - 1
# The core holds arraysize, and counts the rows of one fetchmany call, in these widths.
_MAX_ARRAYSIZE = 2**32 - 1

# Scroll values the core takes; no row lies further off than these.
_MIN_SCROLL, _MAX_SCROLL = -(2**31), 2**31 - 1

# Parameter collections that executemany takes as they are; any other iterable of rows
# (a generator, a tuple, a view) becomes a list first. Text and byte strings are left for
# the core to refuse: their items are characters, not rows.
_PASSED_AS_IS = (list, int, str, bytes, bytearray, memoryview)


def _row_count(value: object, name: str, low: int, high: int) -> int:
    """``value`` as a row count from ``low`` to ``high``; anything else is refused with
    ProgrammingError ERR_INVALID_ROW_COUNT."""
    if isinstance(value, int) and low <= value <= high:
        return value
    try:
        count = operator.index(value)  # an integer of another type (numpy's, say)
    except TypeError:
        count = None
    if count is None or not low <= count <= high:
        errors.raise_error(errors.ERR_INVALID_ROW_COUNT, name=name, low=low, high=high, value=value)
    return count


if TYPE_CHECKING:
    _RowSource = object
else:
    # The core's base class of cursors, RowSource: it holds `_cyobj`, and its iteration
    # slot, which Cursor inherits, hands out the rows (the core's stub names no private
    # attribute).
    _RowSource = _CyCursor._RowSource


class Cursor(_RowSource):
    """A cursor of a connection. Made by ``Connection.cursor()``; ``scrollable=True``
    makes a cursor whose rows can be reached again with ``scroll``.

    ``fetchone`` asks the server for ``arraysize`` rows per request; ``fetchmany(n)``,
    ``fetchall`` and iteration ask for the rows they want, as many as fill one reply at
    most (``TUPLE_SIZE`` bytes, and 65,535 rows), and never for fewer than ``arraysize``.

    Used as a context manager, the cursor is closed at the end of the block.
    ``connection`` is the connection that made it."""

    if TYPE_CHECKING:
        connection: "Connection"
        _cyobj: Any

    def __init__(self, connection: "Connection", scrollable: bool = False) -> None:
        """A new cursor of ``connection``; ``Connection.cursor()`` makes one."""
        self._cyobj = connection._impl_or_raise().create_cursor_impl(scrollable)
        self.connection = connection
        self._closed = False

    def _impl(self) -> "Any":
        if self._closed:
            errors.raise_error(errors.ERR_CURSOR_CLOSED)
        return self._cyobj

    def _result_impl(self) -> "Any":
        """The core cursor, which must hold the rows of a query."""
        impl = self._impl()
        if not impl.has_result:
            if not impl.executed:
                errors.raise_error(errors.ERR_NOT_EXECUTED)
            errors.raise_error(errors.ERR_NO_RESULT_SET)
        return impl

    @property
    def arraysize(self) -> int:
        """The rows ``fetchmany()`` returns without a size, and the fewest rows a fetch
        request asks the server for (at most 65,535 per request, whatever this says). An
        integer from 1 to 4294967295; new cursors take ``nivradb.DEFAULTS.arraysize`` (1)."""
        return self._cyobj.arraysize

    @arraysize.setter
    def arraysize(self, value: int) -> None:
        self._cyobj.arraysize = _row_count(value, "arraysize", 1, _MAX_ARRAYSIZE)

    @property
    def inputtypehandler(self) -> "Any":
        """This cursor's input type handler; the connection's serves while it is None."""
        return self._cyobj.inputtypehandler

    @inputtypehandler.setter
    def inputtypehandler(self, handler: "Any") -> None:
        self._cyobj.inputtypehandler = handler

    @property
    def outputtypehandler(self) -> "Any":
        """This cursor's output type handler; the connection's serves while it is None."""
        return self._cyobj.outputtypehandler

    @outputtypehandler.setter
    def outputtypehandler(self, handler: "Any") -> None:
        self._cyobj.outputtypehandler = handler

    @property
    def rowfactory(self) -> "Callable[..., Any] | None":
        """Called with the column values of each row fetched (``rowfactory(*values)``);
        the fetches hand out what it returns in place of the tuple. None (the default)
        hands out tuples. A statement of another text resets it to None: set it after
        ``execute``."""
        return self._impl().rowfactory

    @rowfactory.setter
    def rowfactory(self, factory: "Callable[..., Any] | None") -> None:
        if factory is not None and not callable(factory):
            raise TypeError(f"rowfactory must be callable or None, not {type(factory).__name__}")
        self._impl().rowfactory = factory

    @property
    def rowcount(self) -> int:
        """Rows affected by the last INSERT, UPDATE or DELETE; for a query, the number of
        its rows once all were fetched. -1 before that, before the first execute, after one
        that failed, and on a scrollable cursor's query."""
        impl = self._cyobj
        if impl.has_result:
            # Also a cursor that arrived as a column value, which no execute ran.
            return int(impl.rowcount) if impl.all_rows_fetched else -1
        return int(impl.rowcount) if impl.executed else -1

    @property
    def description(self) -> list[ColumnMetaData] | None:
        """One DB-API 7-tuple per result column of the last query; None otherwise."""
        impl = self._cyobj
        if not impl.has_result:
            return None
        impls = impl.column_metadata_impls
        if not impls:
            return None
        return [ColumnMetaData._create_with_cyobj(m) for m in impls]

    @property
    def lastrowid(self) -> int | None:
        """The SERIAL (SERIAL8, BIGSERIAL) value made by the last ``execute`` of a one-row
        INSERT; 0 after an INSERT that made none, an UPDATE or a DELETE. After
        ``executemany`` the row id of its last exchange that completed: row by row the last
        row's, for a batch sent at once (NEW-BATCH or PUT) the one its reply reports (0
        when it reports none). None after any other statement. A call that fails keeps
        none of an earlier call's value."""
        return self._cyobj.get_lastrowid()

    @property
    def scrollable(self) -> bool:
        """Whether the cursor was made with ``scrollable=True`` and so has ``scroll``."""
        return bool(self._cyobj.scrollable)

    def execute(self, statement: str | None, parameters: "Parameters | None" = None) -> "Cursor":
        """Runs one statement with positional parameters ("?" markers, the values in a list
        or tuple) and returns this cursor, for every statement, so that
        ``for row in cur.execute(...)`` works. ``None`` runs the statement prepared on the
        cursor again; a text that is empty or only white space is refused
        (ProgrammingError) and nothing is sent. The call holds the cursor until it ends:
        another thread's call on it meanwhile is refused (InterfaceError)."""
        # Runs for every statement: the socket errors are caught in place, with no call
        # that costs per use.
        try:
            self._impl().execute_statement(self, statement, parameters)
            return self
        except SESSION_SOCKET_ERRORS as exc:
            raise_network_error(exc)

    @_with_session_socket_errors
    def executemany(
        self, statement: str | None, seq_of_parameters: "Iterable[Parameters] | int"
    ) -> "Cursor":
        """Runs one statement once per row of parameters, as a batch, and returns this
        cursor. The rows may come from any iterable. An integer from 0 to 2**32-1 runs the
        statement that many times with the values already bound (set through the variables
        of ``setinputsizes``, or left by the previous batch): None or the statement
        prepared runs again, another text is prepared and must have as many parameters as
        there are values. Either form begins a transaction as ``execute`` does, so that
        with autocommit off ``rollback()`` undoes the rows. An empty batch sends nothing
        and leaves no result: ``rowcount`` 0, ``description`` None. Like ``execute``, the
        call holds the cursor until it ends."""
        impl = self._impl()  # a closed cursor reads none of the rows
        if not isinstance(seq_of_parameters, _PASSED_AS_IS) and hasattr(
            seq_of_parameters, "__iter__"
        ):
            try:
                seq_of_parameters = list(seq_of_parameters)
            except BaseException:
                impl.end_failed_call()  # as any call that fails, it leaves no result
                raise
        # Asked again: the iterable is the caller's code, which may have closed the cursor.
        self._impl().executemany_statement(self, statement, seq_of_parameters)
        return self

    def fetchone(self) -> "Row | None":
        """The next row of the result (a tuple, or what ``rowfactory`` makes of it), or
        None when no row is left. When no row waits on the client, it asks the server for
        ``arraysize`` rows, so that with the default of 1 no row is fetched before the
        caller takes it (as an ``UPDATE ... WHERE CURRENT OF`` needs)."""
        try:
            return self._result_impl().fetch_next_row(self)
        except SESSION_SOCKET_ERRORS as exc:
            raise_network_error(exc)

    @_with_session_socket_errors
    def fetchmany(self, size: int | None = None) -> "list[Row]":
        """The next ``size`` rows (``arraysize`` without one) as a list; fewer only at the
        end of the result, ``[]`` after it. Each fetch request asks the server for ``size``
        rows, as many as fill one reply at most, and never for fewer than ``arraysize``.
        A server error raises; the rows taken before it come first from the next call."""
        count = self.arraysize if size is None else _row_count(size, "size", 0, _ALL_ROWS)
        return self._result_impl().fetch_rows(self, count)

    @_with_session_socket_errors
    def fetchall(self) -> "list[Row]":
        """All rows left in the result as a list (``[]`` when none is left). Each fetch
        request asks for as many rows as fill one reply. A server error raises; the rows
        taken before it come first from the next call."""
        return self._result_impl().fetch_rows(self, _ALL_ROWS)

    def __iter__(self) -> "Cursor":
        """The cursor itself, which hands out the rows left in the result one at a time
        (``__next__``); each fetch request asks for as many rows as fill one reply, or
        ``arraysize`` if more. A cursor without a result raises here already."""
        self._result_impl()
        return self

    if TYPE_CHECKING:

        def __next__(self) -> "Row":
            """The next row, as ``fetchone`` gives it; StopIteration after the last."""

    # Else __next__ is the base class's: the iteration slot is the core's C function, which
    # hands out a row waiting in the buffer with no Python call, calls ``_result_impl``
    # for a closed cursor or one without a result, and lets a socket error of the session
    # leave as the package's OperationalError, as it does from the other fetches.

    @_with_session_socket_errors
    def scroll(self, value: int = 0, mode: str = "relative") -> None:
        """Moves a scrollable cursor so that the next fetch returns the row at the new
        position: ``value`` rows on from the row that the next fetch would have returned
        ("relative"; -1 gives the last row handed out again), or row ``value`` counted
        from 0 ("absolute"). A position before the first row raises IndexError; one past
        the last makes the next fetch return None (``[]`` from fetchmany and fetchall)."""
        impl = self._impl()
        if not impl.scrollable:
            errors.raise_error(
                errors.ERR_NOT_SUPPORTED, operation="scrolling a cursor that is not scrollable"
            )
        value = errors.integer_argument(value, "the scroll value")
        if not _MIN_SCROLL <= value <= _MAX_SCROLL:
            if mode not in ("relative", "absolute"):
                impl.scroll(0, mode)  # the mode's own error comes first
            # No row lies that far off: the core counts rows in 32 bits.
            where = f"position {value + 1}" if mode == "absolute" else f"offset {value}"
            raise IndexError(f"scroll target out of range: {where}")
        impl.scroll(value, mode)

    def setinputsizes(self, *sizes: "Any") -> list[Var | None]:
        """Declares the parameters of the next execution, one entry per position: a type
        (a database type, a DB-API type group or a Python type), a ``Var``, or None or an
        integer (a maximum string length), which leave the position to be typed from its
        value. The entries may also come as one list or tuple."""
        if len(sizes) == 1 and isinstance(sizes[0], (list, tuple)):
            sizes = tuple(sizes[0])
        entries = tuple(
            None if isinstance(s, int) and not isinstance(s, bool) else s for s in sizes
        )
        impl = self._impl()
        if all(entry is None for entry in entries):
            # Nothing is declared: every position is typed from its value as without the
            # call, and the next statement may have any number of parameters.
            return [None] * len(entries)
        return impl.setinputsizes(self.connection._impl, entries)

    def setoutputsize(self, size: int, column: int | None = None) -> None:
        """Accepted for the DB-API; the driver sizes its fetch buffers itself."""

    def var(
        self,
        typ: "Any",
        size: int = 1,
        inconverter: "Any" = None,
        outconverter: "Any" = None,
        convert_nulls: bool = False,
    ) -> Var:
        """A variable of ``typ`` (a database type such as ``nivradb.DB_TYPE_VARCHAR``, a
        DB-API type group or a Python type) with ``size`` places, to bind as a parameter,
        to declare with ``setinputsizes`` or to return from a type handler.
        ``inconverter`` is called with each value bound through it, ``outconverter`` with
        each value fetched through it (with NULL too when ``convert_nulls`` is true)."""
        return self._impl().create_var(
            self.connection._impl, typ, size, inconverter, outconverter, convert_nulls
        )

    def callproc(self, procname: str, parameters: "Sequence[Any]" = ()) -> "Any":
        """Not supported: raises NotSupportedError."""
        errors.raise_error(errors.ERR_NOT_SUPPORTED, operation="callproc")

    def nextset(self) -> bool | None:
        """Not supported: a statement has one result. Raises NotSupportedError."""
        errors.raise_error(errors.ERR_NOT_SUPPORTED, operation="nextset")

    def close(self) -> None:
        """Closes the server cursor and releases the statement. Closing again, or after
        the connection was closed or broken, does nothing."""
        if self._closed:
            return
        try:
            self._cyobj.close()
        except Error as e:
            if e.code in (errors.ERR_CURSOR_IN_USE, errors.ERR_CONNECTION_IN_USE):
                # Another thread, or the operation whose callback is running, is inside
                # this cursor or its connection: it stays open.
                raise
            # Else only a connection that is gone fails here; the server ends its
            # cursors with the session.
        except SESSION_SOCKET_ERRORS:
            pass
        self._closed = True

    def __enter__(self) -> "Cursor":
        """The cursor itself; it is closed at the end of the block."""
        return self

    def __exit__(self, *exc_info: object) -> None:
        """Closes the cursor."""
        self.close()

    def __del__(self) -> None:
        """Closes a cursor the program did not close, waiting for nothing."""
        if getattr(self, "_closed", True):
            return
        self._closed = True
        # The core drops without a word the failure of a session that is over (the server
        # gone or silent) and reports any other as unraisable.
        self._cyobj.close(True)
