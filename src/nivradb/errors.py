"""Driver error codes and the functions through which the native core raises them.

The core calls ``raise_error(ERR_X, **details)``: the code selects a message template
and an exception class; the details fill the template. ``ErrorWrapper`` carries a
server error text and its statement offset from the core to the exception raised; the
server's error number in that text chooses the exception class (``server_error_class``).
Errors of the socket and TLS layers become the OperationalError ERR_NETWORK here too
(``network_errors``, ``_with_session_socket_errors``, ``raise_network_error``).
"""

import operator
import re
import socket
import ssl
from contextlib import contextmanager
from functools import update_wrapper

from . import exceptions as exc

TYPE_CHECKING = False  # typing is imported by type checkers only
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any, NoReturn, ParamSpec, TypeVar

    P = ParamSpec("P")
    R = TypeVar("R")


class _Details(dict[str, "Any"]):
    """Leaves a placeholder visible when the caller did not pass that detail."""

    def __missing__(self, key: str) -> str:
        return "{" + key + "}"


# code name -> (exception class, message template)
_CATALOGUE: dict[str, tuple[type[exc.Error], str]] = {
    "ERR_CONNECTION_CLOSED": (exc.OperationalError, "the connection to the server is closed"),
    "ERR_NOT_CONNECTED": (exc.InterfaceError, "not connected to a server"),
    "ERR_SESSION_CLOSED_BY_SERVER": (
        exc.OperationalError,
        "the server closed the session before answering the request",
    ),
    "ERR_OPENED_IN_OTHER_PROCESS": (
        exc.InterfaceError,
        "the connection was opened in another process: a forked child cannot use it",
    ),
    # The server sends no reason with a rejection; a wrong user name or password is the
    # common one.
    "ERR_CONNECT_REJECT": (
        exc.OperationalError,
        "the server rejected the connection without giving a reason (check the user name "
        "and password)",
    ),
    "ERR_CONNECT_GROUP": (
        exc.OperationalError,
        "could not connect to any server of group {group_name} in the sqlhosts file "
        "{file_name!r}:\n{error}",
    ),
    "ERR_NETWORK": (exc.OperationalError, "network error: {error}"),
    "ERR_REDIRECT_LIMIT": (
        exc.OperationalError,
        "the server redirected the login more than {limit} times",
    ),
    "ERR_REDIRECT_INSECURE": (
        exc.OperationalError,
        "a TLS login was redirected to {host}:{port} without TLS",
    ),
    "ERR_GROUP_NOT_FOUND": (
        exc.InterfaceError,
        "server group {group_name} not found in the sqlhosts file {file_name!r}{note}",
    ),
    "ERR_INVALID_DSN": (exc.InterfaceError, "the connection string is not valid: {reason}"),
    "ERR_MISS_DSN_ARG": (exc.InterfaceError, "connection string lacks the key {arg}"),
    "ERR_CONNECT_ARGUMENT_TYPE": (
        exc.InterfaceError,
        "the {argument} argument of connect() must be a str, not {type_name}",
    ),
    "ERR_INVALID_DSN_VALUE": (
        exc.InterfaceError,
        "the connection's {key} value {value!r} is not valid: {reason}",
    ),
    # The value is left out: it may be the password, and it is 64 KiB or more.
    "ERR_SETTING_TOO_LONG": (
        exc.InterfaceError,
        "the connection's {key} is {size} bytes long in the client locale, more than the "
        "{limit} bytes that its field can carry",
    ),
    "ERR_LOGIN_TOO_LONG": (
        exc.InterfaceError,
        "the login would be more than the {limit} bytes one login packet can carry: the user "
        "name, password, server name and environment entries are too long together",
    ),
    "ERR_UNUSABLE_FILE": (
        exc.InterfaceError,
        "the file {file_name!r} that {key} names cannot be used: {error}",
    ),
    "ERR_UNENCODABLE_SETTING": (
        exc.InterfaceError,
        "{setting} cannot be sent in the client locale {encoding}: {error}",
    ),
    # The value is left out: it ran over what followed it, which may be a secret.
    "ERR_DSN_VALUE_RUNS_ON": (
        exc.InterfaceError,
        "the connection string's {key} value runs into the next piece of the string "
        "(is a ';' missing?)",
    ),
    # No value is quoted: the one that failed may be the key-file password.
    "ERR_INVALID_TLS_SETTINGS": (
        exc.InterfaceError,
        "the TLS settings cannot be used: {error}",
    ),
    # A key that looks like a connection setting (other letter case, full-width letters, a
    # TLS key without its underscores) would be sent to the server as an environment entry,
    # and the setting it was meant for never applied.
    "ERR_DSN_KEY_CASE": (
        exc.InterfaceError,
        "the connection string's key {given} is not known: keys are written exactly as "
        "listed (letter case and underscores count), and this setting is written {key}",
    ),
    # TLS settings on a plain TCP login would be ignored: the password would travel in clear.
    "ERR_TLS_SETTINGS_WITHOUT_TLS": (
        exc.InterfaceError,
        "the connection string gives TLS settings ({keys}), but its PROTOCOL {protocol} does "
        "not select TLS (PROTOCOL=onsocssl;)",
    ),
    "ERR_PARSE_SQLHOSTS": (
        exc.InterfaceError,
        "the sqlhosts file {file_name!r} is not valid: line {line}: {reason}",
    ),
    "ERR_PARSE_SQLHOSTS_EXT": (
        exc.InterfaceError,
        "cannot read the sqlhosts TLS settings file: {error}",
    ),
    "ERR_UNKNOWN_MESSAGE_TYPE": (
        exc.InternalError,
        "unknown message type {msg_type} in the server's reply",
    ),
    "ERR_INVALID_REPLY": (exc.OperationalError, "malformed reply from the server: {detail}"),
    "ERR_UNDECODABLE_TEXT": (
        exc.DataError,
        "{what} is not valid text in the connection's encoding {encoding}: {error}",
    ),
    "ERR_UNENCODABLE_TEXT": (
        exc.DataError,
        "a str value cannot be sent in the connection's encoding {encoding}: {error}",
    ),
    "ERR_DATATYPE_NOT_SUPPORTED": (exc.NotSupportedError, "data type {data_type} is not supported"),
    "ERR_EXTEND_TYPE_NOT_SUPPORTED": (
        exc.NotSupportedError,
        "extended type id {extend_id} of data type {data_type} is not supported",
    ),
    "ERR_NIVRAXE_TYPE_NOT_SUPPORTED": (
        exc.NotSupportedError,
        "database type number {num} is not supported",
    ),
    "ERR_NIVRAXE_TYPE_NAME_NOT_SUPPORTED": (
        exc.NotSupportedError,
        "database type name {name} is not supported",
    ),
    "ERR_DATA_TOO_LONG_FOR_DB_TYPE": (
        exc.DataError,
        "value is too long for database type {type_name}",
    ),
    "ERR_INVALID_VALUE_FOR_DB_TYPE": (
        exc.DataError,
        "value is not valid for database type {type_name}",
    ),
    # An integer an integer column cannot hold, refused by the driver (the PUT path) in the
    # words of the server's refusal on the other paths.
    "ERR_VALUE_OUT_OF_RANGE": (
        exc.DataError,
        "value is out of the range of database type {type_name}",
    ),
    "ERR_INCONSISTENT_DATATYPES": (
        exc.ProgrammingError,
        "cannot convert from {input_type} to {output_type}",
    ),
    "ERR_INVALID_NUMBER": (exc.DataError, "invalid number"),
    "ERR_NUMBER_NOT_FINITE": (
        exc.DataError,
        "the number is NaN or infinite: a column of numbers (integer, DECIMAL, MONEY or "
        "FLOAT) holds finite numbers only",
    ),
    # A finite number whose exponent is beyond the DECIMAL range (NaN and the infinities
    # are ERR_NUMBER_NOT_FINITE).
    "ERR_NUMBER_WITH_INVALID_EXPONENT": (
        exc.DataError,
        "a DECIMAL cannot hold this number: its exponent is out of range",
    ),
    "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE": (
        exc.NotSupportedError,
        "Python type {py_type_name} is not supported for database type {db_type_name}",
    ),
    "ERR_BATCH_VALUE_OF_OTHER_TYPE": (
        exc.NotSupportedError,
        "a value of Python type {py_type_name} cannot go with the values of Python type "
        "{first_type_name} that the batch's earlier rows bind here as {db_type_name}",
    ),
    "ERR_PYTHON_TYPE_NOT_SUPPORTED": (exc.NotSupportedError, "Python type {typ} is not supported"),
    "ERR_PYTHON_VALUE_NOT_SUPPORTED": (
        exc.NotSupportedError,
        "Python value of type {type_name} is not supported",
    ),
    "ERR_UNSUPPORTED_TYPE_SET": (
        exc.NotSupportedError,
        "setting a value of database type {db_type_name} is not supported",
    ),
    "ERR_MIXED_ELEMENT_TYPES": (exc.ProgrammingError, "element {element} has a different type"),
    "ERR_EXPECTING_TYPE": (exc.ProgrammingError, "expecting a type"),
    "ERR_EXPECTING_VAR": (
        exc.ProgrammingError,
        "{handler} returned a value of type {returned_type}; a type handler returns a "
        "nivradb.Var or None",
    ),
    "ERR_INCORRECT_VAR_ARRAYSIZE": (
        exc.ProgrammingError,
        "variable array size {var_arraysize} is too small, {required_arraysize} required",
    ),
    # Bind variables left by setinputsizes (or by a Var bound earlier) that do not match the
    # statement's parameters, one for one.
    "ERR_VAR_COUNT": (
        exc.ProgrammingError,
        "wrong number of variables: bind variables {variables}, parameters of the statement "
        "{parameters}; setinputsizes declares one entry per parameter of the statement that "
        "runs next",
    ),
    "ERR_NO_STATEMENT": (exc.ProgrammingError, "no statement prepared or executed"),
    "ERR_EMPTY_STATEMENT": (
        exc.ProgrammingError,
        "the statement text is empty; pass None to run the prepared statement again",
    ),
    # The server reads a statement text up to its first NUL, and would run what comes before.
    "ERR_STATEMENT_HOLDS_NUL": (
        exc.ProgrammingError,
        "the statement text holds a NUL character at position {position} (counted from 0); "
        "nothing was sent, since the server would end the statement there",
    ),
    # A CHAR-family value is NULL when its bytes are one NUL, padded with blanks or not.
    "ERR_TEXT_IS_NULL_IMAGE": (
        exc.DataError,
        "a value of a NUL character alone, or a NUL followed by blanks, is how a character "
        "column stores NULL: it would be read back as None",
    ),
    "ERR_NOT_EXECUTED": (exc.InterfaceError, "no statement has been executed on this cursor"),
    "ERR_CURSOR_CLOSED": (exc.InterfaceError, "the cursor is closed"),
    "ERR_CURSOR_IN_USE": (
        exc.InterfaceError,
        "the cursor is in use by another thread, or by the operation whose converter, type "
        "handler or row factory is running; a cursor runs one operation at a time",
    ),
    "ERR_CONNECTION_IN_USE": (
        exc.InterfaceError,
        "the connection is inside an operation that called this code (a converter, type "
        "handler, row factory, a value's own method or a trace handler); the operation "
        "must end before another one starts on the connection",
    ),
    "ERR_CONNECTION_HELD_AT_EXIT": (
        exc.InterfaceError,
        "the program is exiting and another thread, stopped by the exit inside an operation "
        "of this connection, holds its turn for good; only close() still works on it",
    ),
    "ERR_EXECUTEMANY_NOT_SUPPORTED": (
        exc.NotSupportedError,
        "executemany is not supported for this statement",
    ),
    "ERR_WRONG_EXECUTE_PARAMETERS_TYPE": (
        exc.ProgrammingError,
        "parameters must be a list or tuple",
    ),
    "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE": (
        exc.ProgrammingError,
        "executemany parameters must be a list of sequences or an integer count",
    ),
    "ERR_WRONG_EXECUTEMANY_PARAMETERS_COUNT": (
        exc.ProgrammingError,
        "executemany rows must all have the same number of parameters",
    ),
    "ERR_WRONG_PARAMETER_COUNT": (
        exc.ProgrammingError,
        "the number of values given ({given}) is not the statement's number of "
        "parameters ({expected})",
    ),
    "ERR_UNUSABLE_FILE_VALUE": (
        exc.ProgrammingError,
        "{file} cannot be sent as a value: {need}",
    ),
    "ERR_BLOB_FILE_CHANGED": (
        exc.DataError,
        "a file bound as a value gave {read} of the {size} bytes announced for it",
    ),
    # A count or length that the caller's input sized and that its field in the request
    # cannot carry: refused before anything of the request is sent.
    "ERR_COUNT_OUT_OF_RANGE": (
        exc.ProgrammingError,
        "the {field} {value} does not fit the request, whose field carries 0 to {limit}",
    ),
    "ERR_LENGTH_OUT_OF_RANGE": (
        exc.DataError,
        "the {field} {value} does not fit the request, whose field carries 0 to {limit}",
    ),
    "ERR_TOO_MANY_BATCH_ROWS": (
        exc.ProgrammingError,
        "a batch of {count} rows exceeds the {limit} rows that one request can carry",
    ),
    "ERR_BATCH_ROW_SIZE_MISMATCH": (
        exc.DataError,
        "batch row {row} is {size} bytes, but every row of a fixed-size batch must be "
        "{tuplesize} bytes",
    ),
    "ERR_WRONG_SCROLL_MODE": (exc.ProgrammingError, "scroll mode {scroll_mode} is not valid"),
    "ERR_INVALID_ROW_COUNT": (
        exc.ProgrammingError,
        "{name} must be an integer from {low} to {high}, not {value!r}",
    ),
    "ERR_DML_RETURNING_NO_COLUMN": (
        exc.ProgrammingError,
        "statement with RETURNING returned no column",
    ),
    "ERR_LOB_ALREADY_OPEN": (exc.ProgrammingError, "large object is already open"),
    "ERR_LOB_ALREADY_CLOSE": (exc.ProgrammingError, "large object is already closed"),
    "ERR_LOB_OF_WRONG_TYPE": (
        exc.ProgrammingError,
        "large object of type {actual_type_name} where {expected_type_name} was expected",
    ),
    "ERR_LOB_NO_CONNECTION": (
        exc.InterfaceError,
        "the large object has no connection (it was released by free_lob or never had one)",
    ),
    "ERR_LOB_NO_TYPE": (exc.InterfaceError, "the large object has no database type"),
    "ERR_LOB_OFFSET_OUT_OF_RANGE": (
        exc.ProgrammingError,
        "large-object offset {offset} is outside the range 1 to {limit}",
    ),
    "ERR_LOB_AMOUNT_OUT_OF_RANGE": (
        exc.ProgrammingError,
        "large-object {name} {value} is outside the range 0 to {limit}",
    ),
    "ERR_UNUSABLE_LOB_SOURCE": (
        exc.ProgrammingError,
        "{file} cannot be written to a large object: {need}",
    ),
    "ERR_NOT_AN_INTEGER": (exc.ProgrammingError, "{name} must be an integer, not {value!r}"),
    "ERR_LOB_TOO_LARGE": (
        exc.DataError,
        "{size} bytes exceed the {limit} bytes that one large-object transfer can carry",
    ),
    "ERR_LOB_FIELD_OUT_OF_RANGE": (
        exc.InterfaceError,
        "large-object transfer field {field} cannot carry the value {value} (at most {limit})",
    ),
    "ERR_LOB_SOURCE_MISMATCH": (
        exc.DataError,
        "the value to write gave {actual} bytes where {expected} were announced",
    ),
    "ERR_CLIENT_FILE_REFUSED": (
        exc.OperationalError,
        "the server asked for the client file {file_name}, which the statement does not "
        "give as a quoted string; the connection is closed",
    ),
    "ERR_CLIENT_FILE_NOT_REGULAR": (
        exc.OperationalError,
        "the server asked for the client file {file_name}, which is {kind}: only regular "
        "files are sent; the connection is closed",
    ),
    "ERR_CLIENT_FILE_UNREADABLE": (
        exc.OperationalError,
        "the client file {file_name} cannot be read: {error}; the connection is closed",
    ),
    "ERR_CLIENT_FILE_CHANGED": (
        exc.OperationalError,
        "the client file {file_name} changed while it was sent: {size} bytes were "
        "announced, but {found}; the connection is closed",
    ),
    "ERR_CLIENT_FILE_TOO_LARGE": (
        exc.OperationalError,
        "the client file {file_name} has {size} bytes, more than the {limit} that one "
        "transfer can announce; the connection is closed",
    ),
    "ERR_NO_RESULT_SET": (exc.InterfaceError, "the statement executed last returned no rows"),
    "ERR_NOT_SUPPORTED": (exc.NotSupportedError, "{operation} is not supported"),
    "ERR_FEATURE_NOT_AVAILABLE": (
        exc.NotSupportedError,
        "{feature} is not available in this build of the driver",
    ),
}

# One attribute per code; the value is the code's own name.
globals().update(zip(_CATALOGUE, _CATALOGUE, strict=True))


# What a message adds when the value of a statement parameter (counted from 1) cannot be
# sent: the parameter, in a batch its row (its index in the rows given, from 0), and the
# type the server described it with.
_PARAMETER_NOTE = " (parameter {parameter}, described as {described_as})"
_PARAMETER_ROW_NOTE = " (parameter {parameter}, row {row}, described as {described_as})"


# What a message adds when a step of the connect failed at a server: the step, the server's
# name when there is one, its address ("host:port"), and the one whose redirect led there.
_PLACE_NOTE = "{step}: {address}"
_SERVER_PLACE_NOTE = "{step}: server {server} at {address}"
_REDIRECT_NOTE = ", where {redirected_from} redirected the login"


def _place_note(details: "dict[str, Any]") -> str:
    """What a message adds for the place in ``details`` (the step defaults to the login)."""
    note = _SERVER_PLACE_NOTE if details.get("server") else _PLACE_NOTE
    if "redirected_from" in details:
        note += _REDIRECT_NOTE
    return f" ({note.format_map(_Details({'step': 'login', **details}))})"


# Host names, server error texts and other text that a server or a file gave are shown at
# most this long.
_SHOWN_TEXT_LIMIT = 200

# Bytes that are not UTF-8 decode to these lone surrogates (one for each byte, U+DC80 to
# U+DCFF), which shown_text writes back as the bytes' \xNN escapes.
_UNDECODED_BYTES = range(0xDC80, 0xDD00)


def shown_text(value: object, limit: int = _SHOWN_TEXT_LIMIT, quoted: bool = False) -> str:
    """``value`` as a message shows it. Printable text of at most ``limit`` characters,
    neither empty nor with blanks at either end, is shown as it is: a server's words, in
    any script, stay readable. Anything else is quoted and escaped (a NUL as \\x00, CR and
    LF as \\r and \\n, a terminal escape as \\x1b, a quote or backslash with a backslash
    before it), and cut at ``limit`` characters, saying how long it was; with ``quoted``,
    all text is (a name that a message quotes). Bytes are read as UTF-8; a byte that is not
    is shown as its \\xNN escape."""
    if isinstance(value, (bytes, bytearray)):
        text = bytes(value).decode("utf-8", "surrogateescape")
    else:
        text = value if isinstance(value, str) else str(value)
    if not quoted and 0 < len(text) <= limit and text.isprintable() and text == text.strip():
        return text
    shown = "'" + "".join(map(_escaped, text[:limit])) + "'"
    if len(text) > limit:
        shown += f"... ({len(text)} characters)"
    return shown


def _escaped(char: str) -> str:
    """One character of a quoted shown_text."""
    if char in "'\\":
        return "\\" + char
    if char.isprintable():
        return char
    if ord(char) in _UNDECODED_BYTES:
        return f"\\x{ord(char) - 0xDC00:02x}"
    return repr(char)[1:-1]  # \x00, \n, \u2028, ...


def _address_text(host: object, port: object) -> str:
    """The "host:port" of a server as a message names it, the host shown by shown_text."""
    return f"{shown_text(host)}:{port}"


# ERR_NUMBER_NOT_FINITE for a parameter that takes text: the value is a number (a float or
# Decimal NaN or infinity) that the driver does not turn into text.
_NOT_FINITE_FOR_TEXT = (
    "the number is NaN or infinite, which the driver does not turn into text for a parameter "
    "that takes text: pass the text to store as a str (str(value), say), or None for NULL"
)
# ERR_NOT_CONNECTED by the connection's state: closed by the application, or its session
# lost when an exchange failed; without a state, never logged in.
_NOT_CONNECTED_STATES = {
    "closed": "not connected to a server: the connection was closed (by close() or at the end "
    "of its with block); open a new connection to go on",
    "lost": "not connected to a server: the session was lost in an earlier call (the server "
    "went away or ended it, a time-out, a reply that could not be read, Ctrl-C); open a new "
    "connection to go on",
}

# ERR_CONNECT_GROUP without a group: the sqlhosts file's ungrouped entries were tried.
_UNGROUPED_CONNECT = (
    "could not connect to any ungrouped server in the sqlhosts file {file_name!r}:\n{error}"
)
# ERR_CONNECT_GROUP with no failure listed: there was no member to try.
_EMPTY_GROUP = (
    "could not connect to group {group_name}: it has no members in the sqlhosts file {file_name!r}"
)
_NO_UNGROUPED = (
    "could not connect to any ungrouped server: the sqlhosts file {file_name!r} has no "
    "ungrouped entries (NIVRASYSSERVER names the group to try)"
)
# ERR_UNUSABLE_FILE for the sqlhosts TLS companion file, which no key names itself.
_COMPANION_FILE_KEY = "SQLH_FILE.ext"
_UNUSABLE_COMPANION = (
    "the sqlhosts TLS companion file {file_name!r} (the SQLH_FILE path with '.ext') cannot "
    "be used: {error}"
)

# ERR_WRONG_PARAMETER_COUNT for values given to a statement without markers whose text
# marks them in another style (%s or :name), which the server does not take.
_NO_MARKERS = ": the statement's parameters are marked with ?, not with %s or :name"
# ERR_PYTHON_VALUE_NOT_SUPPORTED: what to bind instead.
_TIME_OF_DAY = (
    ": no column type holds a time of day alone; bind a datetime.datetime (a DATETIME HOUR "
    "TO SECOND column keeps its time of day)"
)
_VALUES_TAKEN = (
    "; a parameter takes None, bool, int, float, decimal.Decimal, str, bytes, a file opened "
    "for binary reading, datetime.date, datetime.datetime, datetime.timedelta, "
    "nivradb.IntervalYM, a LOB or a cursor"
)


def _build(code: str, details: "dict[str, Any]", template: "str | None" = None) -> exc.Error:
    """The exception of ``code``, its message the code's template (or ``template``) filled
    with ``details``."""
    cls, own_template = _CATALOGUE.get(code, (exc.InternalError, "driver error " + str(code)))
    template = template or own_template
    if code == "ERR_CONNECT_GROUP":
        ungrouped = details.get("group_name", "") is None
        if details.get("error") == "":
            template = _NO_UNGROUPED if ungrouped else _EMPTY_GROUP
        elif ungrouped:
            template = _UNGROUPED_CONNECT
    elif code == "ERR_UNUSABLE_FILE" and details.get("key") == _COMPANION_FILE_KEY:
        template = _UNUSABLE_COMPANION
    elif code == "ERR_NOT_CONNECTED":
        template = _NOT_CONNECTED_STATES.get(str(details.get("state")), template)
    elif code == "ERR_WRONG_PARAMETER_COUNT" and details.get("other_markers"):
        template += _NO_MARKERS
    elif code == "ERR_PYTHON_VALUE_NOT_SUPPORTED":
        time_of_day = details.get("type_name") == "datetime.time"
        template += _TIME_OF_DAY if time_of_day else _VALUES_TAKEN
    shown = _Details(details)
    if isinstance(details.get("group_name"), str):
        # A group's name, from the connection string or the sqlhosts file, is shown escaped
        # and cut, as a server's name is.
        shown["group_name"] = shown_text(details["group_name"])
    if code.startswith("ERR_CLIENT_FILE_") and "file_name" in details:
        # The name of a file the server asked for is the server's text: shown quoted,
        # escaped and cut.
        shown["file_name"] = shown_text(details["file_name"], quoted=True)
    message = template.format_map(shown)
    if "parameter" in details:
        note = _PARAMETER_ROW_NOTE if "row" in details else _PARAMETER_NOTE
        message += note.format_map(_Details(details))
    if "address" in details:
        message += _place_note(details)
    return cls(message, code=code, details=details)


# The driver's errors of a connect step that the server's place explains.
_CONNECT_STEP_CODES = frozenset(
    {
        "ERR_NETWORK",
        "ERR_CONNECTION_CLOSED",
        "ERR_SESSION_CLOSED_BY_SERVER",
        "ERR_CONNECT_REJECT",
        "ERR_INVALID_REPLY",
        "ERR_REDIRECT_LIMIT",
        "ERR_REDIRECT_INSECURE",
        "ERR_UNKNOWN_MESSAGE_TYPE",
    }
)


def _at_address(
    error: BaseException,
    address: str,
    redirected_from: "str | None" = None,
    server: object = None,
    step: str = "login",
) -> BaseException:
    """The error to raise for ``error`` of a connect ``step`` (the login, the TLS handshake,
    a request after the login) at the server ``server`` (None or empty when it has no name)
    at ``address``: an error of the socket or TLS layer as the OperationalError ERR_NETWORK,
    the driver's own errors of the step and the server's errors, each naming the step, the
    server, the address (and the server that redirected the login there); chained as the
    original was. Any other error is returned as it is."""
    where: dict[str, Any] = {"address": address, "step": step}
    if server:
        where["server"] = shown_text(server)
    if redirected_from is not None:
        where["redirected_from"] = redirected_from
    if isinstance(error, OSError):
        detail = _network_detail(error)
        if _is_ipv6_only_failure(error):
            detail += "; the driver supports IPv4 only"
        new = _build("ERR_NETWORK", {"error": detail, **where})
        new.__cause__ = error
        return new
    if not isinstance(error, exc.Error) or "address" in error.details:
        return error
    if error.code in _CONNECT_STEP_CODES:
        new = _build(str(error.code), {**error.details, **where})
    elif isinstance(error.code, int):
        # The server's own error: its class, number and offset stay.
        new = type(error)(error.message + _place_note(where), error.offset, error.code, where)
    else:
        return error
    new.__cause__ = error.__cause__
    return new


# Where in the interpreter's TLS module an error was raised ("_ssl.c:990: " before the text,
# " (_ssl.c:1006)" after it): the interpreter's source, nothing the user can act on.
_TLS_SOURCE_PLACE = re.compile(r"^_ssl\.c:\d+: |\s*\(_ssl\.c:\d+\)$")


def _network_detail(error: OSError) -> str:
    """The text of an error of the socket or TLS layer, in the driver's words where the TLS
    layer's would name its own source."""
    detail = _TLS_SOURCE_PLACE.sub("", str(error)) or type(error).__name__
    if isinstance(error, TimeoutError) and "handshake" in detail:
        return "the server did not finish the handshake within CONNECT_TIMEOUT"
    return detail


def _is_ipv6_only_failure(error: OSError) -> bool:
    """Whether the resolver found no IPv4 address for the host (an IPv6 address, or a name
    with IPv6 addresses only)."""
    family_error = getattr(socket, "EAI_ADDRFAMILY", None)
    return (
        isinstance(error, socket.gaierror)
        and family_error is not None
        and (error.errno == family_error)
    )


def _name_parameter(
    error: BaseException,
    parameter: int,
    described_as: str,
    row: "int | None" = None,
    foreign_errors: bool = False,
    value_type: "str | None" = None,
    takes_text: bool = False,
) -> "NoReturn":
    """Raises `error` again; a driver DataError or NotSupportedError (a value that cannot be
    sent) comes back naming the parameter, its row in a batch and its described type in its
    message and details, chained to what the original was chained to; a codec's
    OverflowError comes back as such a DataError chained to it. With `foreign_errors`, a
    TypeError or AttributeError (a value of a type the form cannot read) becomes the
    NotSupportedError ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE and a ValueError or
    ArithmeticError the DataError ERR_INVALID_VALUE_FOR_DB_TYPE, chained to it.
    `takes_text` says that the parameter takes text, which a refusal of a number explains."""
    place: dict[str, Any] = {"parameter": parameter, "described_as": described_as}
    if row is not None:
        place["row"] = row
    if (
        isinstance(error, (exc.DataError, exc.NotSupportedError))
        and isinstance(error.code, str)
        and "parameter" not in error.details
    ):
        details = {**error.details, **place}
        template = None
        if takes_text and error.code == "ERR_NUMBER_NOT_FINITE":
            template = _NOT_FINITE_FOR_TEXT
        # The error it stands for is the one raised; what caused that stays its cause.
        raise _build(error.code, details, template) from error.__cause__
    if isinstance(error, OverflowError):
        _raise_value_too_large(error, described_as, **place)
    if foreign_errors and not isinstance(error, exc.Error):
        if isinstance(error, (TypeError, AttributeError)):
            raise _build(
                "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                {"py_type_name": value_type, "db_type_name": described_as, **place},
            ) from error
        if isinstance(error, (ValueError, ArithmeticError)):
            raise _build(
                "ERR_INVALID_VALUE_FOR_DB_TYPE", {"type_name": described_as, **place}
            ) from error
    raise error


def _raise_value_too_large(error: OverflowError, type_name: str, **details: "Any") -> "NoReturn":
    """A codec's own refusal of a number its form cannot carry (an int beyond 64 bits, a
    Decimal of hundreds of digits) is a value that cannot be sent: the caller gets the
    DataError ERR_DATA_TOO_LONG_FOR_DB_TYPE, chained to the codec's error."""
    raise _build("ERR_DATA_TOO_LONG_FOR_DB_TYPE", {"type_name": type_name, **details}) from error


def integer_argument(value: object, name: str) -> int:
    """``value`` as an int: an int as it is, an integer of another type (numpy's, say)
    through its index; anything else (a float, a NaN, a string) is refused with
    ProgrammingError ERR_NOT_AN_INTEGER rather than cut to an integer."""
    if isinstance(value, int):
        return value
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise_error("ERR_NOT_AN_INTEGER", name=name, value=value)


def raise_error(code: str, **details: "Any") -> "NoReturn":
    """Raises the exception of a driver error code, its message filled with the details."""
    raise _build(code, details)


def raise_error_from(cause: BaseException, code: str, **details: "Any") -> "NoReturn":
    """raise_error with ``cause`` chained as the error's __cause__."""
    raise _build(code, details) from cause


def _raise_err(code: str, **details: "Any") -> "NoReturn":
    """Same as raise_error; the database type lookup by name calls it under this name."""
    raise _build(code, details)


# The exception class of a server error, by its number. Codes are negative; each entry is
# (lowest, highest) of a range, both included. The entries come from the catalogue's texts:
# constraint violations are IntegrityError; syntax, unknown or duplicate objects and columns
# ProgrammingError; conversion, overflow, range and division errors DataError; locks,
# time-outs, resources and lost connections OperationalError. Any other code is a
# DatabaseError.
_SERVER_CODE_RANGES: tuple[tuple[int, int, type[exc.Error]], ...] = (
    # unique keys and indexes, NOT NULL, referential and check constraints
    (-100, -100, exc.IntegrityError),
    (-239, -239, exc.IntegrityError),
    (-268, -268, exc.IntegrityError),
    (-391, -391, exc.IntegrityError),
    (-530, -530, exc.IntegrityError),
    (-692, -691, exc.IntegrityError),
    (-703, -703, exc.IntegrityError),
    (-7012, -7010, exc.IntegrityError),  # the texts of -268, -692 and -530 again
    # syntax; tables, columns, indexes, databases unknown, duplicate or ambiguous; value
    # lists that do not match their columns
    (-202, -201, exc.ProgrammingError),
    (-206, -206, exc.ProgrammingError),
    (-217, -217, exc.ProgrammingError),
    (-236, -236, exc.ProgrammingError),
    (-310, -310, exc.ProgrammingError),
    (-316, -316, exc.ProgrammingError),
    (-319, -319, exc.ProgrammingError),
    (-324, -324, exc.ProgrammingError),
    (-328, -328, exc.ProgrammingError),
    (-329, -329, exc.ProgrammingError),
    (-349, -349, exc.ProgrammingError),
    (-6058, -6058, exc.ProgrammingError),  # the text of -316 again
    (-7003, -7002, exc.ProgrammingError),
    (-7013, -7013, exc.ProgrammingError),
    # conversions, overflow, date and interval ranges, division by zero
    (-1299, -1200, exc.DataError),
    (-19849, -19849, exc.DataError),
    (-19834, -19834, exc.DataError),
    # system resources, locks and dead-locks, lock time-outs, logins and connections
    (-13, -12, exc.OperationalError),
    (-28, -28, exc.OperationalError),
    (-61, -61, exc.OperationalError),
    (-79, -79, exc.OperationalError),
    (-107, -107, exc.OperationalError),
    (-113, -113, exc.OperationalError),
    (-134, -134, exc.OperationalError),
    (-144, -143, exc.OperationalError),
    (-154, -154, exc.OperationalError),
    (-233, -233, exc.OperationalError),
    (-245, -243, exc.OperationalError),
    (-250, -250, exc.OperationalError),
    (-263, -263, exc.OperationalError),
    (-271, -271, exc.OperationalError),
    (-289, -288, exc.OperationalError),
    (-378, -378, exc.OperationalError),
    (-387, -387, exc.OperationalError),
    (-908, -908, exc.OperationalError),
    (-951, -951, exc.OperationalError),
    (-1803, -1803, exc.OperationalError),
    (-25582, -25582, exc.OperationalError),
)

# The ranges spread out, code by code: made at the first server error rather than at import.
_server_code_classes: "dict[int, type[exc.Error]] | None" = None


def server_error_class(code: int | None) -> type[exc.Error]:
    """The DB-API exception class of a server error number."""
    global _server_code_classes
    if code is None:
        return exc.DatabaseError
    classes = _server_code_classes
    if classes is None:
        classes = _server_code_classes = {
            number: cls for low, high, cls in _SERVER_CODE_RANGES for number in range(low, high + 1)
        }
    return classes.get(code, exc.DatabaseError)


# The text the core makes of a server error: "ERROR: <code>: <message>". Matched through
# re's own cache, so that the pattern is compiled at the first server error rather than
# when the package is imported.
_SERVER_TEXT = r"ERROR: (-?\d+): "


# The most characters of the statement that a server error shows from its offset on.
_EXCERPT_LENGTH = 30


def _statement_place(offset: int, statement: "str | None") -> str:
    """What a server error's message adds for the position ``offset`` (counted from 1) in
    the statement text: the position and, when the statement is known and reaches that
    far, the text from there on, escaped and cut."""
    note = f" (at position {offset} of the statement"
    # No excerpt for a place past the end (a server that counts the bytes of wider
    # characters may point there).
    if isinstance(statement, str) and offset <= len(statement):
        start = offset - 1
        note += ", near " + shown_text(statement[start : start + _EXCERPT_LENGTH], quoted=True)
        if len(statement) - start > _EXCERPT_LENGTH:
            note += "..."
    return note + ")"


class ErrorWrapper:
    """A server error as the core hands it over: its text and its statement offset.

    The core raises ``wrapper.exc_type(wrapper)``; the exception keeps the text as its
    message, the server's error number as its ``code`` and the offset at which the server
    found the error. The class is chosen by that number. Given the ``statement`` that the
    offset points into (as the application wrote it, with markers in place of the values),
    the message also says where the error is and shows the text from there on.
    """

    exc_type: type[exc.Error] = exc.DatabaseError

    def __init__(self, message: str, offset: int = 0, statement: "str | None" = None) -> None:
        if statement is not None and isinstance(message, str) and isinstance(offset, int):
            if offset > 0:
                message += _statement_place(offset, statement)
        self.message = message
        self.offset = offset
        match = re.match(_SERVER_TEXT, message) if isinstance(message, str) else None
        self.code: int | None = int(match[1]) if match else None
        self.exc_type = server_error_class(self.code)

    def __str__(self) -> str:
        return self.message


# -- the socket and TLS layers ----------------------------------------------------------


@contextmanager
def network_errors() -> "Iterator[None]":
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


def _with_session_socket_errors(func: "Callable[P, R]") -> "Callable[P, R]":
    """Decorates a method so that an error of an open session's socket leaves it as the
    DB-API OperationalError ERR_NETWORK; the wrapper keeps the method's name and text."""

    def wrapper(*args: "P.args", **kwargs: "P.kwargs") -> "R":
        try:
            return func(*args, **kwargs)
        except SESSION_SOCKET_ERRORS as exc:
            raise_network_error(exc)

    return update_wrapper(wrapper, func)


def raise_network_error(exc: OSError) -> "NoReturn":
    """Raises the OperationalError ERR_NETWORK for ``exc``, chained from it."""
    detail = _network_detail(exc)
    raise _build("ERR_NETWORK", {"error": detail}) from exc
