"""nivradb: a DB-API 2.0 driver for Nivra SQL servers with a native SQLI core."""

import datetime as _datetime
import time as _time

from . import driver, errors, exceptions
from .connection import Connection, connect
from .cursor import Cursor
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
from .types import LOB, AsyncLOB, ColumnMetaData, IntervalYM, Var

# The release, as the package metadata gives it (pyproject.toml).
__version__ = "0.1.0"

apilevel = "2.0"
threadsafety = 1
paramstyle = "qmark"

driver.init_driver(__import__(__name__))

DEFAULTS = driver.DEFAULTS

Date = _datetime.date
Time = _datetime.time
Timestamp = _datetime.datetime
Binary = bytes


def DateFromTicks(ticks: float) -> _datetime.date:  # noqa: N802 - the DB-API name
    return Date(*_time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> _datetime.time:  # noqa: N802 - the DB-API name
    return Time(*_time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> _datetime.datetime:  # noqa: N802 - the DB-API name
    return Timestamp(*_time.localtime(ticks)[:6])


# The core's DB_TYPE_ names in the order it binds them, then its DB-API type groups. Named
# here rather than found by a scan of the core's namespace, which costs more at import than
# the rest of this module.
_TYPE_NAMES = [
    "DB_TYPE_BINARY_FLOAT",
    "DB_TYPE_BINARY_DOUBLE",
    "DB_TYPE_BINARY_INTEGER",
    "DB_TYPE_BLOB",
    "DB_TYPE_BOOLEAN",
    "DB_TYPE_CHAR",
    "DB_TYPE_CLOB",
    "DB_TYPE_CURSOR",
    "DB_TYPE_DATE",
    "DB_TYPE_INTERVAL_DS",
    "DB_TYPE_INTERVAL_YM",
    "DB_TYPE_LONG",
    "DB_TYPE_LONG_NVARCHAR",
    "DB_TYPE_NCHAR",
    "DB_TYPE_NCLOB",
    "DB_TYPE_NUMBER",
    "DB_TYPE_NVARCHAR",
    "DB_TYPE_RAW",
    "DB_TYPE_ROWID",
    "DB_TYPE_TIMESTAMP",
    "DB_TYPE_TIMESTAMP_TZ",
    "DB_TYPE_TIMESTAMP_LTZ",
    "DB_TYPE_VARCHAR",
    "DB_TYPE_BYTE",
    "DB_TYPE_TEXT",
    "DB_TYPE_LVARCHAR",
    "DB_TYPE_JSON",
    "DB_TYPE_CLOB2",
    "DB_TYPE_MAPPING",
    "BINARY",
    "DATETIME",
    "NUMBER",
    "ROWID",
    "STRING",
]
globals().update({name: getattr(driver, name) for name in _TYPE_NAMES})

__all__ = [
    "DEFAULTS",
    "LOB",
    "AsyncLOB",
    "Binary",
    "ColumnMetaData",
    "Connection",
    "Cursor",
    "DataError",
    "DatabaseError",
    "Date",
    "DateFromTicks",
    "Error",
    "IntegrityError",
    "InterfaceError",
    "InternalError",
    "IntervalYM",
    "NotSupportedError",
    "OperationalError",
    "ProgrammingError",
    "Time",
    "TimeFromTicks",
    "Timestamp",
    "TimestampFromTicks",
    "Var",
    "Warning",
    "apilevel",
    "connect",
    "driver",
    "errors",
    "exceptions",
    "paramstyle",
    "threadsafety",
    *_TYPE_NAMES,
]
