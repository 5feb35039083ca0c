"""The package classes that the native core uses for type tests and result objects."""

from __future__ import annotations

from typing import Any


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
    """Base of the package objects that wrap one object of the native core."""

    _cyobj: Any

    @classmethod
    def _create_with_cyobj(cls, cyobj: Any) -> Any:
        obj = cls.__new__(cls)
        obj._cyobj = cyobj
        return obj


class ColumnMetaData(_Wrapper):
    """Describes one result column."""


class Var(_Wrapper):
    """A typed array of values bound to or fetched from a statement."""

    @property
    def num_elements(self) -> int:
        return int(self._cyobj.num_elements)


class LOB(_Wrapper):
    """A server large object."""


class AsyncLOB(_Wrapper):
    """A server large object used from asynchronous code."""


class Cursor(_Wrapper):
    """A DB-API cursor."""
