"""The sqlhosts file and its TLS companion file, read without a connection."""

from __future__ import annotations

import os
import pickle
import re
import time
from pathlib import Path
from typing import Any

import pytest

from nivradb import _testing as t
from nivradb.exceptions import InterfaceError


def _parse(tmp_path: Path, text: str | bytes, locale: str | None = "utf-8") -> dict[Any, Any]:
    path = tmp_path / "sqlhosts"
    if isinstance(text, str):
        text = text.encode("utf-8")
    path.write_bytes(text)
    return t.parse_sqlhost_file(str(path), locale)


SQLHOSTS_CASES = [
    ("", {None: []}),
    ("\n   \n\t\n", {None: []}),
    (
        "g1 group\n"
        "  s1\tonsoctcp   h1 9088  g=g1\n"
        "s0 onsocssl h0 sqlexec\n"
        "s2 onsoctcp h2 9089 e=g1\r\n"
        "s3 onsoctcp h3 9090 G=g1\n"
        "s4 onsoctcp h4 9091 k=v=w\n",
        {
            None: [
                ["s0", "onsocssl", "h0", "sqlexec"],
                ["s3", "onsoctcp", "h3", "9090"],
                ["s4", "onsoctcp", "h4", "9091"],
            ],
            "g1": [["s1", "onsoctcp", "h1", "9088"], ["s2", "onsoctcp", "h2", "9089"]],
        },
    ),
    # "group" in any case, extra fields of a group line ignored, an empty group kept.
    ("G2 GROUP a b c d e\nG3 GrOuP\n", {None: [], "G2": [], "G3": []}),
    # A second declaration empties the group.
    ("g group\na t h 1 g=g\ng group\nb t h 2 g=g\n", {None: [], "g": [["b", "t", "h", "2"]]}),
    # No comment syntax: "#" is a field like any other.
    (
        "# t h 1\n# group\nx t h 2 g=#\n",
        {None: [["#", "t", "h", "1"]], "#": [["x", "t", "h", "2"]]},
    ),
    # An entry whose network type reads "group" is a group line.
    ("s Group h 1\n", {None: [], "s": []}),
    # A UTF-8 byte-order mark (added by some editors) is skipped; any line end is one.
    (
        "\ufeffg group\r\na t h 1 g=g\rb t h 2\r\n",
        {None: [["b", "t", "h", "2"]], "g": [["a", "t", "h", "1"]]},
    ),
]


@pytest.mark.parametrize("text, expected", SQLHOSTS_CASES)
def test_sqlhosts_file(tmp_path: Path, text: str, expected: dict[Any, Any]) -> None:
    assert _parse(tmp_path, text) == expected


@pytest.mark.parametrize(
    "text, line, reason",
    [
        ("lone\n", 3, "1 field(s)"),
        ("a b\n", 3, "2 field(s)"),
        ("a b c\n", 3, "3 field(s)"),
        ("a b c d e f\n", 3, "6 field(s)"),
        ("\n\na b c d nooption\n", 5, "the fifth field 'nooption' is no option"),
        ("#\n", 3, "1 field(s)"),
        ("a t h 1 g=g1\ng1 group\n", 3, "group 'g1' is not declared"),  # declared after
        ("a t h 1 g=\n", 3, "group '' is not declared"),
        # one option: everything after "=" names the group
        ("g1 group\na t h 1 g=g1,e=x\n", 4, "group 'g1,e=x' is not declared"),
        (b"s t h \xff\n", 3, "not text in the client locale (invalid start byte)"),
    ],
)
def test_malformed_sqlhosts_file(tmp_path: Path, text: str | bytes, line: int, reason: str) -> None:
    prefix = "g0 group\nok t h 1\n"
    data = prefix.encode() + text if isinstance(text, bytes) else prefix + text
    with pytest.raises(InterfaceError) as info:
        _parse(tmp_path, data)
    err = info.value
    assert err.code == "ERR_PARSE_SQLHOSTS"
    assert err.details["line"] == line and reason in err.details["reason"]
    assert f"sqlhosts' is not valid: line {line}: " in str(err)


def _fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


# Files that cannot be used as settings files: each refused at once, naming the file. A FIFO
# has no writer (opening it for reading would block) and /dev/zero never ends.
UNUSABLE_FILES = [
    pytest.param(lambda d: d / "missing", "it does not exist", id="missing"),
    pytest.param(lambda d: d, "it is a directory", id="directory"),
    pytest.param(lambda d: _fifo(d / "fifo"), "it is a FIFO", id="fifo"),
    pytest.param(lambda d: Path("/dev/zero"), "it is a character device", id="dev-zero"),
    pytest.param(
        lambda d: _sparse(d / "huge", t.SETTINGS_FILE_LIMIT + 1),
        f"more than the {t.SETTINGS_FILE_LIMIT} bytes",
        id="huge",
    ),
]


def _sparse(path: Path, size: int) -> Path:
    with open(path, "wb") as f:
        f.truncate(size)
    return path


@pytest.mark.parametrize("make, reason", UNUSABLE_FILES)
@pytest.mark.parametrize("companion", [False, True], ids=["sqlhosts", "companion"])
def test_settings_file_that_cannot_be_used(
    tmp_path: Path, make: Any, reason: str, companion: bool
) -> None:
    path = str(make(tmp_path))
    if companion and reason == "it does not exist":
        # A missing companion file asks for nothing.
        assert t.get_sqlhost_file_ext_info(path, "srv", "utf-8") == DEFAULTS
        return
    started = time.monotonic()
    with pytest.raises(InterfaceError) as info:
        if companion:
            t.get_sqlhost_file_ext_info(path, "srv", "utf-8")
        else:
            t.parse_sqlhost_file(path, "utf-8")
    assert time.monotonic() - started < 1
    err = info.value
    assert err.code == "ERR_UNUSABLE_FILE"
    key = "SQLH_FILE.ext" if companion else "SQLH_FILE"
    assert err.details == {"key": key, "file_name": path, "error": err.details["error"]}
    assert reason in err.details["error"]
    # The companion file is named as such: no setting names it itself.
    start = (
        f"the sqlhosts TLS companion file {path!r} (the SQLH_FILE path with '.ext') cannot be "
        "used: "
        if companion
        else f"the file {path!r} that SQLH_FILE names cannot be used: "
    )
    assert str(err).startswith(start)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_settings_file_that_may_not_be_read(tmp_path: Path) -> None:
    path = tmp_path / "sqlhosts"
    path.write_text("s t h 1\n")
    path.chmod(0)
    for read in (t.parse_sqlhost_file, lambda p, loc: t.get_sqlhost_file_ext_info(p, "s", loc)):
        with pytest.raises(InterfaceError, match="permission denied"):
            read(str(path), "utf-8")


def test_sqlhosts_file_in_a_locale_that_names_no_codec(tmp_path: Path) -> None:
    with pytest.raises(LookupError):
        _parse(tmp_path, "s t h 1\n", "no-such-codec")


def test_sqlhosts_file_is_decoded_with_the_client_locale(tmp_path: Path) -> None:
    text = "sérvér onsoctcp hôte 9088\n".encode("latin-1")
    assert _parse(tmp_path, text, "latin-1") == {None: [["sérvér", "onsoctcp", "hôte", "9088"]]}


# The companion file ---------------------------------------------------------------------

DEFAULTS = {
    "VERIFY_MODE": 0,
    "CA_FILE": None,
    "CERT_FILE": None,
    "KEY_FILE": None,
    "KEY_FILE_PASSWORD": None,
}

EXT_FILE = """\
[srv1]
client = c_verify
[srv2]
client = c_plain
[srv3]
client = c_verify
[srv4]
client = no_such_section
[srv5]
TLSVerifyCert = verify
TLSCACertificateFile = /ca.pem
[srv6]
[srv7]
client = c_upper
[srv8]
client = c_empty

[c_verify]
TLSVerifyCert = verify
TLSCACertificateFile = /etc/ca 100%.pem
TLSCertificateFile = /etc/client.pem
TLSCertificateKeyFile = /etc/client.key
TLSCertificateKeyFilePasswd = p%(x)s%%w

[c_plain]
tlscertificatefile = /etc/lower.pem
TLSCertificateKeyFilePasswd =

[c_upper]
tlsverifycert = VeRiFy
tlscacertificatefile = /ca2.pem

[c_empty]
TLSVerifyCert =
[c_ca_only]
TLSCACertificateFile = /ca3.pem
[srv9]
client = c_ca_only
[srv10]
client = c_empty_ca
[c_empty_ca]
TLSVerifyCert =
TLSCACertificateFile = /ca4.pem
[srv11]
client = c_noverify
[c_noverify]
TLSVerifyCert = NoVerify
TLSCACertificateFile = /ca5.pem
TLSCertificateFile = /etc/c.pem
[srv12]
client = C_Verify
[srv13]
client = srv13
TLSCACertificateFile = /ca6.pem
[srv14]
client =
"""

VERIFY = {
    "VERIFY_MODE": 1,
    "CA_FILE": "/etc/ca 100%.pem",
    "CERT_FILE": "/etc/client.pem",
    "KEY_FILE": "/etc/client.key",
    "KEY_FILE_PASSWORD": "p%(x)s%%w",  # taken as written, no interpolation
}


@pytest.mark.parametrize(
    "server, expected",
    [
        ("srv1", VERIFY),
        ("srv3", VERIFY),  # two servers naming one client section
        ("srv2", {**DEFAULTS, "CERT_FILE": "/etc/lower.pem", "KEY_FILE_PASSWORD": ""}),
        ("srv6", DEFAULTS),
        ("nobody", DEFAULTS),
        # a section that names itself as its client section holds its own options
        ("srv13", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca6.pem"}),
        ("srv7", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca2.pem"}),
        ("srv8", DEFAULTS),  # an empty TLSVerifyCert is no setting
        # a CA file without TLSVerifyCert means verification wanted
        ("srv9", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca3.pem"}),
        ("srv10", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca4.pem"}),
        ("srv11", {**DEFAULTS, "CERT_FILE": "/etc/c.pem"}),  # "noverify" reads no CA file
    ],
)
def test_companion_file(tmp_path: Path, server: str, expected: dict[str, Any]) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_text("\ufeff" + EXT_FILE.replace("\n", "\r\n"), encoding="utf-8")
    assert t.get_sqlhost_file_ext_info(str(path), server, "utf-8") == expected


# Sections written before EXT_FILE, each with a slip.
SLIPPED_SECTIONS = """\
[ srv15 ]
client = c_verify
[srv16]
clients = c_verify
[srv17]
client = c_misspelt
[c_misspelt]
TLSVerifyCrt = verify
comment = kept for the operators
[srv18]
client = c_misspelt2
[c_misspelt2]
TLSVerifyCertificate = verify
TLSCACertificateFile = /ca.pem
"""


# Slips that would leave a server's TLS options without effect: refused, naming the line.
@pytest.mark.parametrize(
    "server, line, words",
    [
        ("srv4", 8, "the option client of section [srv4] names a section the file does not have"),
        # An empty client names a client section that does not exist.
        ("srv14", 56, "the option client of section [srv14] is empty: it names no client"),
        # The byte-order mark is no part of the first heading: a server named with one has
        # a section only in other characters.
        ("\ufeffsrv1", 1, "the section [srv1] is not the server name"),
        ("srv5", 10, "the TLS option TLSVerifyCert stands in the server section [srv5]"),
        ("SRV1", 1, "the section [srv1] is not the server name SRV1"),
        ("srv12", 51, "(section names are read as written: [c_verify] is another)"),
        # A name that matches only once the blanks inside its brackets are set aside.
        ("srv15", 1, "the section [ srv15 ] is not the server name srv15"),
        # Options without `client` (misspelt) name no client section.
        ("srv16", 4, "the server section [srv16] gives options but no option client"),
        # A misspelt TLS option in the client section used: its check would be lost. Other
        # options stay ignored.
        (
            "srv17",
            8,
            "the option tlsverifycrt of section [c_misspelt] is no TLS option the driver reads "
            "(TLSVerifyCert, TLSCACertificateFile, TLSCertificateFile, TLSCertificateKeyFile, "
            "TLSCertificateKeyFilePasswd)",
        ),
        ("srv18", 13, "the option tlsverifycertificate of section [c_misspelt2]"),
    ],
)
def test_companion_file_options_that_would_be_lost(
    tmp_path: Path, server: str, line: int, words: str
) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_text(SLIPPED_SECTIONS + EXT_FILE, encoding="utf-8")
    if server not in SLIPPED_SECTIONS:
        line += SLIPPED_SECTIONS.count("\n")
    with pytest.raises(InterfaceError) as info:
        t.get_sqlhost_file_ext_info(str(path), server, "utf-8")
    assert info.value.code == "ERR_PARSE_SQLHOSTS_EXT"
    assert info.value.details["error"].startswith(f"{path}: line {line}: ")
    assert words in str(info.value)


def _ext_error(tmp_path: Path, client: str, data: bytes | None = None) -> InterfaceError:
    path = tmp_path / "sqlhosts.ext"
    path.write_bytes(data if data is not None else ("[srv]\nclient = c\n[c]\n" + client).encode())
    with pytest.raises(InterfaceError) as info:
        t.get_sqlhost_file_ext_info(str(path), "srv", "utf-8")
    assert info.value.code == "ERR_PARSE_SQLHOSTS_EXT"
    return info.value


@pytest.mark.parametrize(
    "client, error",
    [
        ("TLSVerifyCert = verify\n", "TLSCACertificateFile not found"),
        ("TLSVerifyCert = none\nTLSCACertificateFile = /ca\n", "unknown TLSVerifyCert value"),
        ("TLSVerifyCert = verify-host\n", "unknown TLSVerifyCert value"),
        ("TLSVerifyCert = verify\nTLSCACertificateFile =\n", "TLSCACertificateFile not found"),
    ],
)
def test_companion_file_verification_errors(tmp_path: Path, client: str, error: str) -> None:
    assert error in _ext_error(tmp_path, client).details["error"]


def test_misspelt_tls_option_of_the_default_section_is_refused(tmp_path: Path) -> None:
    # The default section gives its options to the client section too: a misspelt check
    # there would be lost as one in the client section would.
    data = b"[DEFAULT]\nTLSVerifyCrt = verify\n[srv]\nclient = c\n[c]\ncomment = x\n"
    error = _ext_error(tmp_path, "", data).details["error"]
    assert error.startswith(f"{tmp_path / 'sqlhosts.ext'}: line 2: the option tlsverifycrt of ")
    assert "section [DEFAULT] is no TLS option the driver reads" in error


@pytest.mark.parametrize(
    "data, line",
    [
        # The key's password on a line that is no option, or before any section heading.
        (b"[srv]\nclient = c\n[c]\nTLSCertificateKeyFilePasswd s3cret\n", 4),
        (b"TLSCertificateKeyFilePasswd = s3cret\n[srv]\n", 1),
        # Undecodable: a decoding error would carry the file's bytes.
        (b"[srv]\nclient = c\n[c]\nTLSCertificateKeyFilePasswd = s3cret\xff\n", 4),
        # A section or an option given twice.
        (b"[srv]\nclient = c\n[c]\nTLSCertificateKeyFilePasswd = s3cret\n[c]\n", 5),
        (
            b"[srv]\nclient = c\n[c]\nTLSCertificateKeyFilePasswd = s3cret\n"
            b"tlscertificatekeyfilepasswd = s3cret\n",
            5,
        ),
    ],
    ids=["no-option", "before-heading", "undecodable", "section-twice", "option-twice"],
)
def test_companion_file_errors_never_quote_the_file(tmp_path: Path, data: bytes, line: int) -> None:
    err = _ext_error(tmp_path, "", data)
    text = err.details["error"]
    assert text.startswith(f"{tmp_path / 'sqlhosts.ext'}: ")
    assert f"line {line} " in text or f"line {line}:" in text or f"line(s) {line}" in text
    for shown in (str(err), repr(err), repr(err.details), pickle.dumps(err)):
        assert "s3cret" not in str(shown)
    assert err.__cause__ is None and err.__context__ is None


# An indented line under any option of the server's section, its client section or the
# default section is joined to that option's value by the reader: refused, naming the line.
# Each case: the file, and the line of the indented option.
_SERVER = "[srv]\nclient = c\n"
_CLIENT = "[c]\nTLSVerifyCert = verify\nTLSCACertificateFile = /ca.pem\n"
_INDENTED = "    TLSCertificateKeyFilePasswd = s3cret\n"


@pytest.mark.parametrize(
    "data, line",
    [
        ("[srv]\nclient = c\n" + _INDENTED + _CLIENT, 3),
        ("[srv]\ndescription = production\n" + _INDENTED + "client = c\n" + _CLIENT, 3),
        ("[DEFAULT]\nowner = ops\n" + _INDENTED + _SERVER + _CLIENT, 3),
        *[
            (
                _SERVER + "[c]\n"
                + "".join(f"{name} = v\n" for name in before)
                + f"{option} = {value}\n"
                + "  \u3000TLSVerifyCert = verify\n\n  TLSCACertificateFile = /ca.pem\n",
                5 + len(before),
            )
            for before, option, value in [
                ((), "TLSVerifyCert", "noverify"),
                ((), "TLSCACertificateFile", "/ca.pem"),
                (("TLSVerifyCert",), "TLSCertificateFile", "/c.pem"),
                ((), "TLSCertificateKeyFile", "/k.pem"),
                ((), "TLSCertificateKeyFilePasswd", "s3cret"),
                ((), "description", "production"),
            ]
        ],
        # A blank line or a comment does not end the option above: the indented line after
        # it is still its continuation.
        (_SERVER + "[c]\ndescription = x\n\n# note\n" + _INDENTED, 7),
    ],
)
def test_companion_file_indented_lines_are_refused(tmp_path: Path, data: str, line: int) -> None:
    err = _ext_error(tmp_path, "", data.encode())
    assert err.details["error"].startswith(f"{tmp_path / 'sqlhosts.ext'}: line {line} is indented ")
    assert "s3cret" not in str(err) + repr(err.details)


def test_companion_file_indents_elsewhere_are_the_readers(tmp_path: Path) -> None:
    # Options indented alike after a heading are options, and another server's section may
    # hold continued values: neither touches the options of the server looked up.
    data = "[srv]\n  client = c\n[c]\n  TLSVerifyCert = verify\n  TLSCACertificateFile = /ca.pem\n"
    data += "[other]\nnote = two\n  lines\n"
    path = tmp_path / "sqlhosts.ext"
    path.write_text(data, encoding="utf-8")
    assert t.get_sqlhost_file_ext_info(str(path), "srv", "utf-8")["CA_FILE"] == "/ca.pem"


@pytest.mark.parametrize(
    "data",
    [
        # A blank for the "=", the password holding ":": the name would hold the password.
        _SERVER + "[c]\nTLSCertificateKeyFilePasswd s3cret:blue\n",
        _SERVER + "[c]\nTLSCertificateKeyFilePasswd s3cret=blue\n",
        "[DEFAULT]\nTLSCertificateKeyFilePasswd s3cret: x\n" + _SERVER + "[c]\n",
        # The password joined to the client's value by an indent: no section of that name.
        "[srv]\nclient = c\n  TLSCertificateKeyFilePasswd = s3cret\n[c]\n",
        # A client value that is no section is not shown either.
        "[srv]\nclient = c s3cret\n[c]\n",
        # A misspelt option whose line holds a blank before its ":".
        _SERVER + "[c]\nTLSCertificateKeyFilePaswd s3cret:blue\n",
    ],
    ids=["blank-colon", "blank-equals", "default-section", "indented", "client-value", "misspelt"],
)
def test_companion_file_password_shapes_are_never_shown(tmp_path: Path, data: str) -> None:
    err = _ext_error(tmp_path, "", data.encode())
    assert re.match(rf"{re.escape(str(tmp_path / 'sqlhosts.ext'))}: line \d", err.details["error"])
    for shown in (str(err), repr(err), repr(err.details)):
        assert "s3cret" not in shown and "blue" not in shown


# Option names are read letter case aside, as the INI reader reads them.
@pytest.mark.parametrize("verify", ["tlsverifycert", "TLSVERIFYCERT", "TlsVerifyCert"])
def test_companion_file_option_names_in_any_letter_case_are_read(
    tmp_path: Path, verify: str
) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_text(f"[srv]\nCLIENT = c\n[c]\n{verify} = verify\ntlscacertificatefile = /ca\n")
    got = t.get_sqlhost_file_ext_info(str(path), "srv", "utf-8")
    assert (got["VERIFY_MODE"], got["CA_FILE"]) == (1, "/ca")


# A known option name written another way (the skeleton rule): refused naming the line, the
# name as written and as it is spelt, whichever section it stands in.
@pytest.mark.parametrize(
    "client, words",
    [
        ("\ufeffTLSVerifyCert = verify\n", "'\\ufeffTLSVerifyCert' of section [c] is TLSVerify"),
        ("TLS\u200bCACertificateFile = /ca.pem\n", "is TLSCACertificateFile written another"),
        ("\uff34\uff2c\uff33VerifyCert = verify\n", "is TLSVerifyCert written another way"),
        ("\U0001d413\U0001d40b\U0001d412CACertificateFile = /ca\n", "is TLSCACertificateFile"),
        ("TLSVerify\u00adCert = noverify\n", "is TLSVerifyCert written another way"),
        ("TLSVER\u0130FYCERT = verify\n", "is TLSVerifyCert written another way"),
        ("TLS_Verify_Cert = verify\n", "'TLS_Verify_Cert' of section [c] is TLSVerifyCert"),
        ("TLS Verify Cert = verify\n", "'TLS Verify Cert' of section [c] is TLSVerifyCert"),
        ("TLSCertificateKeyFilePa\u00dfwd = s3cret\n", "is TLSCertificateKeyFilePasswd"),
    ],
)
def test_companion_file_option_names_written_another_way_are_refused(
    tmp_path: Path, client: str, words: str
) -> None:
    error = _ext_error(tmp_path, client).details["error"]
    assert error.startswith(f"{tmp_path / 'sqlhosts.ext'}: line 4: the option name ")
    assert words in error and "s3cret" not in error


def test_companion_file_client_written_another_way_is_refused(tmp_path: Path) -> None:
    data = "[srv]\n\uff43lient = c\n[c]\nTLSVerifyCert = verify\n".encode()
    assert "line 2: the option name '\uff43lient' of section [srv] is client written" in (
        _ext_error(tmp_path, "", data).details["error"]
    )


@pytest.mark.parametrize(
    "client, words",
    [
        ("\u200bTLSVerifyCrt = verify\n", "the option tlsverifycrt of section [c]"),
        ("\uff34\uff2c\uff33Verify = verify\n", "the option tlsverify of section [c]"),
    ],
)
def test_companion_file_option_names_in_other_forms_are_refused(
    tmp_path: Path, client: str, words: str
) -> None:
    assert words in _ext_error(tmp_path, client).details["error"]


# Still read: line ends LF, CRLF and CR, comments and blank lines, option names in any case,
# DEFAULT's TLS options and client used by members whose sections lead to a client section,
# several members naming one client section, and a member without a section in a file that
# asks nothing of it.
ACCEPTED = """\
# TLS settings of the group
; kept by the operators

[DEFAULT]
tlsverifycert = verify
owner = ops

[m1]
client = shared
[m2]
CLIENT = shared
[m3]

[shared]
TLSCACertificateFile = /ca.pem
[own]
TLSCertificateFile = /c.pem
"""


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR"])
def test_companion_file_forms_still_read(tmp_path: Path, line_end: str) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_bytes(ACCEPTED.replace("\n", line_end).encode())
    verify = {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca.pem"}
    for server in ("m1", "m2"):
        assert t.get_sqlhost_file_ext_info(str(path), server, "utf-8") == verify
    # Without DEFAULT's options, an empty member section and no section at all ask nothing.
    path.write_bytes(ACCEPTED.replace("tlsverifycert", "note").replace("\n", line_end).encode())
    for server in ("m3", "m4"):
        assert t.get_sqlhost_file_ext_info(str(path), server, "utf-8") == DEFAULTS


# Lines another reader would end elsewhere, and sections that would be passed over: refused
# naming the line. Each case: the file, the server looked up, the line, words of the error.
@pytest.mark.parametrize(
    "data, server, line, words",
    [
        *[
            (f"[srv]\nclient = c{sep}[c]\nTLSVerifyCert = verify\n", "srv", 2, f"U+{ord(sep):04X}")
            for sep in "\v\f\x1c\x1d\x1e\x85\u2028\u2029\x00\x1b\x7f"
        ],
        ("[srv] # TLS\nclient = c\n[c]\n", "srv", 1, "text follows the ']' of its section heading"),
        ("[srv]\n[]\n", "srv", 2, "begins with '[' and is no section heading"),
        ("[srv]\n[c\n", "srv", 2, "begins with '[' and is no section heading"),
        # DEFAULT in other letters, wherever it stands and whoever is looked up.
        ("[srv]\n[default]\nTLSVerifyCert = verify\n", "other", 2, "[default] is DEFAULT"),
        ("[ DEFAULT ]\n", "srv", 1, "[ DEFAULT ] is DEFAULT written another way"),
        # DEFAULT's TLS options reach no member without a section naming a client section:
        # its own line is named, whatever the member's section holds.
        (
            "[DEFAULT]\nowner = ops\nTLSVerifyCert = verify\n[srv]\n",
            "srv",
            3,
            "the option TLSVerifyCert of section [DEFAULT] cannot take effect for server srv: "
            "its section [srv] names no client section",
        ),
        (
            "[DEFAULT]\nTLSCertificateFile = /c.pem\n[srv]\nnote = x\nTLSVerifyCert = verify\n",
            "srv",
            2,
            "the option TLSCertificateFile of section [DEFAULT] cannot take effect",
        ),
        (
            "[DEFAULT]\nclient = c\n[c]\nTLSVerifyCert = verify\n",
            "srv",
            2,
            "the option client of section [DEFAULT] cannot take effect for server srv: the file "
            "has no section [srv]",
        ),
        ("[DEFAULT]\nclient =\n[srv]\n", "srv", 2, "option client of section [DEFAULT] is empty"),
        # The unknown TLSVerifyCert value names its line, in DEFAULT too.
        (
            "[DEFAULT]\nTLSVerifyCert = maybe\n[srv]\nclient = c\n[c]\n",
            "srv",
            2,
            "unknown TLSVerifyCert value in section [DEFAULT]",
        ),
        ("[srv]\nclient = c\n[c]\nTLSVerifyCert = yes\n", "srv", 4, "unknown TLSVerifyCert value"),
    ],
)
def test_companion_file_slips_name_their_line(
    tmp_path: Path, data: str, server: str, line: int, words: str
) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_bytes(data.encode())
    with pytest.raises(InterfaceError) as info:
        t.get_sqlhost_file_ext_info(str(path), server, "utf-8")
    assert info.value.code == "ERR_PARSE_SQLHOSTS_EXT"
    assert info.value.details["error"].startswith(f"{path}: line {line}")
    assert words in info.value.details["error"]


def test_verify_without_ca_file_names_the_line_that_asks(tmp_path: Path) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_text("[DEFAULT]\nTLSVerifyCert = verify\n[srv]\nclient = c\n[c]\n")
    with pytest.raises(InterfaceError) as info:
        t.get_sqlhost_file_ext_info(str(path), "srv", "utf-8")
    assert "TLSCACertificateFile not found: " in str(info.value)
    assert f"{path} asks to verify the certificate of server srv (TLSVerifyCert on line 2)" in (
        str(info.value)
    )
