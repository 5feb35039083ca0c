"""The package classes that the native core uses for type tests and result objects:
year-to-month intervals, column metadata, variables and (from `lob`) large objects."""

from __future__ import annotations

from typing import Any

from ._core import operation
from .lob import LOB, AsyncLOB

__all__ = ["LOB", "AsyncLOB", "ColumnMetaData", "IntervalYM", "Var"]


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
