"""Errors of the socket and TLS layers turned into the package's OperationalError."""

from __future__ import annotations

import ssl
from collections.abc import Iterator
from contextlib import contextmanager

from . import errors, exceptions

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from typing import NoReturn


@contextmanager
def network_errors() -> Iterator[None]:
    """Turns an error of the socket or TLS layer (refused, unreachable, timed out, a
    certificate that does not verify) into the DB-API OperationalError ERR_NETWORK."""
    try:
        yield
    except OSError as exc:
        raise_network_error(exc)


# What the socket of an open session raises: a time-out, a connection reset or closed, an
# error of the TLS layer. Statements and large objects also raise OSErrors of their own
# (a client file that cannot be read), which are not the network's and pass unchanged.
# Calls made for every statement catch them in a plain try statement and pass them to
# raise_network_error, which costs nothing while no error occurs.
SESSION_SOCKET_ERRORS = (TimeoutError, ConnectionError, ssl.SSLError)


@contextmanager
def session_socket_errors() -> Iterator[None]:
    """Turns an error of an open session's socket into the DB-API OperationalError
    ERR_NETWORK."""
    try:
        yield
    except SESSION_SOCKET_ERRORS as exc:
        raise_network_error(exc)


def raise_network_error(exc: OSError) -> NoReturn:
    """Raises the OperationalError ERR_NETWORK for ``exc``, chained from it."""
    detail = str(exc) or type(exc).__name__
    try:
        errors.raise_error(errors.ERR_NETWORK, error=detail)
    except exceptions.Error as err:
        raise err from exc
