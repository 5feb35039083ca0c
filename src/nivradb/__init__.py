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


# The database type objects and the DB-API type groups of the core.
_TYPE_NAMES = [n for n in vars(driver) if n.startswith("DB_TYPE_")] + [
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
