"""The sqlhosts file and its TLS companion file, read without a connection."""

from __future__ import annotations

import pickle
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
]


@pytest.mark.parametrize("text, expected", SQLHOSTS_CASES)
def test_sqlhosts_file(tmp_path: Path, text: str, expected: dict[Any, Any]) -> None:
    assert _parse(tmp_path, text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "lone\n",
        "a b\n",
        "a b c\n",
        "a b c d e f\n",
        "a b c d nooption\n",
        "#\n",
        "a t h 1 g=g1\ng1 group\n",  # group declared after its member
        "a t h 1 g=\n",
        "g1 group\na t h 1 g=g1,e=x\n",  # one option: everything after "=" names the group
    ],
)
def test_malformed_sqlhosts_file(tmp_path: Path, text: str) -> None:
    with pytest.raises(InterfaceError) as info:
        _parse(tmp_path, "g0 group\nok t h 1\n" + text)
    assert (info.value.code, info.value.details) == ("ERR_PARSE_SQLHOSTS", {})


def test_sqlhosts_file_errors_of_the_file(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        t.parse_sqlhost_file(str(tmp_path / "missing"), "utf-8")
    with pytest.raises(IsADirectoryError):
        t.parse_sqlhost_file(str(tmp_path), "utf-8")
    with pytest.raises(UnicodeDecodeError):
        _parse(tmp_path, b"s t h \xff\n", "utf-8")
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
        ("srv4", DEFAULTS),
        ("srv5", DEFAULTS),  # options in the server section are not read
        ("srv6", DEFAULTS),
        ("SRV1", DEFAULTS),  # section names match exactly
        ("nobody", DEFAULTS),
        ("srv7", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca2.pem"}),
        ("srv8", DEFAULTS),  # an empty TLSVerifyCert is no setting
        # a CA file without TLSVerifyCert means verification wanted
        ("srv9", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca3.pem"}),
        ("srv10", {**DEFAULTS, "VERIFY_MODE": 1, "CA_FILE": "/ca4.pem"}),
    ],
)
def test_companion_file(tmp_path: Path, server: str, expected: dict[str, Any]) -> None:
    path = tmp_path / "sqlhosts.ext"
    path.write_text(EXT_FILE)
    assert t.get_sqlhost_file_ext_info(str(path), server, "utf-8") == expected


def test_missing_companion_file_gives_the_defaults(tmp_path: Path) -> None:
    for path in (tmp_path / "none.ext", tmp_path):
        assert t.get_sqlhost_file_ext_info(str(path), "srv", "utf-8") == DEFAULTS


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
    ],
)
def test_companion_file_verification_errors(tmp_path: Path, client: str, error: str) -> None:
    assert error in _ext_error(tmp_path, client).details["error"]


@pytest.mark.parametrize(
    "data",
    [
        # The key's password on a line that is no option, or before any section heading.
        b"[srv]\nclient = c\n[c]\nTLSCertificateKeyFilePasswd s3cret\n",
        b"TLSCertificateKeyFilePasswd = s3cret\n[srv]\n",
        # Undecodable: a decoding error would carry the file's bytes.
        b"[srv]\nclient = c\n[c]\nTLSCertificateKeyFilePasswd = s3cret\xff\n",
    ],
)
def test_companion_file_errors_never_quote_the_file(tmp_path: Path, data: bytes) -> None:
    err = _ext_error(tmp_path, "", data)
    for shown in (str(err), repr(err), repr(err.details), pickle.dumps(err)):
        assert "s3cret" not in str(shown)
    assert err.__cause__ is None and err.__context__ is None
