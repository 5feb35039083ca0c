"""The DB-API 2.0 exception hierarchy of nivradb."""

from __future__ import annotations


class Warning(Exception):  # noqa: A001 - the DB-API name
    """Important warnings, such as data truncation."""


class Error(Exception):
    """Base class of every nivradb error."""

    def __init__(self, message: str = "", offset: int = 0, code: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.offset = offset
        self.code = code

    def __str__(self) -> str:
        return self.message


class InterfaceError(Error):
    """An error of the driver itself rather than of the server."""


class DatabaseError(Error):
    """An error reported by or about the database."""


class DataError(DatabaseError):
    """A value that cannot be processed: out of range, wrong type for its column."""


class OperationalError(DatabaseError):
    """A failure of the connection or of the server's operation."""


class IntegrityError(DatabaseError):
    """A violated constraint of the database."""


class InternalError(DatabaseError):
    """The server or the driver reached an inconsistent state."""


class ProgrammingError(DatabaseError):
    """A mistake in the SQL or in the use of the API."""


class NotSupportedError(DatabaseError):
    """A method or type the database or the driver does not support."""
