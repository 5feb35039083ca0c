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


class ColumnMetaData(_Wrapper):
    """Describes one result column; also a DB-API 7-item description sequence."""

    @property
    def name(self) -> str:
        return self._cyobj.name

    @property
    def type(self) -> Any:
        return self._cyobj.dbtype

    @property
    def display_size(self) -> int | None:
        return self._cyobj.size or None

    @property
    def internal_size(self) -> int | None:
        return self._cyobj.buffer_size or None

    @property
    def precision(self) -> int | None:
        return self._cyobj.precision or None

    @property
    def scale(self) -> int | None:
        return self._cyobj.scale or None

    @property
    def null_ok(self) -> bool:
        return bool(self._cyobj.nulls_allowed)

    def _as_tuple(self) -> tuple[Any, ...]:
        return (self.name, self.type, self.display_size, self.internal_size, self.precision,
                self.scale, self.null_ok)

    def __getitem__(self, index: int) -> Any:
        return self._as_tuple()[index]

    def __len__(self) -> int:
        return 7

    def __eq__(self, other: object) -> bool:
        if isinstance(other, ColumnMetaData):
            return self._as_tuple() == other._as_tuple()
        if isinstance(other, tuple):
            return self._as_tuple() == other
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return repr(self._as_tuple())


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
