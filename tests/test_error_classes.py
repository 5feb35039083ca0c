"""Every failure reaches the caller as a DB-API error with an ERR_* code and the original
failure chained: replies a hostile server sends, connection strings the driver cannot use
and values it cannot send.

A reply whose bytes cannot be read as its structure is an OperationalError
ERR_INVALID_REPLY that ends the session; a malformed value found while a reply read whole
is handled is the same error, but the session, being in step, goes on. A value that arrived
whole but is not text in the connection's encoding is a DataError naming what it is, and the
session goes on."""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from types import NoneType
from typing import Any

import pytest
from sqliserver.batches import BatchStatement, session_factory
from sqliserver.catalogue import Catalogue, ClientFile, Statement
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import (
    CHAR,
    DATETIME,
    DECIMAL,
    INTEGER,
    INTERVAL,
    LVARCHAR,
    TEXT,
    VARCHAR,
    Column,
)
from sqliserver.scripted import EOT
from sqliserver.server import Matcher, SqliServer
from sqliserver.session import LoginAnswer
from sqliserver.tokens_describe import InputField

import nivradb
from nivradb import _testing as t

USER, PASSWORD = "alice", "s3cret-pw"
OK_QUERY = "select n from ok"
OK_ROWS = [(1,), (2,)]
TEXT_DESCRIPTOR = b"TEXT-1".ljust(56, b"\x01")
LOAD = "load from 'data.unl' insert into t"  # the server asks for a name that does not decode
INSERT = "update t set s = ?"
STMT_UPDATE = 4
HOSTILE_NAME = "l\x1b]0;x\x07" + "l" * 300


def query(columns: list[Column], *rows: tuple[Any, ...]) -> Statement:
    return Statement(columns=columns, rows=list(rows))


# The statements the hostile cases run, next to one that works.
STATEMENTS: dict[str, Statement] = {
    OK_QUERY: query([Column("n", INTEGER, 4)], *OK_ROWS),
    "varchar": query([Column("s", VARCHAR, 20)], ("ok",), (b"\xff\xfe",)),
    "char": query([Column("c", CHAR, 4)], (b"\xe9t\xe9 ",)),
    "lvarchar": query([Column("l", LVARCHAR, 100)], (b"caf\xc3",)),
    # a column name with a terminal's escapes, longer than any message shows
    "escaping column name": query([Column(HOSTILE_NAME, LVARCHAR, 100)], (b"caf\xc3",)),
    "column name": query([Column("n", INTEGER, 4), Column(b"\xffname", INTEGER, 4)], (1, 2)),
    "text": query([Column("t", TEXT, 56)], (TEXT_DESCRIPTOR,)),
    # a negative image whose last digit pair 0x65 (101) no complement can take
    "decimal": query([Column("d", DECIMAL, 0x0502)], (bytes.fromhex("3D624C65"),)),
    # INTERVAL DAY(9) TO FRACTION(5) of 1,099,999,999 days: beyond any timedelta
    "interval": query(
        [Column("i", INTERVAL, 0x144F)], (bytes.fromhex("C80A63636363173B3B63635A"),)
    ),
    # Qualifiers whose start unit comes after their end unit, and SECOND TO FRACTION(1)
    # images whose 63 digit pairs before the point reach far above the second.
    "datetime second to year": query(
        [Column("d", DATETIME, 0x0EA0)], (bytes.fromhex("C71414010F0C2238"),)
    ),
    "datetime day to month": query([Column("d", DATETIME, 0x0442)], (bytes.fromhex("C5010F"),)),
    "interval second to year": query(
        [Column("i", INTERVAL, 0x0EA0)], (bytes.fromhex("C71414010F0C2238"),)
    ),
    **{
        f"datetime digits {image}": query([Column("d", DATETIME, 0x03AB)], (bytes.fromhex(image),))
        for image in ("ff6363", "006363")
    },
    LOAD: Statement(stmt_type=4, rowcount=1, client_file=ClientFile(b"\xffdata.unl")),
    INSERT: BatchStatement(
        stmt_type=STMT_UPDATE, parameters=[InputField(data_type=VARCHAR, length=20)], rowcount=1
    ),
}


def fetch(statement: str) -> Callable[[nivradb.Connection], object]:
    def run(conn: nivradb.Connection) -> object:
        with conn.cursor() as cursor:
            cursor.execute(statement)
            return cursor.fetchall()

    return run


def read_clob(contents: bytes) -> Callable[[nivradb.Connection], object]:
    def run(conn: nivradb.Connection) -> object:
        lob = conn.createlob(nivradb.DB_TYPE_CLOB)
        lob.write(contents)  # bytes go as they are
        return lob.read()

    return run


def is_lob_read(requests: list) -> bool:
    return requests[0][0] == "SQ_LODATA" and requests[0][1].get("optype") in (0, 1)


@dataclass(frozen=True)
class Hostile:
    """What the test does on a connection to the catalogue server; `reply` replaces the
    server's answer to the requests `on` matches (a login answer for "login")."""

    run: Callable[[nivradb.Connection], object]
    error: type[nivradb.Error]
    code: str
    alive: bool  # the session goes on after the error
    on: Matcher | None = None
    reply: Any = None
    shows: str = ""  # a part of the message
    cause: type[BaseException] | type[None] = UnicodeDecodeError  # chained as __cause__


def redirect(address: bytes, shows: str, cause: type[BaseException]) -> Hostile:
    return Hostile(
        lambda conn: None,
        nivradb.OperationalError,
        "ERR_INVALID_REPLY",
        alive=False,
        on="login",
        reply=LoginAnswer.redirect_to(address),
        shows=shows,
        cause=cause,
    )


UNDECODABLE = "is not valid text in the connection's encoding utf-8"
CANNOT_HOLD = "holds a DATETIME value that Python cannot represent"

HOSTILE: dict[str, Hostile] = {
    "VARCHAR value": Hostile(
        fetch("varchar"), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True,
        shows=f"column 's' {UNDECODABLE}",
    ),
    "CHAR value": Hostile(
        fetch("char"), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True, shows="column 'c'"
    ),
    "LVARCHAR value": Hostile(
        fetch("lvarchar"), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True, shows="column 'l'"
    ),
    "escaping column name": Hostile(
        fetch("escaping column name"), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True,
        shows=f"column 'l\\x1b]0;x\\x07{'l' * 193}'... (307 characters) is not valid text",
    ),
    "column name": Hostile(
        fetch("column name"), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True,
        shows="the name of column 2",
    ),
    "TEXT value": Hostile(
        fetch("text"), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True, shows="a TEXT value"
    ),
    "CLOB read": Hostile(
        read_clob(b"\xc3("), nivradb.DataError, "ERR_UNDECODABLE_TEXT", True,
        shows="the large object's contents",
    ),
    "client-file name": Hostile(
        fetch(LOAD), nivradb.OperationalError, "ERR_CLIENT_FILE_REFUSED", False,
        shows="'\\xffdata.unl'",
    ),
    "redirect host": redirect(b"s2=h\xff|1", "can't decode", UnicodeDecodeError),
    "redirect without '='": redirect(b"nohost", "address nohost that is not server=host|port",
                                     NoneType),
    "redirect without '|'": redirect(b"s2=hostb", "that is not server=host|port", NoneType),
    "redirect port": redirect(b"s2=hostb|90x", "a redirect to port 90x, which is no TCP port",
                              NoneType),
    "redirect port in other digits": redirect(
        "s2=hostb|\u0669\u0660".encode(), "which is no TCP port", NoneType
    ),
    "redirect to an empty host": redirect(b"s2=|901", "a redirect to an empty host", NoneType),
    "redirect to the unspecified address": redirect(b"s2=0|901", "the host 0, which is no host",
                                                    NoneType),
    "redirect host with NUL": redirect(b"s2=ho\0st|901", "the host 'ho\\x00st', which is no host",
                                       NoneType),
    "redirect host too long": redirect(b"s2=" + "ü".encode() * 70 + b"|1", "too long",
                                       UnicodeError),
    "DECIMAL digit": Hostile(
        fetch("decimal"), nivradb.OperationalError, "ERR_INVALID_REPLY", True,
        shows="packed decimal digit out of range", cause=ValueError,
    ),
    "INTERVAL range": Hostile(
        fetch("interval"), nivradb.OperationalError, "ERR_INVALID_REPLY", True,
        shows="column 'i' holds an INTERVAL value", cause=OverflowError,
    ),
    "SQ_LODATA operation": Hostile(
        read_clob(b"text"), nivradb.OperationalError, "ERR_INVALID_REPLY", False,
        on=is_lob_read, reply=[("SQ_LODATA", {"optype": 7, "total_size": 0}), EOT],
        shows="a large-object answer of operation type 7", cause=type(None),
    ),
    "DATETIME qualifier out of order": Hostile(
        fetch("datetime second to year"), nivradb.OperationalError, "ERR_INVALID_REPLY", True,
        shows=f"column 'd' {CANNOT_HOLD} (its qualifier SECOND TO YEAR starts after it ends)",
        cause=ValueError,
    ),
    "DATETIME DAY TO MONTH": Hostile(
        fetch("datetime day to month"), nivradb.OperationalError, "ERR_INVALID_REPLY", True,
        shows=f"column 'd' {CANNOT_HOLD} (its qualifier DAY TO MONTH starts after it ends)",
        cause=ValueError,
    ),
    "INTERVAL qualifier out of order": Hostile(
        fetch("interval second to year"), nivradb.OperationalError, "ERR_INVALID_REPLY", True,
        shows="column 'i' holds an INTERVAL value that Python cannot represent (its qualifier "
        "SECOND TO YEAR", cause=ValueError,
    ),
    **{
        f"DATETIME digits above the start unit {image}": Hostile(
            fetch(f"datetime digits {image}"), nivradb.OperationalError, "ERR_INVALID_REPLY",
            True, shows=f"column 'd' {CANNOT_HOLD} (its digits reach above the start unit SECOND",
            cause=ValueError,
        )
        for image in ("ff6363", "006363")
    },
}  # fmt: skip


@pytest.fixture
def hostile_server(
    start_server: ServerStarter, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> SqliServer:
    (tmp_path / "data.unl").write_bytes(b"1|one|\n")
    monkeypatch.chdir(tmp_path)
    catalogue = Catalogue(STATEMENTS, blobs={TEXT_DESCRIPTOR: b"caf\xe9"})
    return start_server(session_factory(catalogue))


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_reply(hostile_server: SqliServer, name: str) -> None:
    case = HOSTILE[name]
    if case.on is not None:
        hostile_server.script(case.on, case.reply)
    conn: nivradb.Connection | None = None
    with pytest.raises(nivradb.Error) as info:
        conn = nivradb.connect(hostile_server.dsn(READ_TIMEOUT=5), USER, PASSWORD)
        case.run(conn)
    error = info.value
    assert (type(error), error.code) == (case.error, case.code)
    assert case.shows in str(error)
    assert isinstance(error.__cause__, case.cause)
    if conn is None:  # the connect itself failed: nothing is left open
        assert hostile_server.wait_idle()
        return
    with contextlib.closing(conn):
        if case.alive:
            conn.ping()
            assert fetch(OK_QUERY)(conn) == OK_ROWS
        else:
            assert t.connection_state(conn._impl)["server_connected"] is False
            with pytest.raises(nivradb.InterfaceError):
                conn.ping()


def test_rows_before_an_undecodable_one_are_handed_out(hostile_server: SqliServer) -> None:
    with nivradb.connect(hostile_server.dsn(READ_TIMEOUT=5), USER, PASSWORD) as conn:
        cursor = conn.cursor()
        cursor.execute("varchar")
        assert cursor.fetchone() == ("ok",)
        with pytest.raises(nivradb.DataError):
            cursor.fetchone()
        cursor.execute(OK_QUERY)
        assert cursor.fetchall() == OK_ROWS


def test_a_description_that_cannot_be_taken_leaves_none(hostile_server: SqliServer) -> None:
    with nivradb.connect(hostile_server.dsn(READ_TIMEOUT=5), USER, PASSWORD) as conn:
        cursor = conn.cursor()
        cursor.execute(OK_QUERY)
        with pytest.raises(nivradb.DataError):
            cursor.execute("column name")
        assert cursor.description is None  # neither this statement's nor the last one's
        cursor.execute(OK_QUERY)
        assert [d.name for d in cursor.description] == ["n"]
        assert cursor.fetchall() == OK_ROWS


# ---- connection strings --------------------------------------------------------------


@dataclass(frozen=True)
class BadSetting:
    key: str
    value: str
    pairs: dict[str, str] = field(default_factory=dict)  # what else the string needs


TLS = {"PROTOCOL": "onsocssl"}
BAD_SETTINGS = [
    BadSetting("SERVICE", "abc"),
    BadSetting("SERVICE", "70000"),
    BadSetting("SERVICE", "-1"),
    BadSetting("CONNECT_TIMEOUT", "x"),
    BadSetting("CONNECT_TIMEOUT", "-1"),
    BadSetting("READ_TIMEOUT", "x"),
    BadSetting("READ_TIMEOUT", "nan"),
    BadSetting("TUPLE_SIZE", "x"),
    BadSetting("TUPLE_SIZE", "-1"),
    BadSetting("VERIFY_MODE", "abc", TLS),
    BadSetting("VERIFY_MODE", "-1", TLS),
    BadSetting("VERIFY_MODE", "3", TLS),
    BadSetting("VERIFY_MODE", "9", TLS),
    BadSetting("HOST", "127.0.0.1\0"),
    BadSetting("HOST", "ü" * 70),  # a label longer than a host name may have
]


@pytest.mark.parametrize("bad", BAD_SETTINGS, ids=lambda b: f"{b.key}={b.value!r}")
def test_bad_connection_setting(sqli_server: SqliServer, bad: BadSetting) -> None:
    dsn = sqli_server.dsn(**bad.pairs, **{bad.key: bad.value})
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn, USER, PASSWORD)
    assert info.value.code == "ERR_INVALID_DSN_VALUE"
    assert f"{bad.key} value {bad.value!r}" in str(info.value)
    assert sqli_server.connections == []  # nothing was connected


@pytest.mark.parametrize(
    "key, pairs, code",
    [
        # the host name the socket layer refuses holds the password
        ("HOST", {"HOST": "bäck KEY_FILE_PASSWORD=" + "s3cret" * 12}, "ERR_DSN_VALUE_RUNS_ON"),
        # the file that does not exist is named only up to the "=" of what it may have
        # swallowed (a known key before the "=" is refused before the file is looked at)
        (
            "SQLH_FILE",
            {"SQLH_FILE": "no-such PASS=s3cret", "NIVRASYSSERVER": "g"},
            "ERR_UNUSABLE_FILE",
        ),
    ],
)
def test_value_that_ran_into_a_secret_is_not_quoted(
    sqli_server: SqliServer, key: str, pairs: dict[str, str], code: str
) -> None:
    # The value's ";" is missing: it swallowed the next piece.
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(sqli_server.dsn(**pairs), USER, PASSWORD)
    assert info.value.code == code and key in str(info.value)
    assert "s3cret" not in str(info.value) + repr(info.value.details)
    assert info.value.__cause__ is None and info.value.__context__ is None


KEY_FILE_SECRET = "key-pw\udcff"
TLS_FILES = {"CERT_FILE": "client.pem", "KEY_FILE": "client.key"}


@pytest.mark.parametrize(
    "pairs",
    [
        {**TLS_FILES, "KEY_FILE_PASSWORD": KEY_FILE_SECRET},  # not UTF-8
        {"CA_FILE": "ca\0.pem"},
        {**TLS_FILES, "KEY_FILE": "client\0.key"},
    ],
    ids=["KEY_FILE_PASSWORD", "CA_FILE", "KEY_FILE"],
)
def test_tls_settings_the_tls_layer_cannot_take(
    sqli_server: SqliServer, pairs: dict[str, str]
) -> None:
    dsn = sqli_server.dsn(**TLS, **pairs)
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn, USER, PASSWORD)
    error = info.value
    assert error.code == "ERR_INVALID_TLS_SETTINGS"  # the host is not blamed
    # No part of the key-file password, in the message or the chained errors.
    for shown in (error, error.__cause__, error.__context__):
        assert "key-pw" not in str(shown) + repr(getattr(shown, "object", ""))
    assert "key-pw" not in repr(error.details)
    assert sqli_server.connections == []


@pytest.mark.parametrize("locale", ["no-such-codec", "base64"])  # base64: no text codec
def test_client_locale_that_names_no_codec(sqli_server: SqliServer, locale: str) -> None:
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(sqli_server.dsn(), USER, PASSWORD, client_locale=locale)
    assert info.value.code == "ERR_INVALID_DSN_VALUE"
    assert f"client_locale value {locale!r}" in str(info.value)
    assert isinstance(info.value.__cause__, LookupError)
    assert sqli_server.connections == []


def test_sqlhosts_file_that_is_not_text_in_the_locale(
    sqli_server: SqliServer, tmp_path: Path
) -> None:
    path = tmp_path / "sqlhosts"
    path.write_bytes(b"s1 onsoctcp 127.0.0.1 %d\n\xff\n" % sqli_server.port)
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(f"nivraxe:SQLH_FILE={path};", USER, PASSWORD)
    assert info.value.code == "ERR_PARSE_SQLHOSTS"
    assert isinstance(info.value.__cause__, UnicodeDecodeError)
    assert sqli_server.connections == []


@pytest.mark.parametrize(
    "user, password, pairs, setting",
    [
        ("bäck", PASSWORD, {}, "the user name"),
        (USER, "geheim\u20ac", {}, "the password"),
        (USER, PASSWORD, {"DATABASE": "bäck"}, "DATABASE"),  # sent once the login is done
        (USER, PASSWORD, {"NIVRASYSSERVER": "bäck"}, "NIVRASYSSERVER"),
        (USER, PASSWORD, {"SQLMODE": "bäck"}, "the environment entry SQLMODE"),
        (USER, PASSWORD, {"CLIENT_NOTE": "bäck"}, "the environment entry CLIENT_NOTE"),
        (USER, PASSWORD, {"NOTE_bäck": "x"}, "the environment entry NOTE_bäck"),
    ],
)
def test_settings_the_client_locale_cannot_carry(
    sqli_server: SqliServer, user: str, password: str, pairs: dict[str, str], setting: str
) -> None:
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(sqli_server.dsn(**pairs), user, password, client_locale="ascii")
    assert info.value.code == "ERR_UNENCODABLE_SETTING"
    assert str(info.value).startswith(f"{setting} cannot be sent in the client locale ascii: ")
    assert isinstance(info.value.__cause__, UnicodeEncodeError)
    shown = str(info.value) + repr(info.value.details) + repr(info.value.__cause__.args)
    assert "geheim" not in shown and "\u20ac" not in shown
    assert sqli_server.connections == []  # refused before anything is sent


# ---- values the driver cannot send ---------------------------------------------------


class LookAlikeBool:
    """A type of another library that reuses a built-in's name, as NumPy's boolean does."""


LookAlikeBool.__name__ = LookAlikeBool.__qualname__ = "bool"
LookAlikeBool.__module__ = "numpy"


@pytest.mark.parametrize(
    "value, error, code, shows, cause",
    [
        ("caf\udce9", nivradb.DataError, "ERR_UNENCODABLE_TEXT", "surrogates not allowed",
         UnicodeEncodeError),
        (LookAlikeBool(), nivradb.NotSupportedError, "ERR_PYTHON_VALUE_NOT_SUPPORTED",
         "type numpy.bool is", type(None)),
    ],
)  # fmt: skip
def test_parameter_the_driver_cannot_send(
    hostile_server: SqliServer, value: object, error: type, code: str, shows: str, cause: type
) -> None:
    with nivradb.connect(hostile_server.dsn(READ_TIMEOUT=5), USER, PASSWORD) as conn:
        cursor = conn.cursor()
        with pytest.raises(error) as info:
            cursor.execute(INSERT, [value])
        assert info.value.code == code and shows in str(info.value)
        assert isinstance(info.value.__cause__, cause)
        # Nothing went out: the session goes on.
        cursor.execute(OK_QUERY)
        assert cursor.fetchall() == OK_ROWS


def test_statement_text_that_the_encoding_cannot_carry(hostile_server: SqliServer) -> None:
    with nivradb.connect(hostile_server.dsn(READ_TIMEOUT=5), USER, PASSWORD) as conn:
        cursor = conn.cursor()
        with pytest.raises(nivradb.DataError) as info:
            cursor.execute("select '\udcff' from t")
        assert info.value.code == "ERR_UNENCODABLE_TEXT"
        cursor.execute(OK_QUERY)
        assert cursor.fetchall() == OK_ROWS


def test_text_for_a_large_object_that_the_encoding_cannot_carry(
    hostile_server: SqliServer,
) -> None:
    with nivradb.connect(hostile_server.dsn(READ_TIMEOUT=5), USER, PASSWORD) as conn:
        lob = conn.createlob(nivradb.DB_TYPE_CLOB)
        with pytest.raises(nivradb.DataError) as info:
            lob.write("\ud800")
        assert info.value.code == "ERR_UNENCODABLE_TEXT"
        assert isinstance(info.value.__cause__, UnicodeEncodeError)
        lob.write("fine")
        assert lob.read() == "fine"
