"""An operator's slips at connect: each refused before anything is sent, with a short
message that names its place (the key, or the file, line and field, or the group), and a
refused connection string leaves nothing changed behind it."""

from __future__ import annotations

import itertools
import os
import socket
from pathlib import Path

import pytest
from sqliserver.faults import Stall
from sqliserver.fixtures import SqlhostsWriter
from sqliserver.server import SqliServer

import nivradb
from nivradb import driver

USER, PASSWORD = "alice", "s3cret-pw"
# A message that names its place stays short: the paths of the test's files and a field.
SHORT = 400

# Each row: the sqlhosts file's lines ({server}: the test server's host and port, or None
# for a direct connection), the connection string's pairs after it, the error code and the
# words the message must hold ({file}: the sqlhosts path).
SLIPS = [
    # a group the file does not declare
    (
        ["s1 onsoctcp {server}"],
        {"NIVRASYSSERVER": "nosuch"},
        "ERR_GROUP_NOT_FOUND",
        "server group nosuch not found in the sqlhosts file '{file}'",
    ),
    # paths holding "=" that name no file
    (
        None,
        {"SQLH_FILE": "{dir}/no=such"},
        "ERR_UNUSABLE_FILE",
        "that SQLH_FILE names cannot be used: it does not exist",
    ),
    (
        None,
        {"PROTOCOL": "onsocssl", "CA_FILE": "{dir}/ca=1.pem"},
        "ERR_UNUSABLE_FILE",
        "that CA_FILE names cannot be used: it does not exist",
    ),
    # numbers in the connection string
    (None, {"SERVICE": "39_129"}, "ERR_INVALID_DSN_VALUE", "SERVICE value '39_129'"),
    (
        None,
        {"SERVICE": "\u0669\u0660\u0668\u0668"},
        "ERR_INVALID_DSN_VALUE",
        "SERVICE value '\u0669\u0660\u0668\u0668'",
    ),
    (
        None,
        {"CONNECT_TIMEOUT": "1e-50"},
        "ERR_INVALID_DSN_VALUE",
        "CONNECT_TIMEOUT value '1e-50' is not valid: a positive time-out too short",
    ),
    # keys in other letters would reach the server as environment entries
    (
        None,
        {"connect_timeout": "5", "Database": "shop"},
        "ERR_DSN_KEY_CASE",
        "key connect_timeout is not known: keys are written exactly as listed (letter case "
        "and underscores count), and this setting is written CONNECT_TIMEOUT",
    ),
]


@pytest.mark.parametrize("lines, pairs, code, words", SLIPS)
def test_operator_slip_is_refused_naming_its_place(
    sqli_server: SqliServer,
    sqlhosts: SqlhostsWriter,
    tmp_path: Path,
    lines: list[str] | None,
    pairs: dict[str, str],
    code: str,
    words: str,
) -> None:
    server = "{} {}".format(*sqli_server.address)
    path = sqlhosts.write(*(line.format(server=server) for line in lines)) if lines else ""
    trace = tmp_path / "trace.log"
    pairs = {key: value.format(dir=tmp_path) for key, value in pairs.items()}
    pairs["TRACE_FILE"] = str(trace)
    dsn = f"nivraxe:SQLH_FILE={path};" + "".join(f"{k}={v};" for k, v in pairs.items())
    if not lines and "SQLH_FILE" not in pairs:
        dsn = sqli_server.dsn(**pairs)
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn, USER, PASSWORD)
    message = str(info.value)
    assert info.value.code == code
    assert words.format(file=path) in message
    assert len(message) < SHORT + len(str(tmp_path))
    assert sqli_server.connections == []  # nothing sent, no member tried
    # The refused connect switched no trace on: a later one traces nothing.
    nivradb.connect(sqli_server.dsn(), USER, PASSWORD).close()
    assert not trace.exists()


@pytest.mark.parametrize(
    "tail",
    [
        "KEEPALIVE=yes;",  # a bad value after TRACE_FILE
        "Keepalive=1;",  # a key in other letters
        "CA_FILE=ca.pem;",  # a TLS setting without TLS
        "SQLMODE=" + "x" * 70000 + ";",  # a setting too long for the login
        "PROTOCOL=onsocssl;VERIFY_MODE=1;",  # a chain check without a CA file
        "PROTOCOL=onsocssl;CA_FILE=no-such.pem;",  # a TLS file that is missing
    ],
    ids=["bad-value", "key-case", "tls-without-tls", "too-long", "chain-no-ca", "no-ca-file"],
)
def test_refused_string_opens_no_trace_file(
    sqli_server: SqliServer, tmp_path: Path, tail: str
) -> None:
    trace = tmp_path / "trace.log"
    with pytest.raises(nivradb.InterfaceError):
        nivradb.connect(sqli_server.dsn(TRACE_FILE=trace) + tail, USER, PASSWORD)
    # A later connect of this process traces nothing either: the trace was never switched on.
    nivradb.connect(sqli_server.dsn(), USER, PASSWORD).close()
    assert not trace.exists()
    assert len(sqli_server.connections) == 1


# A value that swallowed the next piece (its ";" missing): a valid value of each key, then
# the key-file password's piece after each separator a slip leaves.
SECRET = "k3y-pw-s3cret"
RUN_ON_VALUES = {
    "SQLH_FILE": "{dir}/sqlhosts",
    "HOST": "{host}",
    "SERVICE": "{port}",
    "NIVRASYSSERVER": "s1",
    "DATABASE": "stores",
    "PROTOCOL": "onsocssl",
    "WQX_FACTORY": "x",
    "TRACE_FILE": "{dir}/trace.log",
    "USE_PUT": "1",
    "USE_NEWBATCH": "1",
    "TUPLE_SIZE": "4096",
    "CONNECT_TIMEOUT": "5",
    "READ_TIMEOUT": "5",
    "KEEPALIVE": "1",
    "SQLMODE": "ansi",
    "VERIFY_MODE": "2",
    "CA_FILE": "{dir}/ca.pem",
    "CERT_FILE": "{dir}/cert.pem",
    "KEY_FILE": "{dir}/key.pem",
    "KEY_FILE_PASSWORD": "pw",
    "DBDATE": "Y4MD-",  # an environment entry
}


@pytest.mark.parametrize("key", RUN_ON_VALUES)
def test_value_that_swallowed_a_secret_is_refused_before_anything_is_sent(
    sqli_server: SqliServer, tmp_path: Path, key: str
) -> None:
    host, port = sqli_server.address
    trace = tmp_path / "trace.log"
    # The swallowed key as written, and in other letters (refused with its ';' too).
    spellings = ("KEY_FILE_PASSWORD", "key_file_password", "KEY_F\u0131LE_PASSWORD")
    for separator, swallowed in itertools.product((" ", "\t", ",", ""), spellings):
        value = RUN_ON_VALUES[key].format(dir=tmp_path, host=host, port=port)
        pairs = {"TRACE_FILE": trace, key: f"{value}{separator}{swallowed}={SECRET}"}
        with pytest.raises(nivradb.InterfaceError) as info:
            nivradb.connect(sqli_server.dsn(**pairs), USER, PASSWORD)
        assert info.value.code == "ERR_DSN_VALUE_RUNS_ON" and info.value.details == {"key": key}
        assert str(info.value) == (
            f"the connection string's {key} value runs into the next piece of the string "
            "(is a ';' missing?)"
        )
        assert info.value.__cause__ is None and info.value.__context__ is None
    # Nothing reached the server, and no file was made, named with the secret or not.
    assert sqli_server.connections == []
    assert list(tmp_path.rglob("*")) == []


# -- the string is checked whole before anything of it is applied ---------------------------

# The sqlhosts file of the tables below ({server}: the test server's host and port).
GROUPS = [
    "solo onsoctcp {server}",
    "g1 group",
    "s1 onsoctcp {server} g=g1",
    "g0 group",
    "gt group",
    "t1 onsocssl {server} g=gt",
    "gs group",
    "s9 onsoctcp 127.0.0.1 sqlexec g=gs",
]

# Each row: the connection string after its TRACE_FILE ({file}: the sqlhosts file above,
# {bare}: one without ungrouped entries, {host} and {port}: the test server), and the code.
REFUSED = [
    # TLS settings read only for the members of a group
    ("SQLH_FILE={file};NIVRASYSSERVER=g1;VERIFY_MODE=7;", "ERR_INVALID_DSN_VALUE"),
    ("SQLH_FILE={file};NIVRASYSSERVER=gt;VERIFY_MODE=on;", "ERR_INVALID_DSN_VALUE"),
    # groups with nothing to try, or none
    ("SQLH_FILE={file};NIVRASYSSERVER=g0;", "ERR_CONNECT_GROUP"),
    ("SQLH_FILE={bare};", "ERR_CONNECT_GROUP"),
    ("SQLH_FILE={file};NIVRASYSSERVER=solo;", "ERR_GROUP_NOT_FOUND"),
    # a TLS member whose settings cannot be used (the string's own CA file missing), and
    # groups none of whose members can be tried: TLS asked of plain members only, a service
    # that is no port
    ("SQLH_FILE={file};NIVRASYSSERVER=gt;CA_FILE=/no/such/ca.pem;", "ERR_UNUSABLE_FILE"),
    ("SQLH_FILE={file};NIVRASYSSERVER=g1;VERIFY_MODE=2;", "ERR_CONNECT_GROUP"),
    ("SQLH_FILE={file};NIVRASYSSERVER=gs;", "ERR_CONNECT_GROUP"),
    ("SQLH_FILE=;HOST={host};SERVICE={port};", "ERR_INVALID_DSN_VALUE"),
    # hosts the socket layer cannot take
    ("HOST={host}\0;SERVICE={port};", "ERR_INVALID_DSN_VALUE"),
    ("HOST=\ud800;SERVICE={port};", "ERR_INVALID_DSN_VALUE"),
    ("HOST=ex\u00e4mple..com;SERVICE={port};", "ERR_INVALID_DSN_VALUE"),
    ("HOST=db..example.com;SERVICE={port};", "ERR_INVALID_DSN_VALUE"),
    ("HOST=" + "a" * 64 + ".example.com;SERVICE={port};", "ERR_INVALID_DSN_VALUE"),
    ("HOST=ex\u00e4mple..com KEY_FILE_PASSWORD=pw;SERVICE={port};", "ERR_DSN_VALUE_RUNS_ON"),
    # a setting after the group's
    ("SQLH_FILE={file};NIVRASYSSERVER=g1;KEEPALIVE=yes;", "ERR_INVALID_DSN_VALUE"),
]


def group_places(sqli_server: SqliServer, sqlhosts: SqlhostsWriter) -> dict[str, object]:
    """The fields of the strings above: the sqlhosts file of GROUPS ({file}), one with a bare
    group ({bare}), and the test server's host and port."""
    server = "{} {}".format(*sqli_server.address)
    return {
        "file": sqlhosts.write(*(line.format(server=server) for line in GROUPS)),
        "bare": sqlhosts.write("g1 group", f"s1 onsoctcp {server} g=g1"),
        "host": sqli_server.host,
        "port": sqli_server.port,
    }


@pytest.mark.parametrize("tail, code", REFUSED)
def test_refused_string_applies_nothing(
    sqli_server: SqliServer, sqlhosts: SqlhostsWriter, tmp_path: Path, tail: str, code: str
) -> None:
    trace = tmp_path / "trace.log"
    pieces = tail.format(**group_places(sqli_server, sqlhosts))
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect(f"nivraxe:TRACE_FILE={trace};{pieces}", USER, PASSWORD)
    assert info.value.code == code
    assert "pw" not in str(info.value)
    assert not trace.exists()
    assert sqli_server.connections == []
    # The trace was never switched on: the next connect of the process traces nothing.
    nivradb.connect(sqli_server.dsn(), USER, PASSWORD).close()
    assert not trace.exists()


def test_trace_file_that_cannot_be_created_leaves_the_trace_off(
    sqli_server: SqliServer, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    trace = driver.sqli_trace
    monkeypatch.setattr(trace, "disabled", True)
    monkeypatch.setattr(trace.logger, "disabled", True)
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(sqli_server.dsn(TRACE_FILE=tmp_path / "no" / "t.log"), USER, PASSWORD)
    assert info.value.code == "ERR_UNUSABLE_FILE"
    assert trace.disabled is True and trace.logger.disabled is True
    assert sqli_server.connections == []


@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_trace_file_that_is_no_regular_file_is_refused_at_once(
    sqli_server: SqliServer, tmp_path: Path, kind: str
) -> None:
    # A FIFO that nothing reads would hold the open for ever.
    path = tmp_path / "trace"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        path = Path("/dev/null")
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(sqli_server.dsn(TRACE_FILE=path), USER, PASSWORD)
    assert info.value.code == "ERR_UNUSABLE_FILE"
    assert str(info.value).startswith(f"the file '{path}' that TRACE_FILE names cannot be used")
    assert "only regular files are read" in str(info.value)
    assert sqli_server.connections == []


# -- a group's members: each one's failure is its own -----------------------------------------

# Each row: the members of group g1 (name, service; "live": the test server's port, "closed":
# a port nothing listens on) and the member that logs in, or None when none does.
MEMBER_SERVICES = [
    ([("s1", "sqlexec"), ("s2", "live")], "s2"),
    ([("s2", "live"), ("s1", "70000")], "s2"),
    ([("s1", "+9088"), ("s2", "\u0669\u0660\u0668\u0668"), ("s3", "live")], "s3"),
    ([("s1", "sqlexec"), ("s2", "closed")], None),
]


@pytest.mark.parametrize("members, connects", MEMBER_SERVICES)
def test_member_whose_service_is_no_port_is_passed_over(
    sqli_server: SqliServer, sqlhosts: SqlhostsWriter, members: list, connects: str | None
) -> None:
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))  # bound, not listening: a refused connect
    ports = {"live": sqli_server.port, "closed": closed.getsockname()[1]}
    with closed:
        path = sqlhosts.write(
            "g1 group",
            *(f"{name} onsoctcp 127.0.0.1 {ports.get(svc, svc)} g=g1" for name, svc in members),
        )
        dsn = f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;"
        if connects is not None:
            nivradb.connect(dsn, USER, PASSWORD).close()
            assert len(sqli_server.logins) == 1
            return
        with pytest.raises(nivradb.OperationalError) as info:
            nivradb.connect(dsn, USER, PASSWORD)
    assert info.value.code == "ERR_CONNECT_GROUP"
    first, second = info.value.details["error"].split("\n")
    assert first == (
        f"s1: the sqlhosts file '{path}' is not valid: line 2: the service field 'sqlexec' of "
        "server 's1' is no port number from 0 to 65535 (service names are not looked up)"
    )
    assert second.startswith("s2: network error: [Errno 111] Connection refused (login: ")


# -- messages that name their place and setting -----------------------------------------------

# Each row: as REFUSED, the code and the words of the message ({file}: the sqlhosts path).
MESSAGES = [
    (
        "SQLH_FILE=;HOST={host};SERVICE={port};",
        "ERR_INVALID_DSN_VALUE",
        "the connection's SQLH_FILE value '' is not valid: empty: it names no sqlhosts file "
        "(leave SQLH_FILE out to connect to HOST and SERVICE)",
    ),
    (
        "HOST={host};SERVICE={port};TRACE_FILE=;",
        "ERR_INVALID_DSN_VALUE",
        "the connection's TRACE_FILE value '' is not valid: empty: it names no file",
    ),
    (
        "SQLH_FILE={file};NIVRASYSSERVER=solo;",
        "ERR_GROUP_NOT_FOUND",
        "server group solo not found in the sqlhosts file '{file}' (solo is an ungrouped "
        "entry on line 1, not a group: leave NIVRASYSSERVER out to try the ungrouped entries)",
    ),
    (
        "SQLH_FILE={file};NIVRASYSSERVER=g0;",
        "ERR_CONNECT_GROUP",
        "could not connect to group g0: it has no members in the sqlhosts file '{file}'",
    ),
    (
        "SQLH_FILE={bare};",
        "ERR_CONNECT_GROUP",
        "could not connect to any ungrouped server: the sqlhosts file '{bare}' has no "
        "ungrouped entries",
    ),
    # VERIFY_MODE=1 of the string, no CA file and no companion file: the member is named,
    # and the two settings that would serve it.
    (
        "SQLH_FILE={file};NIVRASYSSERVER=gt;VERIFY_MODE=1;",
        "ERR_INVALID_TLS_SETTINGS",
        "VERIFY_MODE 1 asks to verify the certificate of "
        "server t1 against a CA file, and no CA file is named (no CA_FILE, and no "
        "TLSCACertificateFile for it in {file}.ext)",
    ),
]


@pytest.mark.parametrize("tail, code, words", MESSAGES)
def test_message_names_its_place_and_setting(
    sqli_server: SqliServer, sqlhosts: SqlhostsWriter, tail: str, code: str, words: str
) -> None:
    places = group_places(sqli_server, sqlhosts)
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect("nivraxe:" + tail.format(**places), USER, PASSWORD)
    assert info.value.code == code
    assert words.format(**places) in str(info.value)
    assert sqli_server.connections == []


@pytest.mark.parametrize(
    "pairs, words",
    [
        (
            {"NIVRASYSSERVER": "s1", "READ_TIMEOUT": 0.2},
            "server s1 at {address} sent nothing within READ_TIMEOUT (0.2 s)",
        ),
        ({"READ_TIMEOUT": 0.2}, "the server at {address} sent nothing within READ_TIMEOUT (0.2 s)"),
    ],
)
def test_time_out_after_connect_names_server_and_setting(
    sqli_server: SqliServer, pairs: dict, words: str
) -> None:
    conn = nivradb.connect(sqli_server.dsn(**pairs), USER, PASSWORD)
    sqli_server.script("SQ_TXSTATE", fault=Stall())
    with pytest.raises(nivradb.OperationalError) as info:
        conn.transaction_in_progress  # noqa: B018 - the property runs an exchange
    address = "{}:{}".format(*sqli_server.address)
    assert str(info.value) == "network error: timed out: " + words.format(address=address)
    assert isinstance(info.value.__cause__, TimeoutError)
