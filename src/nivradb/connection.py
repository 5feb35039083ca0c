"""The DB-API connection and ``connect``."""

import sys

from . import driver, errors, exceptions
from .cursor import Cursor
from .errors import SESSION_SOCKET_ERRORS, network_errors
from .lob import LOB, AsyncLOB

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from types import TracebackType
    from typing import Any


class Connection:
    """One connection to a Nivra server.

    ``dsn`` is the connection string: "nivraxe:" followed by KEY=value pairs, each closed by
    a semicolon (HOST and SERVICE, or SQLH_FILE with NIVRASYSSERVER; DATABASE; TLS and
    timeout settings). The password goes to the native core and is kept nowhere else.

    Used as a context manager, the connection commits when the block succeeds, rolls back
    when it raises, and is closed either way. The block's own error is the one raised; a
    rollback or close that fails after it is chained to it (a session lost already has
    nothing to roll back or close, and adds nothing).

    The DB-API exception classes are also attributes of every connection.
    """

    Warning = exceptions.Warning
    Error = exceptions.Error
    InterfaceError = exceptions.InterfaceError
    DatabaseError = exceptions.DatabaseError
    DataError = exceptions.DataError
    OperationalError = exceptions.OperationalError
    IntegrityError = exceptions.IntegrityError
    InternalError = exceptions.InternalError
    ProgrammingError = exceptions.ProgrammingError
    NotSupportedError = exceptions.NotSupportedError

    def __init__(self, dsn: str, user: str, password: str, *, client_locale: str = "utf-8") -> None:
        """Connects; ``nivradb.connect`` takes the same arguments."""
        texts = {"dsn": dsn, "user": user, "password": password, "client_locale": client_locale}
        for name, value in texts.items():
            if not isinstance(value, str):
                errors.raise_error(
                    errors.ERR_CONNECT_ARGUMENT_TYPE,
                    argument=name,
                    type_name=type(value).__name__,
                )
        # A str subclass (a StrEnum member, say) is taken as the text it holds: the core
        # takes plain str only, and the subclass's own __str__ may say something else.
        dsn, user, password, client_locale = (str.__str__(text) for text in texts.values())
        self._impl: Any = None
        _check_locale(client_locale)
        impl = driver.CyConnection(dsn, user, password)
        impl.client_locale = client_locale
        try:
            with network_errors():
                impl.connect()
        except BaseException as failure:
            # A connect that failed after the login leaves a session open: end it, keeping
            # the connect error as the one raised.
            try:
                impl.close()
            except Exception:  # noqa: S110 - the connect error is what the caller needs
                pass
            if isinstance(failure, UnicodeEncodeError):
                # A setting that the locale cannot carry and that the core's own check did
                # not name (that check names each setting, and a password's character
                # never). The codec's error shown here names the character it failed on
                # and its position.
                errors.raise_error_from(
                    failure,
                    errors.ERR_UNENCODABLE_SETTING,
                    setting="a connection setting",
                    encoding=client_locale,
                    error=str(failure),
                )
            raise
        self._impl = impl

    def _impl_or_raise(self) -> "Any":
        if self._impl is None:
            errors.raise_error(errors.ERR_NOT_CONNECTED, state="closed")
        return self._impl

    @property
    def autocommit(self) -> bool:
        """Off (False) when connected: a query, INSERT, UPDATE or DELETE begins a
        transaction that lasts until ``commit`` or ``rollback``. When True, the driver
        begins none of these, and commits a transaction that is open as each statement
        ends. Switching it on while a transaction is open commits that transaction first,
        so every statement after the switch runs outside a transaction; when that commit
        fails, the switch raises its error and autocommit stays off. Switching it off
        sends nothing."""
        return bool(self._impl_or_raise().autocommit)

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        impl = self._impl_or_raise()
        with network_errors():
            impl.autocommit = value

    @property
    def inputtypehandler(self) -> "Any":
        """Called as ``handler(cursor, value, num_elements)`` for a parameter position that
        has no variable yet, on cursors without a handler of their own; returns None (the
        variable is typed from the value) or a ``Var`` to hold the position's values."""
        return self._impl_or_raise().inputtypehandler

    @inputtypehandler.setter
    def inputtypehandler(self, handler: "Any") -> None:
        self._impl_or_raise().inputtypehandler = handler

    @property
    def outputtypehandler(self) -> "Any":
        """Called per result column on cursors without a handler of their own; returns None
        or a ``Var`` to fetch the column into."""
        return self._impl_or_raise().outputtypehandler

    @outputtypehandler.setter
    def outputtypehandler(self, handler: "Any") -> None:
        self._impl_or_raise().outputtypehandler = handler

    @property
    def server_version(self) -> tuple[int, int] | None:
        """The server's version as the session reports it: (8, 8) once connected."""
        return self._impl_or_raise().server_version

    def cursor(self, scrollable: bool = False) -> Cursor:
        """A new cursor of this connection, with ``arraysize`` from
        ``nivradb.DEFAULTS.arraysize``. ``scrollable=True`` opens its results as scroll
        cursors on the server, whose rows ``Cursor.scroll`` reaches again."""
        return Cursor(self, scrollable)

    def createlob(self, lob_type: "driver.DbType") -> LOB:
        """A new temporary large object of ``lob_type`` (DB_TYPE_BLOB, DB_TYPE_CLOB or
        DB_TYPE_NCLOB), created on the server and open, as a ``LOB``. (The core's
        asynchronous connections, which the package does not make, give an ``AsyncLOB``.)"""
        impl = self._impl_or_raise()
        if lob_type not in (driver.DB_TYPE_BLOB, driver.DB_TYPE_CLOB, driver.DB_TYPE_NCLOB):
            errors.raise_error(
                errors.ERR_LOB_OF_WRONG_TYPE,
                actual_type_name=getattr(lob_type, "name", repr(lob_type)),
                expected_type_name="DB_TYPE_BLOB, DB_TYPE_CLOB or DB_TYPE_NCLOB",
            )
        with network_errors():
            lob_impl = impl.create_temp_lob_impl(lob_type)
        if impl.is_async:
            lob = AsyncLOB._create_with_cyobj(lob_impl)
            lob._loop = impl.loop
            # Left out of the annotation: no connection that the package makes is
            # asynchronous, and typed code then uses the LOB it gets without narrowing.
            return lob
        return LOB._create_with_cyobj(lob_impl)

    def commit(self) -> None:
        """Commits the open transaction: the changes made since the last commit or
        rollback become permanent. Leaving a ``with`` block without an error commits too."""
        with network_errors():
            self._impl_or_raise().commit()

    def rollback(self) -> None:
        """Rolls back the open transaction: the changes made since the last commit or
        rollback are undone. Closing the connection rolls back what is still open."""
        with network_errors():
            self._impl_or_raise().rollback()

    def ping(self) -> None:
        """Asks the server for its transaction state; raises when the server is gone."""
        with network_errors():
            self._impl_or_raise().ping()

    @property
    def transaction_in_progress(self) -> bool:
        """Whether a transaction is open; asks the server (one round trip)."""
        impl = self._impl_or_raise()
        with network_errors():
            return bool(impl.get_transaction_in_progress())

    def close(self) -> None:
        """Rolls back an open transaction and ends the session. The connection is closed
        afterwards even when the server could not be told; closing a connection that is
        closed already, or whose server is gone, does nothing."""
        self._close()

    def _close(self) -> BaseException | None:
        """Closes the connection; returns the error of a close that could not reach the
        server (the session is over either way: the server rolls back what was open)."""
        impl, self._impl = self._impl, None
        if impl is None:
            return None
        try:
            with network_errors():
                impl.close()
        except exceptions.InterfaceError as exc:
            if exc.code == errors.ERR_CONNECTION_IN_USE:
                # Called from code that an operation of this connection runs: the
                # connection stays open, and the caller hears why.
                self._impl = impl
                raise
            return exc
        except (exceptions.Error, *SESSION_SOCKET_ERRORS) as exc:
            return exc
        return None

    def __enter__(self) -> "Connection":
        """The connection itself; leaving the block commits (or rolls back when the block
        raised) and closes it."""
        self._impl_or_raise()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: "TracebackType | None",
    ) -> None:
        if self._impl is None:
            return
        if exc is None:
            try:
                self.commit()
            except BaseException:
                self._close()
                raise
            self._close()
            return
        # The block's error is the one raised: what fails while ending the session is
        # chained to it, never raised in its place. A session that is lost already has
        # nothing to roll back or end (the server ended its transaction with it), so
        # neither step failed then, and the block's error stands alone.
        try:
            self.rollback()
        except Exception as failure:
            if not _is_lost_session(failure):
                _chain(exc, failure, "rolling back")
        failure = self._close()
        if failure is not None and not _is_lost_session(failure):
            _chain(exc, failure, "closing the connection")

    def __del__(self) -> None:
        impl = getattr(self, "_impl", None)
        if impl is not None:
            self._impl = None
            # Waits for the server's goodbye a bounded time, and says nothing of a session
            # that is over; any other failure the core reports as unraisable.
            impl.close(True)


def _check_locale(client_locale: str) -> None:
    """Refuses a client locale that names no text codec (an unknown name, or a codec
    between bytes and bytes such as "base64"), before anything is connected."""
    try:
        "".encode(client_locale)
    except LookupError as exc:
        reason = "no text codec has this name"
        errors.raise_error_from(
            exc,
            errors.ERR_INVALID_DSN_VALUE,
            key="client_locale",
            value=client_locale,
            reason=reason,
        )


def _is_lost_session(error: BaseException) -> bool:
    """Whether ``error`` says that the session was lost in an earlier call."""
    return (
        isinstance(error, exceptions.InterfaceError)
        and error.code == errors.ERR_NOT_CONNECTED
        and error.details.get("state") == "lost"
    )


def _contexts(error: BaseException) -> list[BaseException]:
    """``error`` and the exceptions of its chain of contexts, each once."""
    chain = [error]
    while chain[-1].__context__ is not None and all(chain[-1].__context__ is not e for e in chain):
        chain.append(chain[-1].__context__)
    return chain


def _chain(error: BaseException, failure: BaseException, step: str) -> None:
    """Records on ``error`` that ``step`` failed after it with ``failure``: at the end of
    its chain of contexts (so that tracebacks show it), and as a note where the
    interpreter has them."""
    # The failure was raised while the error was being handled, so its own chain leads
    # back to the error: that link goes, or the chain would be a cycle.
    for link in _contexts(failure):
        if link.__context__ is error:
            link.__context__ = None
    chain = _contexts(error)
    if all(failure is not e for e in chain):
        chain[-1].__context__ = failure
    if sys.version_info >= (3, 11):
        error.add_note(f"{step} after this error failed too: {failure!r}")


def connect(dsn: str, user: str, password: str, **settings: "Any") -> "Connection":
    """Opens a connection: ``nivradb.connect("nivraxe:HOST=db1;SERVICE=9088;", user, pw)``.
    ``client_locale`` (keyword, "utf-8" by default) names the codec of the session's text.
    Returns a ``Connection``."""
    return Connection(dsn, user, password, **settings)
