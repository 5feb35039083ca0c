"""nivradb: a DB-API 2.0 driver for Nivra SQL servers with a native SQLI core."""

import datetime as _datetime
import time as _time

from . import driver, errors, exceptions
from .connection import Connection, connect
from .cursor import Cursor

# The core's database types and its DB-API type groups, named one by one so that type
# checkers see them.
from .driver import (
    BINARY,
    DATETIME,
    DB_TYPE_BINARY_DOUBLE,
    DB_TYPE_BINARY_FLOAT,
    DB_TYPE_BINARY_INTEGER,
    DB_TYPE_BLOB,
    DB_TYPE_BOOLEAN,
    DB_TYPE_BYTE,
    DB_TYPE_CHAR,
    DB_TYPE_CLOB,
    DB_TYPE_CLOB2,
    DB_TYPE_CURSOR,
    DB_TYPE_DATE,
    DB_TYPE_INTERVAL_DS,
    DB_TYPE_INTERVAL_YM,
    DB_TYPE_JSON,
    DB_TYPE_LONG,
    DB_TYPE_LONG_NVARCHAR,
    DB_TYPE_LVARCHAR,
    DB_TYPE_MAPPING,
    DB_TYPE_NCHAR,
    DB_TYPE_NCLOB,
    DB_TYPE_NUMBER,
    DB_TYPE_NVARCHAR,
    DB_TYPE_RAW,
    DB_TYPE_ROWID,
    DB_TYPE_TEXT,
    DB_TYPE_TIMESTAMP,
    DB_TYPE_TIMESTAMP_LTZ,
    DB_TYPE_TIMESTAMP_TZ,
    DB_TYPE_VARCHAR,
    NUMBER,
    ROWID,
    STRING,
)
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
    """The local date at ``ticks`` seconds since the epoch."""
    return Date(*_time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> _datetime.time:  # noqa: N802 - the DB-API name
    """The local time of day at ``ticks`` seconds since the epoch."""
    return Time(*_time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> _datetime.datetime:  # noqa: N802 - the DB-API name
    """The local date and time at ``ticks`` seconds since the epoch."""
    return Timestamp(*_time.localtime(ticks)[:6])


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
    # The core's database types in the order it binds them, then its DB-API type groups.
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
