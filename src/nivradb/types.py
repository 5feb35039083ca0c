"""The package classes that the native core uses for type tests and result objects:
year-to-month intervals, column metadata, variables and (from `lob`) large objects."""

from . import errors
from .lob import LOB, AsyncLOB, _Wrapper

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from typing import Any

__all__ = ["LOB", "AsyncLOB", "ColumnMetaData", "IntervalYM", "Var"]


class IntervalYM:
    """A year-to-month interval."""

    __slots__ = {"years": "The whole years.", "months": "The months beyond the years."}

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


class ColumnMetaData(tuple):
    """Describes one result column. It is the column's DB-API description, the 7-tuple
    (name, type_code, display_size, internal_size, precision, scale, null_ok), with the
    same values also under those names.

    Sizes are None for columns that are not character columns; precision and scale are None
    for columns that have no precision."""

    _cyobj: "Any"

    @classmethod
    def _create_with_cyobj(cls, cyobj: "Any") -> "ColumnMetaData":
        # The core's metadata never changes once made, so the tuple is taken at once.
        has_precision = bool(cyobj.precision)
        obj = super().__new__(
            cls,
            (
                cyobj.name,
                cyobj.dbtype,
                cyobj.size or None,
                cyobj.buffer_size or None,
                cyobj.precision if has_precision else None,
                cyobj.scale if has_precision else None,
                bool(cyobj.nulls_allowed),
            ),
        )
        obj._cyobj = cyobj
        return obj

    @property
    def name(self) -> str:
        """The column's name."""
        return self[0]

    @property
    def type(self) -> "Any":
        """The column's database type."""
        return self[1]

    @property
    def type_code(self) -> "Any":
        """The column's database type (the DB-API name)."""
        return self[1]

    @property
    def display_size(self) -> int | None:
        """The column's declared length, for character columns."""
        return self[2]

    @property
    def internal_size(self) -> int | None:
        """The most bytes a value of the column may take: six per character of its
        declared length, for character columns."""
        return self[3]

    @property
    def precision(self) -> int | None:
        """The column's precision, for columns that have one."""
        return self[4]

    @property
    def scale(self) -> int | None:
        """The column's scale, for columns that have a precision."""
        return self[5]

    @property
    def null_ok(self) -> bool:
        """Whether the column may hold NULL."""
        return self[6]

    def __repr__(self) -> str:
        return repr(tuple(self))


class Var(_Wrapper):
    """A typed array of values bound to or fetched from a statement."""

    @property
    def num_elements(self) -> int:
        """The number of places (the ``size`` it was made with)."""
        return int(self._cyobj.num_elements)

    @property
    def type(self) -> "Any":
        """The variable's database type (a ``DbType``, such as ``DB_TYPE_VARCHAR``)."""
        return self._cyobj.dbtype

    def getvalue(self, pos: int = 0) -> "Any":
        """The value at place ``pos``."""
        return self._cyobj.get_value(pos)

    def setvalue(self, pos: int, value: "Any") -> None:
        """Stores ``value`` at place ``pos``; a value its type cannot carry raises
        DataError."""
        try:
            self._cyobj.set_value(pos, value)
        except errors.SESSION_SOCKET_ERRORS as exc:
            # Text or bytes stored into a large-object variable make a temporary object on
            # the server: its network errors are the session's.
            errors.raise_network_error(exc)
        except OverflowError as exc:
            # A position is checked before the value: a valid one means the value did not fit.
            if not isinstance(pos, int) or not 0 <= pos < self.num_elements:
                raise
            errors._raise_value_too_large(exc, str(self.type.name))

    @property
    def values(self) -> "list[Any]":
        """The values of every place, as a list."""
        return self._cyobj.get_all_values()
