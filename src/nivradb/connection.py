"""The DB-API connection and ``connect``."""

from __future__ import annotations

from types import TracebackType
from typing import Any

from . import driver, errors
from ._core import has_operation, network_errors, operation
from .cursor import Cursor
from .lob import LOB, AsyncLOB


class Connection:
    """One connection to a Nivra server.

    ``dsn`` is the connection string: "nivraxe:" followed by KEY=value pairs, each closed by
    a semicolon (HOST and SERVICE, or SQLH_FILE with NIVRASYSSERVER; DATABASE; TLS and
    timeout settings). The password goes to the native core and is kept nowhere else.

    Used as a context manager, the connection commits when the block succeeds, rolls back
    when it raises, and is closed either way.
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
        try:
            with network_errors():
                impl.connect()
        except BaseException:
            # A connect that failed after the login leaves a session open: end it, keeping
            # the connect error as the one raised.
            try:
                impl.close()
            except Exception:  # noqa: S110 - the connect error is what the caller needs
                pass
            raise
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

    @property
    def inputtypehandler(self) -> Any:
        """Called as ``handler(cursor, value, num_elements)`` for a parameter position that
        has no variable yet, on cursors without a handler of their own; returns None (the
        variable is typed from the value) or a ``Var`` to hold the position's values."""
        return self._impl_or_raise().inputtypehandler

    @inputtypehandler.setter
    def inputtypehandler(self, handler: Any) -> None:
        self._impl_or_raise().inputtypehandler = handler

    @property
    def outputtypehandler(self) -> Any:
        """Called per result column on cursors without a handler of their own; returns None
        or a ``Var`` to fetch the column into."""
        return self._impl_or_raise().outputtypehandler

    @outputtypehandler.setter
    def outputtypehandler(self, handler: Any) -> None:
        self._impl_or_raise().outputtypehandler = handler

    @property
    def server_version(self) -> tuple[int, int] | None:
        return self._impl_or_raise().server_version

    def cursor(self, scrollable: bool = False) -> Cursor:
        return Cursor(self, scrollable)

    def createlob(self, lob_type: Any) -> Any:
        """A new temporary large object of ``lob_type`` (DB_TYPE_BLOB, DB_TYPE_CLOB or
        DB_TYPE_NCLOB), created on the server and open; an ``AsyncLOB`` on an asynchronous
        connection, else a ``LOB``."""
        impl = self._impl_or_raise()
        if lob_type not in (driver.DB_TYPE_BLOB, driver.DB_TYPE_CLOB, driver.DB_TYPE_NCLOB):
            errors.raise_error(errors.ERR_LOB_OF_WRONG_TYPE,
                               actual_type_name=getattr(lob_type, "name", repr(lob_type)),
                               expected_type_name="DB_TYPE_BLOB, DB_TYPE_CLOB or DB_TYPE_NCLOB")
        lob_impl = impl.create_temp_lob_impl(lob_type)
        if impl.is_async:
            lob = AsyncLOB._create_with_cyobj(lob_impl)
            lob._loop = impl.loop
            return lob
        return LOB._create_with_cyobj(lob_impl)

    def commit(self) -> None:
        with network_errors():
            operation(self._impl_or_raise(), "commit", "commit")()

    def rollback(self) -> None:
        with network_errors():
            operation(self._impl_or_raise(), "rollback", "rollback")()

    def ping(self) -> None:
        """Asks the server for its transaction state; raises when the server is gone."""
        with network_errors():
            operation(self._impl_or_raise(), "ping", "ping")()

    @property
    def transaction_in_progress(self) -> bool:
        impl = self._impl_or_raise()
        with network_errors():
            return bool(operation(impl, "get_transaction_in_progress", "transaction state")())

    def close(self) -> None:
        """Rolls back an open transaction and ends the session. The connection is closed
        afterwards even when the server could not be told."""
        impl, self._impl = self._impl, None
        if impl is not None:
            with network_errors():
                operation(impl, "close", "closing a connection")()

    def __enter__(self) -> Connection:
        self._impl_or_raise()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if self._impl is None:
            return
        try:
            if exc_type is None:
                self.commit()
            else:
                self.rollback()
        except Exception:
            if exc_type is None:
                raise
            # The block's own error is the one to see; closing ends the transaction anyway.
        finally:
            self.close()

    def __del__(self) -> None:
        impl = getattr(self, "_impl", None)
        if impl is not None:
            self._impl = None
            operation(impl, "close", "closing a connection")(True)


def connect(dsn: str, user: str, password: str, **settings: Any) -> Connection:
    """Opens a connection: ``nivradb.connect("nivraxe:HOST=db1;SERVICE=9088;", user, pw)``."""
    return Connection(dsn, user, password, **settings)
