"""The package classes that the native core uses for type tests and result objects:
year-to-month intervals, column metadata, variables and large objects."""

from __future__ import annotations

import asyncio
from typing import Any

from ._core import operation


class IntervalYM:
    """A year-to-month interval."""

    __slots__ = ("years", "months")

    def __init__(self, years: int = 0, months: int = 0) -> None:
        self.years = years
        self.months = months

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, IntervalYM):
            return NotImplemented
        return (self.years, self.months) == (other.years, other.months)

    def __hash__(self) -> int:
        return hash((self.years, self.months))

    def __repr__(self) -> str:
        return f"IntervalYM(years={self.years}, months={self.months})"


class _Wrapper:
    """Base of the package objects that wrap one object of the native core (``_cyobj``)."""

    _cyobj: Any

    @classmethod
    def _create_with_cyobj(cls, cyobj: Any) -> Any:
        obj = cls.__new__(cls)
        obj._cyobj = cyobj
        return obj

    def _op(self, name: str, feature: str) -> Any:
        return operation(self._cyobj, name, feature)


class ColumnMetaData(tuple):
    """Describes one result column. It is the column's DB-API description, the 7-tuple
    (name, type_code, display_size, internal_size, precision, scale, null_ok), with the
    same values also under those names.

    Sizes are None for columns that are not character columns; precision and scale are None
    for columns that have no precision."""

    _cyobj: Any

    @classmethod
    def _create_with_cyobj(cls, cyobj: Any) -> ColumnMetaData:
        # The core's metadata never changes once made, so the tuple is taken at once.
        has_precision = bool(cyobj.precision)
        obj = super().__new__(cls, (
            cyobj.name,
            cyobj.dbtype,
            cyobj.size or None,
            cyobj.buffer_size or None,
            cyobj.precision if has_precision else None,
            cyobj.scale if has_precision else None,
            bool(cyobj.nulls_allowed),
        ))
        obj._cyobj = cyobj
        return obj

    @property
    def name(self) -> str:
        return self[0]

    @property
    def type(self) -> Any:
        return self[1]

    @property
    def type_code(self) -> Any:
        return self[1]

    @property
    def display_size(self) -> int | None:
        return self[2]

    @property
    def internal_size(self) -> int | None:
        return self[3]

    @property
    def precision(self) -> int | None:
        return self[4]

    @property
    def scale(self) -> int | None:
        return self[5]

    @property
    def null_ok(self) -> bool:
        return self[6]

    def __repr__(self) -> str:
        return repr(tuple(self))


class Var(_Wrapper):
    """A typed array of values bound to or fetched from a statement."""

    @property
    def num_elements(self) -> int:
        return int(self._cyobj.num_elements)

    @property
    def type(self) -> Any:
        return self._cyobj.dbtype

    def getvalue(self, pos: int = 0) -> Any:
        return self._op("get_value", "reading a variable")(pos)

    def setvalue(self, pos: int, value: Any) -> None:
        self._op("set_value", "setting a variable")(pos, value)

    @property
    def values(self) -> list[Any]:
        return self._op("get_all_values", "reading a variable")()


class LOB(_Wrapper):
    """A server large object (BLOB, CLOB or NCLOB)."""

    @property
    def type(self) -> Any:
        return self._cyobj.dbtype

    def read(self, offset: int = 1, amount: int | None = None) -> bytes | str:
        return self._op("read", "reading a large object")(offset, amount)

    def write(self, data: bytes | str, offset: int = 1) -> None:
        self._op("write", "writing a large object")(data, offset)

    def size(self) -> int:
        return self._op("get_size", "measuring a large object")()

    def trim(self, new_size: int = 0) -> None:
        self._op("trim", "trimming a large object")(new_size)

    def open(self) -> None:
        self._op("open", "opening a large object")()

    def close(self) -> None:
        self._op("close", "closing a large object")()

    def isopen(self) -> bool:
        return bool(self._op("get_is_open", "asking whether a large object is open")())

    def getchunksize(self) -> int:
        return self._op("get_chunk_size", "asking a large object's chunk size")()


class AsyncLOB(_Wrapper):
    """A server large object used from asynchronous code: each operation runs the core's
    blocking operation in the event loop's default executor."""

    _loop: asyncio.AbstractEventLoop | None = None

    @property
    def type(self) -> Any:
        return self._cyobj.dbtype

    async def _run(self, name: str, feature: str, *args: Any) -> Any:
        op = self._op(name, feature)
        loop = self._loop or asyncio.get_running_loop()
        return await loop.run_in_executor(None, op, *args)

    async def read(self, offset: int = 1, amount: int | None = None) -> bytes | str:
        return await self._run("read", "reading a large object", offset, amount)

    async def write(self, data: bytes | str, offset: int = 1) -> None:
        await self._run("write", "writing a large object", data, offset)

    async def size(self) -> int:
        return await self._run("get_size", "measuring a large object")

    async def trim(self, new_size: int = 0) -> None:
        await self._run("trim", "trimming a large object", new_size)

    async def open(self) -> None:
        await self._run("open", "opening a large object")

    async def close(self) -> None:
        await self._run("close", "closing a large object")
