"""The DB-API cursor: runs statements on a connection and hands out their rows."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

from . import errors
from ._core import operation
from .types import ColumnMetaData, Var, _Wrapper

if TYPE_CHECKING:
    from .connection import Connection


class Cursor(_Wrapper):
    """A cursor of a connection. Made by ``Connection.cursor()``."""

    def __init__(self, connection: Connection, scrollable: bool = False) -> None:
        create = operation(connection._impl_or_raise(), "create_cursor_impl", "cursors")
        self._cyobj = create(scrollable)
        self.connection = connection
        self._closed = False

    def _impl(self) -> Any:
        if self._closed:
            errors.raise_error(errors.ERR_CURSOR_CLOSED)
        return self._cyobj

    @property
    def arraysize(self) -> int:
        return self._cyobj.arraysize

    @arraysize.setter
    def arraysize(self, value: int) -> None:
        self._cyobj.arraysize = value

    @property
    def rowcount(self) -> int:
        return int(getattr(self._cyobj, "rowcount", -1))

    @property
    def description(self) -> list[ColumnMetaData] | None:
        impls = getattr(self._cyobj, "column_metadata_impls", None)
        if not impls:
            return None
        return [ColumnMetaData._create_with_cyobj(impl) for impl in impls]

    @property
    def lastrowid(self) -> int | None:
        return operation(self._cyobj, "get_lastrowid", "last row ids")()

    def execute(self, statement: str, parameters: Sequence[Any] | None = None) -> Cursor | None:
        """Runs one statement with positional parameters ("?" markers)."""
        impl = self._impl()
        operation(impl, "prepare_for_execute", "executing statements")(self, statement,
                                                                      parameters)
        operation(impl, "execute", "executing statements")(self)
        return self if impl.is_query() else None

    def executemany(self, statement: str, seq_of_parameters: Sequence[Sequence[Any]] | int,
                    ) -> None:
        """Runs one statement once per row of parameters, as a batch."""
        impl = self._impl()
        prepare = operation(impl, "prepare_for_executemany", "batch execution")
        num_execs = prepare(self, statement, seq_of_parameters)
        operation(impl, "executemany", "batch execution")(self, num_execs)

    def fetchone(self) -> Any:
        return operation(self._impl(), "fetch_next_row", "fetching rows")(self)

    def fetchmany(self, size: int | None = None) -> list[Any]:
        count = self.arraysize if size is None else size
        rows = []
        while len(rows) < count:
            row = self.fetchone()
            if row is None:
                break
            rows.append(row)
        return rows

    def fetchall(self) -> list[Any]:
        return list(iter(self.fetchone, None))

    def __iter__(self) -> Iterator[Any]:
        return iter(self.fetchone, None)

    def scroll(self, value: int = 0, mode: str = "relative") -> None:
        operation(self._impl(), "scroll", "scrolling")(value, mode)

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

    def close(self) -> None:
        if self._closed:
            return
        close = getattr(self._cyobj, "close", None)
        if close is not None:
            close()
        self._closed = True

    def __enter__(self) -> Cursor:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
