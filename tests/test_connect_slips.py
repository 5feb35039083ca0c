"""An operator's slips at connect: each refused before anything is sent, with a short
message that names its place (the key, or the file, line and field, or the group), and a
refused connection string leaves nothing changed behind it."""

from __future__ import annotations

from pathlib import Path

import pytest
from sqliserver.fixtures import SqlhostsWriter
from sqliserver.server import SqliServer

import nivradb

USER, PASSWORD = "alice", "s3cret-pw"
# A message that names its place stays short: the paths of the test's files and a field.
SHORT = 400

# Each row: the sqlhosts file's lines ({server}: the test server's host and port, or None
# for a direct connection), the connection string's pairs after it, the error code and the
# words the message must hold ({file}: the sqlhosts path).
SLIPS = [
    # sqlhosts fields: the service of the group to try is a port, in ASCII digits
    (
        ["g1 group", "s1 onsoctcp 127.0.0.1 sqlexec g=g1", "s2 onsoctcp {server} g=g1"],
        {"NIVRASYSSERVER": "g1"},
        "ERR_PARSE_SQLHOSTS",
        "the sqlhosts file '{file}' is not valid: line 2: the service field 'sqlexec' of "
        "server 's1' is no port number from 0 to 65535",
    ),
    (
        ["g1 group", "s2 onsoctcp {server} g=g1", "s1 onsoctcp 127.0.0.1 70000 g=g1"],
        {"NIVRASYSSERVER": "g1"},
        "ERR_PARSE_SQLHOSTS",
        "line 3: the service field '70000' of server 's1'",
    ),
    (
        ["s1 onsoctcp 127.0.0.1 \u0669\u0660\u0668\u0668"],
        {},
        "ERR_PARSE_SQLHOSTS",
        "line 1: the service field '\u0669\u0660\u0668\u0668' of server 's1'",
    ),
    (
        ["s1 onsoctcp 127.0.0.1 9_088"],
        {},
        "ERR_PARSE_SQLHOSTS",
        "line 1: the service field '9_088'",
    ),
    (
        ["s1 onsoctcp 127.0.0.1 +9088"],
        {},
        "ERR_PARSE_SQLHOSTS",
        "line 1: the service field '+9088'",
    ),
    # groups that give nothing to try
    (
        ["g1 group", "s1 onsoctcp {server}"],
        {"NIVRASYSSERVER": "g1"},
        "ERR_GROUP_EMPTY",
        "server group g1 has no members in the sqlhosts file '{file}'",
    ),
    (
        ["s1 onsoctcp {server}"],
        {"NIVRASYSSERVER": "nosuch"},
        "ERR_GROUP_NOT_FOUND",
        "server group nosuch not found in the sqlhosts file '{file}'",
    ),
    (
        ["g1 group", "s1 onsoctcp {server} g=g1"],
        {},
        "ERR_NO_UNGROUPED_SERVERS",
        "the sqlhosts file '{file}' has no ungrouped entries: NIVRASYSSERVER must name",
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
        "key connect_timeout is not known: keys are case-sensitive, and this setting is "
        "written CONNECT_TIMEOUT",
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
    for separator in (" ", "\t", ",", ""):
        value = RUN_ON_VALUES[key].format(dir=tmp_path, host=host, port=port)
        pairs = {"TRACE_FILE": trace, key: f"{value}{separator}KEY_FILE_PASSWORD={SECRET}"}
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
