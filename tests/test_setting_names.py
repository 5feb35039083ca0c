"""One rule for the names of settings, held by construction: every key of the connection
string written another way is refused before anything is sent, and the TLS options of the
sqlhosts companion file take effect wherever they stand or the connect is refused."""

from __future__ import annotations

import socket
import unicodedata
from collections.abc import Iterator

import pytest
from sqliserver.fixtures import SqlhostsWriter, TlsFiles
from sqliserver.server import SqliServer
from test_connection_string import KNOWN_KEYS
from test_tls_settings import dsn_to, nothing_connected

import nivradb
from nivradb import _testing as t

USER, PASSWORD = "alice", "s3cret-pw"


# -- connection-string keys ------------------------------------------------------------------


def _full_width(text: str) -> str:
    return "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in text)


def _accented(key: str) -> str:
    """`key` with its first letter bearing a circumflex, precomposed where Unicode has it."""
    return unicodedata.normalize("NFC", key[:1] + "\u0302") + key[1:]


def _at_each(key: str, char: str) -> Iterator[int]:
    return (i for i, c in enumerate(key) if c == char)


def _written_otherwise(key: str, kind: str) -> Iterator[str]:
    """`key` written another way, each way of `kind` at each place it applies."""
    if kind == "letter case":
        yield from (key.lower(), key.capitalize(), key[:-1] + key[-1].lower())
    elif kind == "underscore added":
        yield from (key[:i] + "_" + key[i:] for i in range(len(key) + 1))
    elif kind == "underscore removed":
        yield from (key[:i] + key[i + 1 :] for i in _at_each(key, "_"))
    elif kind == "underscore doubled":
        yield from (key[:i] + "__" + key[i + 1 :] for i in _at_each(key, "_"))
    elif kind == "other separator":
        yield from (key[:i] + s + key[i + 1 :] for i in _at_each(key, "_") for s in "-. ")
    elif kind == "full-width":
        yield from (_full_width(key), _full_width(key[:1]) + key[1:])
    elif kind == "dotted or dotless i":
        yield from (key[:i] + d + key[i + 1 :] for i in _at_each(key, "I") for d in "\u0130\u0131")
    elif kind == "combining mark":
        yield from (key[:1] + "\u0301" + key[1:], key + "\u0308", _accented(key))
    elif kind == "zero-width":
        yield from (key[:1] + z + key[1:] for z in ("\u200b", "\u200d", "\ufeff", "\u00ad"))
    elif kind == "NFKD form":
        # The decomposed forms of an accented letter, and of a capital I with its dot.
        yield unicodedata.normalize("NFKD", _accented(key))
        yield from (
            unicodedata.normalize("NFKD", key[:i] + "\u0130" + key[i + 1 :])
            for i in _at_each(key, "I")
        )


KINDS = [
    "letter case",
    "underscore added",
    "underscore removed",
    "underscore doubled",
    "other separator",
    "full-width",
    "dotted or dotless i",
    "combining mark",
    "zero-width",
    "NFKD form",
]


@pytest.fixture
def listener() -> Iterator[socket.socket]:
    with socket.create_server(("127.0.0.1", 0)) as sock:
        yield sock


@pytest.mark.parametrize("kind", KINDS)
def test_every_known_key_written_another_way_is_refused(listener: socket.socket, kind: str) -> None:
    for key in KNOWN_KEYS:
        for given in _written_otherwise(key, kind):
            assert given != key
            dsn = dsn_to(listener, PROTOCOL="onsocssl", **{given: "s3cret"})
            with pytest.raises(nivradb.InterfaceError) as info:
                nivradb.connect(dsn, USER, PASSWORD)
            assert info.value.code == "ERR_DSN_KEY_CASE", (given, str(info.value))
            assert info.value.details == {"given": given, "key": key}
            assert "s3cret" not in str(info.value)
            assert nothing_connected(listener), given


def test_environment_entries_are_no_known_key_written_another_way() -> None:
    # Entries users commonly pass, and a site's own: sent to the server as written. (A name
    # such as SQL_MODE or KEEP_ALIVE shares a known key's skeleton, and is refused.)
    entries = {
        "DB_LOCALE": "en_US.utf8",
        "CLIENT_LOCALE": "en_US.utf8",
        "DBDATE": "Y4MD-",
        "DBTEMP": "/tmp",
        "DBPATH": "/srv",
        "SUBQCACHESZ": "10",
        "DBCENTURY": "C",
        "DELIMIDENT": "y",
        "GL_DATE": "%Y",
        "DBMONEY": "$.",
        "LANG": "C",
        "TZ": "UTC",
        "HOSTNAME_LABEL": "db1",
        "SITE_CA_FILE_NOTE": "x",
    }
    pairs = "".join(f"{key}={value};" for key, value in entries.items())
    env = t.check_dsn(f"nivraxe:HOST=h;SERVICE=1;{pairs}", t.DsnFields())[6]
    assert env == entries


# -- the companion file: where the TLS options stand --------------------------------------------

OPTIONS = "TLSVerifyCert = verify\nTLSCACertificateFile = {ca}\n"
# Where the two verification options stand, for member s1 (whose server's certificate is from
# another CA), and whether the reader refuses the file ("refused") or the certificate check
# fails ("checked").
PLACEMENTS = {
    "client section": ("[s1]\nclient = c\n[c]\n" + OPTIONS, "checked"),
    "client section, DEFAULT's client": ("[DEFAULT]\nclient = c\n[s1]\n[c]\n" + OPTIONS, "checked"),
    "DEFAULT through the client section": (
        "[DEFAULT]\n" + OPTIONS + "[s1]\nclient = c\n[c]\n",
        "checked",
    ),
    "DEFAULT, member section empty": ("[DEFAULT]\n" + OPTIONS + "[s1]\n", "refused"),
    "DEFAULT, member section without client": (
        "[DEFAULT]\n" + OPTIONS + "[s1]\nnote = x\n",
        "refused",
    ),
    "DEFAULT, no member section": ("[DEFAULT]\n" + OPTIONS, "refused"),
    "DEFAULT's client, no member section": ("[DEFAULT]\nclient = c\n[c]\n" + OPTIONS, "refused"),
    "server section": ("[s1]\n" + OPTIONS, "refused"),
    "[default]": ("[default]\n" + OPTIONS + "[s1]\nclient = c\n[c]\n", "refused"),
    "[Default]": ("[Default]\nclient = c\n[s1]\n[c]\n" + OPTIONS, "refused"),
    "second section in other case": ("[s1]\n[S1]\nclient = c\n[c]\n" + OPTIONS, "refused"),
    "member section in other case": ("[S1]\nclient = c\n[c]\n" + OPTIONS, "refused"),
    "client section in other case too": ("[s1]\nclient = c\n[c]\n[C]\n" + OPTIONS, "refused"),
    "empty client": ("[s1]\nclient =\n[c]\n" + OPTIONS, "refused"),
    "dangling client": ("[s1]\nclient = d\n[c]\n" + OPTIONS, "refused"),
    "text after a heading": ("[s1]\nclient = c\n[c] tls\n" + OPTIONS, "refused"),
}
LINE_ENDS = {"LF": "\n", "CRLF": "\r\n", "CR": "\r", "U+2028": "\u2028", "NEL": "\x85", "FF": "\f"}


@pytest.fixture(scope="module")
def untrusted_server(tls_files: TlsFiles) -> Iterator[SqliServer]:
    """One TLS server for every cell: its certificate comes from a CA the files do not name."""
    server = SqliServer(None, ssl_context=tls_files.server_context("untrusted")).start()
    yield server
    server.stop()
    assert not server.alive_threads


@pytest.mark.parametrize("line_end", list(LINE_ENDS))
@pytest.mark.parametrize("placement", list(PLACEMENTS))
def test_tls_options_take_effect_wherever_they_stand_or_the_connect_is_refused(
    untrusted_server: SqliServer,
    sqlhosts: SqlhostsWriter,
    tls_files: TlsFiles,
    placement: str,
    line_end: str,
) -> None:
    text, outcome = PLACEMENTS[placement]
    path = sqlhosts.write(
        sqlhosts.group("g1"), sqlhosts.entry("s1", untrusted_server, "onsocssl", "g1")
    )
    ext = text.format(ca=tls_files.ca_file).replace("\n", LINE_ENDS[line_end])
    with open(f"{path}.ext", "wb") as file:
        file.write(ext.encode())
    if LINE_ENDS[line_end] not in ("\n", "\r\n", "\r"):
        outcome = "refused"
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect(f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;", USER, PASSWORD)
    if outcome == "refused":
        assert info.value.code == "ERR_PARSE_SQLHOSTS_EXT"
        assert info.value.details["error"].startswith(f"{path}.ext: line ")
    else:
        assert info.value.code == "ERR_CONNECT_GROUP"
        assert "CERTIFICATE_VERIFY_FAILED" in info.value.details["error"]
    assert untrusted_server.logins == []
