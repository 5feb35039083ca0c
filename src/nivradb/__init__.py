"""nivradb: a DB-API 2.0 driver for Nivra SQL servers with a native SQLI core."""

from __future__ import annotations

from . import driver, errors, exceptions
from .exceptions import (
    DatabaseError,
    DataError,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Warning,
)
from .types import LOB, AsyncLOB, ColumnMetaData, Cursor, IntervalYM, Var

apilevel = "2.0"
threadsafety = 1
paramstyle = "qmark"

driver.init_driver(__import__(__name__))

__all__ = [
    "AsyncLOB",
    "ColumnMetaData",
    "Cursor",
    "DataError",
    "DatabaseError",
    "Error",
    "IntegrityError",
    "InterfaceError",
    "InternalError",
    "IntervalYM",
    "LOB",
    "NotSupportedError",
    "OperationalError",
    "ProgrammingError",
    "Var",
    "Warning",
    "apilevel",
    "driver",
    "errors",
    "exceptions",
    "paramstyle",
    "threadsafety",
]
