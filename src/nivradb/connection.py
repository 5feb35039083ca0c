"""The DB-API connection and ``connect``."""

from __future__ import annotations

from typing import Any

from . import driver, errors
from ._core import has_operation, operation
from .cursor import Cursor


class Connection:
    """One connection to a Nivra server.

    ``dsn`` is the connection string: "nivraxe:" followed by KEY=value pairs, each closed by
    a semicolon (HOST and SERVICE, or SQLH_FILE with NIVRASYSSERVER; DATABASE; TLS and
    timeout settings). The password goes to the native core and is kept nowhere else.
    """

    def __init__(self, dsn: str, user: str, password: str, *,
                 client_locale: str = "utf-8") -> None:
        for name, value in (("dsn", dsn), ("user", user), ("password", password)):
            if not isinstance(value, str):
                raise TypeError(f"{name} must be a str, not {type(value).__name__}")
        self._impl: Any = None
        if not has_operation(driver.CyConnection, "connect"):
            errors.raise_error(errors.ERR_FEATURE_NOT_AVAILABLE,
                               feature="connecting to a server")
        impl = driver.CyConnection(dsn, user, password)
        impl.client_locale = client_locale
        impl.connect()
        self._impl = impl

    def _impl_or_raise(self) -> Any:
        if self._impl is None:
            errors.raise_error(errors.ERR_NOT_CONNECTED)
        return self._impl

    @property
    def autocommit(self) -> bool:
        return bool(self._impl_or_raise().autocommit)

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        self._impl_or_raise().autocommit = value

    def cursor(self, scrollable: bool = False) -> Cursor:
        return Cursor(self, scrollable)

    def commit(self) -> None:
        operation(self._impl_or_raise(), "commit", "commit")()

    def rollback(self) -> None:
        operation(self._impl_or_raise(), "rollback", "rollback")()

    def ping(self) -> None:
        operation(self._impl_or_raise(), "ping", "ping")()

    @property
    def transaction_in_progress(self) -> bool:
        impl = self._impl_or_raise()
        return bool(operation(impl, "get_transaction_in_progress", "transaction state")())

    def close(self) -> None:
        impl, self._impl = self._impl, None
        if impl is not None:
            operation(impl, "close", "closing a connection")()

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def connect(dsn: str, user: str, password: str, **settings: Any) -> Connection:
    """Opens a connection: ``nivradb.connect("nivraxe:HOST=db1;SERVICE=9088;", user, pw)``."""
    return Connection(dsn, user, password, **settings)
