"""TLS is never weaker than asked: the connection string's slips that would drop a check,
local TLS files that cannot be used, and a sqlhosts group member's settings, the stricter
of the connection string's and the companion file's."""

from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from sqliserver.fixtures import SqlhostsWriter, TlsFiles
from sqliserver.server import SqliServer

import nivradb

USER, PASSWORD = "alice", "s3cret-pw"


@pytest.fixture
def listener() -> Iterator[socket.socket]:
    """A raw TCP listener: whatever connects to it is left waiting in its backlog, so a
    test can tell whether the driver connected (and could have sent the password)."""
    with socket.create_server(("127.0.0.1", 0)) as sock:
        yield sock


def nothing_connected(sock: socket.socket) -> bool:
    sock.setblocking(False)
    try:
        conn, _ = sock.accept()
    except BlockingIOError:
        return True
    conn.close()
    return False


def dsn_to(sock: socket.socket, **pairs: object) -> str:
    host, port = sock.getsockname()
    # A short time-out: a login that should have been refused must not hang the test.
    pieces = {"HOST": host, "SERVICE": port, "CONNECT_TIMEOUT": 1, **pairs}
    return "nivraxe:" + "".join(f"{key}={value};" for key, value in pieces.items())


# -- slips in the connection string --------------------------------------------------------

CA = "<ca>"  # stands for the test CA file


@pytest.mark.parametrize(
    "pairs, code, named",
    [
        # PROTOCOL does not select TLS: the login would go in clear. A PROTOCOL that is no
        # network type the driver knows is refused on its own.
        (
            {"PROTOCOL": "ssl", "VERIFY_MODE": 2, "CA_FILE": CA},
            "ERR_INVALID_DSN_VALUE",
            "PROTOCOL value 'ssl' is not valid: neither TLS (onsocssl) nor plain TCP",
        ),
        (
            {"PROTOCOL": "TLS", "VERIFY_MODE": 2, "CA_FILE": CA},
            "ERR_INVALID_DSN_VALUE",
            "PROTOCOL value 'TLS'",
        ),
        ({"VERIFY_MODE": 2, "CA_FILE": CA}, "ERR_TLS_SETTINGS_WITHOUT_TLS", "PROTOCOL (not given)"),
        (
            {"PROTOCOL": "onsoctcp", "VERIFY_MODE": 1},
            "ERR_TLS_SETTINGS_WITHOUT_TLS",
            "(VERIFY_MODE)",
        ),
        (
            {"PROTOCOL": "onsoctcp", "KEY_FILE_PASSWORD": "s3cret"},
            "ERR_TLS_SETTINGS_WITHOUT_TLS",
            "(KEY_FILE_PASSWORD)",
        ),
        # A TLS key in other letters would be sent to the server, and its check never made.
        (
            {"PROTOCOL": "onsocssl", "verify_mode": 2, "ca_file": CA},
            "ERR_DSN_KEY_CASE",
            "written VERIFY_MODE",
        ),
        (
            {"PROTOCOL": "onsocssl", "VERIFY_MODE": 2, "Ca_File": CA},
            "ERR_DSN_KEY_CASE",
            "written CA_FILE",
        ),
        (
            {"PROTOCOL": "onsocssl", "key_file_password": "s3cret"},
            "ERR_DSN_KEY_CASE",
            "written KEY_FILE_PASSWORD",
        ),
        ({"protocol": "onsocssl"}, "ERR_DSN_KEY_CASE", "written PROTOCOL"),
        # A chain check without a CA file would trust any certificate a public CA issued.
        (
            {"PROTOCOL": "onsocssl", "VERIFY_MODE": 1},
            "ERR_INVALID_TLS_SETTINGS",
            "no CA file is named: give CA_FILE, or VERIFY_MODE=2",
        ),
        # A PROTOCOL value that ran into the next piece is not quoted.
        (
            {"PROTOCOL": "onsoctcp KEY_FILE_PASSWORD=s3cret", "CA_FILE": CA},
            "ERR_DSN_VALUE_RUNS_ON",
            "PROTOCOL",
        ),
    ],
)
def test_tls_slips_are_refused_before_anything_is_sent(
    listener: socket.socket, tls_files: TlsFiles, pairs: dict, code: str, named: str
) -> None:
    pairs = {key: tls_files.ca_file if value == CA else value for key, value in pairs.items()}
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn_to(listener, **pairs), USER, PASSWORD)
    assert info.value.code == code and named in str(info.value)
    assert "s3cret" not in str(info.value) + repr(info.value.details)
    assert nothing_connected(listener)


@pytest.mark.parametrize(
    "pairs",
    [
        {"PROTOCOL": "onsoctcp", "VERIFY_MODE": 0, "CA_FILE": ""},  # asks for nothing
        {"PROTOCOL": "onsoctcp", "DBDATE": "Y4MD-"},
    ],
)
def test_plain_login_without_tls_settings(sqli_server: SqliServer, pairs: dict) -> None:
    nivradb.connect(sqli_server.dsn(**pairs), USER, PASSWORD).close()
    login = sqli_server.logins[0]
    assert login.net_type == "soctcp"
    assert not set(login.env) & {"VERIFY_MODE", "CA_FILE", "PROTOCOL"}


@pytest.mark.parametrize(
    "server_kind, verify, outcome",
    [
        ("wrong", 1, "refused"),  # the chain would pass, and the name is never checked
        ("good", 2, "connects"),
        ("wrong", 2, "fails"),
    ],
)
def test_without_ca_file_the_system_store_serves_the_name_check_only(
    start_server,
    tls_files: TlsFiles,
    monkeypatch: pytest.MonkeyPatch,
    server_kind: str,
    verify: int,
    outcome: str,
) -> None:
    # The system's trusted certificates hold the test CA, as a public CA's are held.
    monkeypatch.setenv("SSL_CERT_FILE", tls_files.ca_file)
    server = start_server(tls=server_kind)
    dsn = server.dsn(PROTOCOL="onsocssl", VERIFY_MODE=verify)
    if outcome == "connects":
        nivradb.connect(dsn, USER, PASSWORD).close()
        assert server.logins[0].password == PASSWORD
        return
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect(dsn, USER, PASSWORD)
    if outcome == "refused":
        assert info.value.code == "ERR_INVALID_TLS_SETTINGS"
        assert server.connections == []
    else:
        assert info.value.code == "ERR_NETWORK" and "(TLS handshake: " in str(info.value)
    assert server.logins == []


def test_tls_failures_are_told_in_the_drivers_words(
    listener: socket.socket, tls_server_wrong_name: SqliServer, tls_files: TlsFiles
) -> None:
    # A server that never answers the handshake, and a certificate that does not verify:
    # neither message names the interpreter's own source file.
    with pytest.raises(nivradb.OperationalError) as info:
        dsn = dsn_to(listener, PROTOCOL="onsocssl", CONNECT_TIMEOUT="0.2")
        nivradb.connect(dsn, USER, PASSWORD)
    assert str(info.value).startswith(
        "network error: the server did not finish the handshake within CONNECT_TIMEOUT "
        "(TLS handshake: 127.0.0.1:"
    )
    dsn = tls_server_wrong_name.dsn(PROTOCOL="onsocssl", VERIFY_MODE=2, CA_FILE=tls_files.ca_file)
    with pytest.raises(nivradb.OperationalError) as other:
        nivradb.connect(dsn, USER, PASSWORD)
    assert "CERTIFICATE_VERIFY_FAILED" in str(other.value)
    assert "_ssl.c" not in str(info.value) + str(other.value)


def test_protocol_is_read_without_surrounding_blanks(
    tls_server_wrong_name: SqliServer, tls_files: TlsFiles
) -> None:
    dsn = tls_server_wrong_name.dsn(PROTOCOL=" onsocssl ", VERIFY_MODE=2, CA_FILE=tls_files.ca_file)
    with pytest.raises(nivradb.OperationalError, match="CERTIFICATE_VERIFY_FAILED"):
        nivradb.connect(dsn, USER, PASSWORD)
    assert tls_server_wrong_name.logins == []


# -- local TLS files -----------------------------------------------------------------------


def _fifo(directory: Path) -> str:
    path = directory / "fifo.pem"
    os.mkfifo(path)
    return str(path)


def _junk(directory: Path) -> str:
    path = directory / "junk.pem"
    path.write_text("no PEM here\n")
    return str(path)


def _other_key(directory: Path, files: TlsFiles) -> str:
    path = directory / "other-key.pem"
    files.ca.issue_cert("someone-else").private_key_pem.write_to_path(str(path))
    return str(path)


def _legacy_encrypted_key(directory: Path, files: TlsFiles) -> str:
    """The client key encrypted in the older PEM form, marked by a Proc-Type header."""
    from cryptography.hazmat.primitives import serialization

    key = serialization.load_pem_private_key(Path(files.client_key_file).read_bytes(), None)
    path = directory / "legacy-key.pem"
    path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.BestAvailableEncryption(b"pw"),
        )
    )
    return str(path)


CLIENT = {"CERT_FILE": "cert", "KEY_FILE": "key"}
ENCRYPTED = {"CERT_FILE": "cert", "KEY_FILE": "encrypted"}


@pytest.mark.parametrize(
    "pairs, code, text",
    [
        (
            {"CA_FILE": "missing"},
            "ERR_UNUSABLE_FILE",
            "the file '{missing}' that CA_FILE names cannot be used: it does not exist",
        ),
        (
            {"CA_FILE": "dir"},
            "ERR_UNUSABLE_FILE",
            "the file '{dir}' that CA_FILE names cannot be used: it is a directory",
        ),
        (
            {"CA_FILE": "fifo"},
            "ERR_UNUSABLE_FILE",
            "the file '{fifo}' that CA_FILE names cannot be used: it is a FIFO",
        ),
        (
            {"CA_FILE": "junk"},
            "ERR_INVALID_TLS_SETTINGS",
            "CA_FILE '{junk}' holds no PEM certificate",
        ),
        (
            {**CLIENT, "CERT_FILE": "missing"},
            "ERR_UNUSABLE_FILE",
            "the file '{missing}' that CERT_FILE names",
        ),
        (
            {**CLIENT, "KEY_FILE": "missing"},
            "ERR_UNUSABLE_FILE",
            "the file '{missing}' that KEY_FILE names",
        ),
        (
            {**CLIENT, "CERT_FILE": "junk"},
            "ERR_INVALID_TLS_SETTINGS",
            "CERT_FILE '{junk}' holds no PEM certificate",
        ),
        (
            {**CLIENT, "KEY_FILE": "junk"},
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE '{junk}' holds no PEM private key",
        ),
        (
            {**CLIENT, "KEY_FILE": "other"},
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE '{other}' is not the key of CERT_FILE '{cert}'",
        ),
        # An encrypted key: never a terminal's prompt, and a wrong password says so.
        (
            ENCRYPTED,
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE '{encrypted}' is encrypted and no KEY_FILE_PASSWORD is given",
        ),
        (
            {**ENCRYPTED, "KEY_FILE_PASSWORD": "wrong-pw"},
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE_PASSWORD does not open KEY_FILE '{encrypted}'",
        ),
        # The TLS layer takes 1024 bytes of key password: one longer is named, not quoted.
        (
            {**ENCRYPTED, "KEY_FILE_PASSWORD": "wrong-pw" + "x" * 1016},
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE_PASSWORD does not open KEY_FILE '{encrypted}'",
        ),
        (
            {**ENCRYPTED, "KEY_FILE_PASSWORD": "wrong-pw" + "\u00e9" * 510},
            "ERR_INVALID_TLS_SETTINGS",
            "the TLS settings cannot be used: KEY_FILE_PASSWORD is 1028 bytes long (UTF-8), "
            "more than the 1024 bytes the TLS layer takes for the encrypted KEY_FILE",
        ),
        # A key or certificate file given alone is sent by no one, and checked all the same.
        ({"KEY_FILE": "missing"}, "ERR_UNUSABLE_FILE", "the file '{missing}' that KEY_FILE names"),
        ({"KEY_FILE": "fifo"}, "ERR_UNUSABLE_FILE", "that KEY_FILE names cannot be used: it is"),
        ({"KEY_FILE": "cert"}, "ERR_INVALID_TLS_SETTINGS", "KEY_FILE '{cert}' holds no PEM"),
        (
            {"KEY_FILE": "encrypted"},
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE '{encrypted}' is encrypted and no KEY_FILE_PASSWORD is given",
        ),
        (
            {"KEY_FILE": "legacy"},
            "ERR_INVALID_TLS_SETTINGS",
            "KEY_FILE '{legacy}' is encrypted and no KEY_FILE_PASSWORD is given",
        ),
        ({"CERT_FILE": "missing"}, "ERR_UNUSABLE_FILE", "the file '{missing}' that CERT_FILE"),
        ({"CERT_FILE": "junk"}, "ERR_INVALID_TLS_SETTINGS", "CERT_FILE '{junk}' holds no PEM"),
        # A name holding "=" that names no file: still "does not exist", cut at the "=".
        (
            {"CA_FILE": "missing OTHER=wrong-pw"},
            "ERR_UNUSABLE_FILE",
            "the file 'missing OTHER=...' that CA_FILE names cannot be used: it "
            "does not exist; the name is shown up to its first '='",
        ),
    ],
)
def test_local_tls_file_that_cannot_be_used(
    listener: socket.socket,
    tls_files: TlsFiles,
    tmp_path: Path,
    capfd: pytest.CaptureFixture[str],
    pairs: dict,
    code: str,
    text: str,
) -> None:
    paths = {
        "missing": str(tmp_path / "missing.pem"),
        "dir": str(tmp_path),
        "fifo": _fifo(tmp_path),
        "junk": _junk(tmp_path),
        "other": _other_key(tmp_path, tls_files),
        "cert": tls_files.client_cert_file,
        "key": tls_files.client_key_file,
        "encrypted": tls_files.client_key_encrypted_file,
        "legacy": _legacy_encrypted_key(tmp_path, tls_files),
    }
    pairs = {key: paths.get(value, value) for key, value in pairs.items()}
    started = time.monotonic()
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn_to(listener, PROTOCOL="onsocssl", **pairs), USER, PASSWORD)
    assert time.monotonic() - started < 2  # no wait on a FIFO or a prompt
    err = info.value
    assert err.code == code and text.format(**paths) in str(err)
    assert "wrong-pw" not in str(err) + repr(err.details) + repr(err.__cause__)
    assert "pass phrase" not in capfd.readouterr().err
    assert nothing_connected(listener)


@pytest.mark.parametrize(
    "pairs",
    [
        {"KEY_FILE": "key"},
        {"KEY_FILE": "encrypted", "KEY_FILE_PASSWORD": "pw"},  # cannot be opened without a cert
        {"CERT_FILE": "cert"},
    ],
)
def test_lone_client_file_that_can_be_used_connects(
    tls_server: SqliServer, tls_files: TlsFiles, pairs: dict
) -> None:
    paths = {
        "key": tls_files.client_key_file,
        "encrypted": tls_files.client_key_encrypted_file,
        "cert": tls_files.client_cert_file,
    }
    pairs = {key: paths.get(value, value) for key, value in pairs.items()}
    nivradb.connect(tls_server.dsn(**pairs), USER, PASSWORD).close()
    assert tls_server.connections[0].client_cert is None  # no certificate without its key


# The TLS layer's own environment variables naming a FIFO: refused before the TLS layer
# would open or read it and block. Each case: the variable, how it names the FIFO, the
# connection string's TLS settings.
@pytest.mark.parametrize(
    "variable, in_directory, pairs",
    [
        ("SSL_CERT_FILE", False, {"VERIFY_MODE": "0"}),
        ("SSL_CERT_FILE", False, {"VERIFY_MODE": "2"}),
        ("SSL_CERT_DIR", True, {"VERIFY_MODE": "2"}),
        ("SSLKEYLOGFILE", False, {"VERIFY_MODE": "0"}),
    ],
)
def test_tls_environment_file_that_is_a_fifo_is_refused(
    listener: socket.socket,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    variable: str,
    in_directory: bool,
    pairs: dict,
) -> None:
    fifo = tmp_path / ("0123abcd.0" if in_directory else "fifo")
    os.mkfifo(fifo)
    monkeypatch.setenv(variable, str(tmp_path if in_directory else fifo))
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn_to(listener, PROTOCOL="onsocssl", **pairs), USER, PASSWORD)
    assert info.value.code == "ERR_UNUSABLE_FILE"
    assert str(info.value) == (
        f"the file {str(fifo)!r} that the environment variable {variable} names cannot be "
        "used: it is a FIFO; only regular files are read"
    )
    assert nothing_connected(listener)


# The TLS layer's own environment variables naming something it cannot open: refused as the
# FIFO is, naming the variable, rather than failing later as a network error (the key log)
# or being passed over with no trust at all (the certificates).
@pytest.mark.parametrize(
    "variable, named, reason",
    [
        ("SSLKEYLOGFILE", "missing/keys.log", "its directory does not exist"),
        ("SSL_CERT_FILE", "missing.pem", "it does not exist"),
        ("SSL_CERT_DIR", "missing", "it does not exist"),
    ],
)
def test_tls_environment_file_that_cannot_be_opened_is_refused(
    listener: socket.socket,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    variable: str,
    named: str,
    reason: str,
) -> None:
    monkeypatch.setenv(variable, str(tmp_path / named))
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(dsn_to(listener, PROTOCOL="onsocssl", VERIFY_MODE=2), USER, PASSWORD)
    assert info.value.code == "ERR_UNUSABLE_FILE"
    assert str(info.value) == (
        f"the file {str(tmp_path / named)!r} that the environment variable {variable} names "
        f"cannot be used: {reason}"
    )
    assert nothing_connected(listener)


def test_tls_environment_files_not_read_are_left_alone(
    tls_server: SqliServer, tls_files: TlsFiles, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # With a CA file of its own the context reads neither SSL_CERT_FILE nor SSL_CERT_DIR.
    os.mkfifo(tmp_path / "0123abcd.0")
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "0123abcd.0"))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    nivradb.connect(tls_server.dsn(CA_FILE=tls_files.ca_file), USER, PASSWORD).close()


def test_long_password_of_a_key_that_needs_none_connects(
    tls_server: SqliServer, tls_files: TlsFiles
) -> None:
    # The TLS layer's limit holds only for a key that asks for its password.
    pairs = {
        "CERT_FILE": tls_files.client_cert_file,
        "KEY_FILE": tls_files.client_key_file,
        "KEY_FILE_PASSWORD": "x" * 2000,
    }
    nivradb.connect(tls_server.dsn(**pairs), USER, PASSWORD).close()
    assert ("DNS", "nivradb-client") in tls_server.connections[0].client_cert["subjectAltName"]


def test_encrypted_key_never_prompts_on_a_terminal(tls_server: SqliServer, tls_files: TlsFiles):
    # A process whose controlling terminal is a new pseudo-terminal, where the TLS layer's
    # own prompt would wait for a pass phrase: the connect fails at once instead.
    script = (
        "import os, sys\n"
        "tty = os.open(sys.argv[2], os.O_RDWR)  # the session's controlling terminal\n"
        "for n in (0, 1, 2):\n"
        "    os.dup2(tty, n)\n"
        "import nivradb\n"
        "try:\n"
        "    nivradb.connect(sys.argv[1], 'alice', 'pw')\n"
        "except nivradb.InterfaceError as e:\n"
        "    print('refused:', e.code)\n"
    )
    dsn = tls_server.dsn(
        CERT_FILE=tls_files.client_cert_file, KEY_FILE=tls_files.client_key_encrypted_file
    )
    master, slave = os.openpty()
    output = b""
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", script, dsn, os.ttyname(slave)],
            start_new_session=True,
            stdin=subprocess.DEVNULL,
        )
        # The test keeps the terminal's other end open, so that what the child wrote stays
        # readable after it ended.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                output += os.read(master, 1024)
            elif child.poll() is not None:
                break
        else:
            child.kill()
        child.wait(5)
    finally:
        os.close(slave)
        os.close(master)
    assert b"pass phrase" not in output
    assert b"refused: ERR_INVALID_TLS_SETTINGS" in output
    assert tls_server.connections == []


# -- a sqlhosts group member: the stricter of the two sources --------------------------------

# What the connection string asks: VERIFY_MODE, and whether it names the test CA.
DSN_TLS = {
    "none": (0, False),
    "chain": (1, True),
    "chain-no-ca": (1, False),
    "name": (2, True),
    "name-no-ca": (2, False),
}
# What the companion file says for the member: its verify mode, and whether it names the CA.
COMPANION = {
    "no-file": (0, False),
    "no-section": (0, False),
    "verify": (1, True),
    "noverify": (0, False),
}


def stricter_outcome(dsn: str, companion: str, server: str) -> str:
    """The outcome the merged settings call for: "connects", "no CA file" (the member's
    failure before anything is sent) or "check fails" (in the TLS handshake)."""
    dsn_mode, dsn_ca = DSN_TLS[dsn]
    file_mode, file_ca = COMPANION[companion]
    mode = max(dsn_mode, file_mode)
    if mode == 1 and not (dsn_ca or file_ca):
        return "no CA file"
    if mode == 2 and not (dsn_ca or file_ca):
        return "check fails"  # the system's trusted certificates lack the test CA
    checks_pass = {0: True, 1: server != "untrusted", 2: server == "good"}[mode]
    return "connects" if checks_pass else "check fails"


def write_group(
    sqlhosts: SqlhostsWriter, server: SqliServer, tls_files: TlsFiles, companion: str
) -> str:
    options = {
        "no-section": {
            "other": {"TLSVerifyCert": "verify", "TLSCACertificateFile": tls_files.ca_file}
        },
        "verify": {"m1": {"TLSVerifyCert": "verify", "TLSCACertificateFile": tls_files.ca_file}},
        "noverify": {"m1": {"TLSVerifyCert": "noverify"}},
    }.get(companion)
    return sqlhosts.write(
        sqlhosts.group("g1"), sqlhosts.entry("m1", server, "onsocssl", "g1"), ext=options
    )


@pytest.mark.parametrize("server_kind", ["good", "wrong", "untrusted"])
@pytest.mark.parametrize("companion", list(COMPANION))
@pytest.mark.parametrize("dsn_tls", list(DSN_TLS))
def test_group_member_gets_the_stricter_settings(
    start_server,
    sqlhosts: SqlhostsWriter,
    tls_files: TlsFiles,
    dsn_tls: str,
    companion: str,
    server_kind: str,
) -> None:
    server = start_server(tls=server_kind)
    path = write_group(sqlhosts, server, tls_files, companion)
    mode, names_ca = DSN_TLS[dsn_tls]
    pairs = {"SQLH_FILE": path, "NIVRASYSSERVER": "g1"}
    if dsn_tls != "none":
        pairs["VERIFY_MODE"] = str(mode)
    if names_ca:
        pairs["CA_FILE"] = tls_files.ca_file
    dsn = "nivraxe:" + "".join(f"{k}={v};" for k, v in pairs.items())
    expected = stricter_outcome(dsn_tls, companion, server_kind)
    if expected == "connects":
        nivradb.connect(dsn, USER, PASSWORD).close()
        assert server.logins[0].password == PASSWORD
        assert not set(server.logins[0].env) & {"VERIFY_MODE", "CA_FILE"}
        return
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect(dsn, USER, PASSWORD)
    if expected == "no CA file":
        # Only the connection string's VERIFY_MODE=1 lacks a CA file here: the member's
        # settings cannot be used, which ends the connect before any member is tried.
        assert info.value.code == "ERR_INVALID_TLS_SETTINGS"
        assert "VERIFY_MODE 1 asks to verify the certificate of server m1" in str(info.value)
        assert server.connections == []
    else:
        assert info.value.code == "ERR_CONNECT_GROUP"
        assert "(TLS handshake: " in info.value.details["error"]
    assert server.logins == []  # the password never reached the server


def test_group_member_files_from_either_source(
    start_server, sqlhosts: SqlhostsWriter, tls_files: TlsFiles, tmp_path: Path
) -> None:
    # The companion file names the CA, the connection string the client certificate: both
    # are used. The connection string's CA file (one that signed nothing here) gives way
    # to the companion file's.
    server = start_server(tls="good")
    other_ca = tmp_path / "other-ca.pem"
    tls_files.other_ca.cert_pem.write_to_path(str(other_ca))
    path = sqlhosts.write(
        sqlhosts.group("g1"),
        sqlhosts.entry("m1", server, "onsocssl", "g1"),
        ext={"m1": {"TLSVerifyCert": "verify", "TLSCACertificateFile": tls_files.ca_file}},
    )
    dsn = (
        f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;VERIFY_MODE=2;CA_FILE={other_ca};"
        f"CERT_FILE={tls_files.client_cert_file};"
        f"KEY_FILE={tls_files.client_key_encrypted_file};"
        f"KEY_FILE_PASSWORD={tls_files.client_key_password};"
    )
    nivradb.connect(dsn, USER, PASSWORD).close()
    cert = server.connections[0].client_cert
    assert ("DNS", "nivradb-client") in cert["subjectAltName"]
    assert not set(server.logins[0].env) & {"KEY_FILE_PASSWORD", "CERT_FILE"}


# Companion files whose check for member m1 would be lost without a word: the line at fault.
COMPANION_SLIPS = {
    "client-section-missing": ("[m1]\nclient = tls_clients\n[tls_client]\n{options}", 2),
    "options-in-server-section": ("[m1]\n{options}", 2),
    "section-in-other-case": ("[M1]\nclient = c\n[c]\n{options}", 1),
    "text-before-first-section": ("{options}[m1]\nclient = c\n", 1),
    # Misspellings: a TLS option the driver does not read, a misspelt `client`, blanks
    # inside the brackets.
    "tls-option-misspelt": ("[m1]\nclient = c\n[c]\nTLSVerifyCrt = verify\n", 4),
    "tls-option-misnamed": ("[m1]\nclient = c\n[c]\nTLSVerifyCertificate = verify\n", 4),
    "client-misspelt": ("[m1]\nclients = c\n[c]\n{options}", 2),
    "section-with-blanks": ("[ m1 ]\nclient = c\n[c]\n{options}", 1),
    # The options indented under another: the reader would join them to its value.
    "indented-options": ("[m1]\nclient = c\n[c]\ndescription = production\n{indented}", 5),
}


@pytest.mark.parametrize("slip", list(COMPANION_SLIPS))
def test_member_behind_a_broken_companion_file_never_gets_the_password(
    start_server, sqlhosts: SqlhostsWriter, tls_files: TlsFiles, tmp_path: Path, slip: str
) -> None:
    server = start_server(tls="untrusted")  # the companion file's CA signed nothing here
    plain = start_server()
    text, line = COMPANION_SLIPS[slip]
    options = f"TLSVerifyCert = verify\nTLSCACertificateFile = {tls_files.ca_file}\n"
    indented = "".join(f"    {option}\n" for option in options.splitlines())
    path = sqlhosts.write(
        sqlhosts.group("g1"),
        sqlhosts.entry("m1", server, "onsocssl", "g1"),
        sqlhosts.entry("p1", plain, group="g1"),
        ext=text.format(options=options, indented=indented),
    )
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;", USER, PASSWORD)
    assert info.value.code == "ERR_PARSE_SQLHOSTS_EXT"
    assert f"{path}.ext: line {line}" in str(info.value)
    # The slip ends the connect at m1's turn: the plain member after it is not tried.
    assert server.logins == [] and plain.connections == []


@pytest.mark.parametrize("asked", ["settings", "protocol"])
def test_plain_member_is_not_tried_when_tls_is_asked(
    start_server, sqlhosts: SqlhostsWriter, tls_files: TlsFiles, asked: str
) -> None:
    plain, secure = start_server(), start_server(tls="good")
    path = sqlhosts.write(
        sqlhosts.group("g1"),
        sqlhosts.entry("p1", plain, group="g1"),
        sqlhosts.entry("s1", secure, "onsocssl", "g1"),
        sqlhosts.group("g2"),
        sqlhosts.entry("p2", plain, group="g2"),
    )
    tls = {
        "settings": f"VERIFY_MODE=2;CA_FILE={tls_files.ca_file};",
        "protocol": "PROTOCOL=onsocssl;",  # TLS asked for without a setting of its own
    }[asked]
    nivradb.connect(f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;{tls}", USER, PASSWORD).close()
    assert secure.logins[0].net_type == "socssl"
    with pytest.raises(nivradb.OperationalError) as info:
        nivradb.connect(f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g2;{tls}", USER, PASSWORD)
    assert info.value.code == "ERR_CONNECT_GROUP"
    assert info.value.details["error"].startswith("p2: not tried: ")
    assert plain.connections == []  # the password never went in clear


def test_member_of_no_network_type_the_driver_knows_is_not_tried(
    start_server, sqlhosts: SqlhostsWriter
) -> None:
    # "ssl", "onsocsl" or a name that mentions TLS and ends in "tcp" may have meant TLS:
    # not taken for plain TCP, the member's failure.
    plain = start_server()
    path = sqlhosts.write(
        sqlhosts.entry("x1", plain, "ssl"),
        sqlhosts.entry("x2", plain, "onsocsl"),
        sqlhosts.entry("x3", plain, "ssltcp"),
        sqlhosts.entry("x4", plain, "tls-tcp"),
        sqlhosts.entry("x5", plain, "onsocssl-tcp"),
        sqlhosts.entry("p1", plain, "OLSOCTCP"),
    )
    nivradb.connect(f"nivraxe:SQLH_FILE={path};", USER, PASSWORD).close()
    assert len(plain.logins) == 1  # p1 alone
    path = sqlhosts.write(sqlhosts.entry("x1", plain, "ssl"))
    with pytest.raises(nivradb.OperationalError) as info:
        nivradb.connect(f"nivraxe:SQLH_FILE={path};", USER, PASSWORD)
    assert info.value.code == "ERR_CONNECT_GROUP"
    assert info.value.details["error"] == (
        "x1: not tried: its network type 'ssl' is neither TLS (onsocssl) nor plain TCP "
        "(onsoctcp, ontlitcp, olsoctcp, oltlitcp, drsoctcp or drtlitcp)"
    )
    assert len(plain.logins) == 1


# The members of a group in file order, each TLS member judged at its turn: "plain" and
# "good" answer; "no-ca" asks for verification and names no CA file (a slip of its
# companion settings, which ends the connect at its turn); "missing-ca" names a CA file that
# is not on this client and "locked-key" an encrypted key without its password (contexts
# that cannot be made here: the member's failure, and the next member is tried).
GROUP_SHAPES = [
    (["plain", "no-ca"], "plain"),
    (["plain", "missing-ca"], "plain"),
    (["good", "no-ca"], "good"),
    (["good", "missing-ca"], "good"),
    (["no-ca", "plain"], "ERR_PARSE_SQLHOSTS_EXT"),
    (["missing-ca", "plain"], "plain"),
    (["locked-key", "good"], "good"),
    (["missing-ca", "locked-key"], "ERR_CONNECT_GROUP"),
]


@pytest.mark.parametrize("kinds, outcome", GROUP_SHAPES, ids=["-".join(k) for k, _ in GROUP_SHAPES])
def test_group_members_are_judged_at_their_turn(
    start_server,
    sqlhosts: SqlhostsWriter,
    tls_files: TlsFiles,
    tmp_path: Path,
    kinds: list[str],
    outcome: str,
) -> None:
    missing = str(tmp_path / "missing.pem")
    companion = {
        "good": {"TLSVerifyCert": "verify", "TLSCACertificateFile": tls_files.ca_file},
        "no-ca": {"TLSVerifyCert": "verify"},
        "missing-ca": {"TLSVerifyCert": "verify", "TLSCACertificateFile": missing},
        "locked-key": {
            "TLSCACertificateFile": tls_files.ca_file,
            "TLSCertificateFile": tls_files.client_cert_file,
            "TLSCertificateKeyFile": tls_files.client_key_encrypted_file,
        },
    }
    servers = {kind: start_server(tls=None if kind == "plain" else "good") for kind in kinds}
    path = sqlhosts.write(
        sqlhosts.group("g1"),
        *[
            sqlhosts.entry(kind, servers[kind], "onsoctcp" if kind == "plain" else "onsocssl", "g1")
            for kind in kinds
        ],
        ext={kind: companion[kind] for kind in kinds if kind != "plain"},
    )
    dsn = f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;"
    if outcome in servers:
        nivradb.connect(dsn, USER, PASSWORD).close()
        logged_in = [kind for kind in kinds if servers[kind].logins]
        assert logged_in == [outcome]
        return
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect(dsn, USER, PASSWORD)
    assert info.value.code == outcome
    assert all(server.connections == [] for server in servers.values())
    if outcome == "ERR_PARSE_SQLHOSTS_EXT":
        assert "TLSCACertificateFile not found" in str(info.value)
        return
    assert info.value.details["error"].splitlines() == [
        f"missing-ca: the file {missing!r} that TLSCACertificateFile of {path}.ext names "
        "cannot be used: it does not exist",
        f"locked-key: the TLS settings cannot be used: TLSCertificateKeyFile of {path}.ext "
        f"{tls_files.client_key_encrypted_file!r} is encrypted and no KEY_FILE_PASSWORD is given",
    ]


@pytest.mark.parametrize(
    "companion, text",
    [
        (
            {"TLSCertificateFile": "cert", "TLSCertificateKeyFile": "encrypted"},
            "TLSCertificateKeyFile of {ext} '{encrypted}' is encrypted and no "
            "KEY_FILE_PASSWORD is given",
        ),
        (
            {
                "TLSCertificateFile": "cert",
                "TLSCertificateKeyFile": "encrypted",
                "TLSCertificateKeyFilePasswd": "wrong-pw",
            },
            "TLSCertificateKeyFilePasswd of {ext} does not open TLSCertificateKeyFile of {ext} "
            "'{encrypted}'",
        ),
    ],
)
def test_companion_settings_are_named_by_option_and_file(
    start_server, sqlhosts: SqlhostsWriter, tls_files: TlsFiles, companion: dict, text: str
) -> None:
    server = start_server(tls="good")
    paths = {"cert": tls_files.client_cert_file, "encrypted": tls_files.client_key_encrypted_file}
    options = {key: paths.get(value, value) for key, value in companion.items()}
    path = sqlhosts.write(
        sqlhosts.group("g1"), sqlhosts.entry("s1", server, "onsocssl", "g1"), ext={"s1": options}
    )
    with pytest.raises(nivradb.Error) as info:
        nivradb.connect(f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;", USER, PASSWORD)
    error = str(info.value)
    assert text.format(ext=f"{path}.ext", **paths) in error
    assert "wrong-pw" not in error and "KEY_FILE " not in error
    assert server.connections == []


# -- the sqlhosts file and its companion, at connect ------------------------------------------


def _unusable(path: Path, kind: str) -> None:
    if kind == "dev-zero":
        path.symlink_to("/dev/zero")
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()


@pytest.mark.parametrize(
    "which, kind, reason",
    [
        ("sqlhosts", "dev-zero", "it is a character device"),
        ("sqlhosts", "fifo", "it is a FIFO"),
        ("sqlhosts", "directory", "it is a directory"),
        ("sqlhosts", "missing", "it does not exist"),
        ("companion", "dev-zero", "it is a character device"),
        ("companion", "fifo", "it is a FIFO"),
        ("companion", "directory", "it is a directory"),
    ],
)
def test_unusable_sqlhosts_files_at_connect(
    sqli_server: SqliServer,
    sqlhosts: SqlhostsWriter,
    tmp_path: Path,
    which: str,
    kind: str,
    reason: str,
) -> None:
    if which == "sqlhosts":
        path = str(tmp_path / "sqlhosts")
        _unusable(Path(path), kind)
    else:
        path = sqlhosts.write(
            sqlhosts.group("g1"), sqlhosts.entry("m1", sqli_server, "onsocssl", "g1")
        )
        _unusable(Path(f"{path}.ext"), kind)
    started = time.monotonic()
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(
            f"nivraxe:SQLH_FILE={path};NIVRASYSSERVER=g1;CONNECT_TIMEOUT=5;", USER, PASSWORD
        )
    # At once, not after the time-out: the margin holds on a loaded machine under the
    # sanitizers.
    assert time.monotonic() - started < 2
    assert info.value.code == "ERR_UNUSABLE_FILE"
    assert str(info.value).endswith(
        reason + ("; only regular files are read" if kind != "missing" else "")
    )
    named = "the file" if which == "sqlhosts" else "the sqlhosts TLS companion file"
    assert str(info.value).startswith(f"{named} '{path}")
    assert sqli_server.connections == []
