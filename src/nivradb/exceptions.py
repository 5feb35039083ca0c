"""The DB-API 2.0 exception hierarchy of nivradb."""

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from typing import Any


class Warning(Exception):  # noqa: A001 - the DB-API name
    """Important warnings, such as data truncation."""


class Error(Exception):
    """Base class of every nivradb error.

    ``message`` is the error's text; for an error reported by the server it reads
    "ERROR: <code>: <message>", ``code`` is the server's error number (an int) and
    ``offset`` the position in the statement text at which the server found it. For an
    error of the driver itself ``code`` names the ``errors.ERR_*`` code and ``details``
    holds the values that filled its message. ``code`` is None only on an error made
    without one. A server error wrapper (anything with ``message``, ``offset`` and
    ``code``) may be passed in place of the message.
    """

    def __init__(
        self,
        message: "Any" = "",
        offset: int = 0,
        code: str | int | None = None,
        details: "dict[str, Any] | None" = None,
    ) -> None:
        if not isinstance(message, str) and hasattr(message, "message"):
            offset = getattr(message, "offset", offset)
            code = getattr(message, "code", code)
            message = message.message
        super().__init__(message)
        self.message: str = str(message)
        self.offset = offset
        self.code: str | int | None = code
        self.details: dict[str, Any] = dict(details or {})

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
