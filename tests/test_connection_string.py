"""The connection string: the scanner against the two patterns it stands for, the keys the
connection consumes, the conversions and their errors, and what survives a failure."""

from __future__ import annotations

import random
import re
import struct
import time
import types
from typing import Any

import pytest

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import InterfaceError

# The patterns that define which strings are accepted and which pairs they yield. The
# validation pattern backtracks exponentially on long invalid strings; the scanner must
# agree with both while staying linear.
VALID = "^nivraxe:(([\\w]+)=(.*?);)+$"
PAIR = "([\\w]+)=(.*?);"

PATTERN_CASES = [
    "nivraxe:HOST=h;SERVICE=9088;",
    "nivraxe:HOST=h;SERVICE=9088",  # last piece without its ";"
    "nivraxe: HOST=h;",  # blank after the scheme
    "NIVRAXE:HOST=h;",  # scheme word in upper case
    "nivraxe:HOST=h\n;",  # line break inside a value
    "nivraxe:HOST=h;\n",  # one line break after the last ";"
    "nivraxe:HOST=h;\n\n",
    "nivraxe:HOST=h;\nX=1;",
    "nivraxe:HOST=h SERVICE=1;",  # missing ";" swallows the next piece
    "nivraxe:A=b=c;",  # "=" inside a value
    "nivraxe:A=1;stray;B=2;",  # stray word between pieces
    "nivraxe:A=1; B=2;",
    "nivraxe:A=1;;B=2;",
    "nivraxe:A=1;B\n=2;C=3;",
    "nivraxe:A-B=1;C=2;",  # "-" is no word character
    "nivraxe:A=x\r;",
    "nivraxe:é_1=ü;٣=²;",  # word characters of other scripts
    "nivraxe:a²=1;",
    "nivraxe:=1;",
    "nivraxe:A=;",
    "nivraxe:A=",
    "nivraxe:A",
    "nivraxe:;",
    "nivraxe:",
    "nivraxe",
    "",
    "xnivraxe:A=1;",
    "nivraxe:A=1;" * 5,
]


def _agrees(text: str) -> None:
    assert t.dsn_pairs(text[8:]) == re.findall(PAIR, text[8:]), repr(text)


@pytest.mark.parametrize("text", PATTERN_CASES)
def test_scanner_agrees_with_the_patterns(text: str) -> None:
    _agrees(text)


def test_scanner_agrees_with_the_patterns_on_random_strings() -> None:
    rng = random.Random(8107)
    alphabet = ["a", "B", "_", "1", "é", "=", ";", "\n", " ", "-"]
    for _ in range(4000):
        body = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 13)))
        _agrees(("nivraxe:" if rng.random() < 0.8 else "") + body)


def test_every_string_the_pattern_rejects_is_refused_with_its_reason() -> None:
    # The refusal says what is wrong: no malformed string gets past the slip finder.
    rng = random.Random(8108)
    alphabet = ["a", "B", "_", "1", "é", "=", ";", "\n", " ", "\t", "-"]
    for _ in range(4000):
        text = "nivraxe:" + "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 13)))
        if re.findall(VALID, text):
            continue
        with pytest.raises(InterfaceError) as info:
            t.check_dsn(text, t.DsnFields())
        assert info.value.code == "ERR_INVALID_DSN", repr(text)
        assert "is not of the form" not in str(info.value), repr(text)


def test_long_invalid_string_is_refused_at_once() -> None:
    # 49 pieces and a last one without ";": the pattern would try every way of merging
    # the pieces before giving up.
    text = "nivraxe:" + "a=b;" * 48 + "a=b"
    assert len(text) == 203
    start = time.perf_counter()
    with pytest.raises(InterfaceError):
        t.check_dsn(text, t.DsnFields())
    # A search that tried every merge would not end; a linear scan takes microseconds.
    assert time.perf_counter() - start < 5


def _fields(f: Any) -> dict[str, Any]:
    names = ("use_put", "use_newbatch", "tuple_size", "connect_timeout", "read_timeout")
    return {name: getattr(f, name) for name in (*names, "keepalive")}


DEFAULT_FIELDS = _fields(t.DsnFields())


class _TraceStub:
    """The process trace as the connect uses it: its switches, and the files set."""

    def __init__(self) -> None:
        self.files: list[str] = []
        self.disabled = True
        self.logger = types.SimpleNamespace(disabled=True)

    def set_file(self, filename: str) -> None:
        self.disabled = self.logger.disabled = False
        self.files.append(filename)


@pytest.fixture
def trace(monkeypatch: pytest.MonkeyPatch) -> _TraceStub:
    stub = _TraceStub()
    monkeypatch.setattr(driver, "sqli_trace", stub)
    return stub


def test_host_and_service_only() -> None:
    f = t.DsnFields()
    assert t.check_dsn("nivraxe:HOST=db.local;SERVICE=9088;", f) == (
        None,
        "db.local",
        9088,
        None,
        None,
        None,
        {},
    )
    assert _fields(f) == DEFAULT_FIELDS


def test_every_key_in_its_place(trace: _TraceStub) -> None:
    f = t.DsnFields()
    dsn = (
        "nivraxe:HOST=h;SERVICE=65535;NIVRASYSSERVER=srv;DATABASE=stores;PROTOCOL=onsoctcp;"
        "WQX_FACTORY=x;TRACE_FILE=/tmp/t.log;USE_PUT=1;USE_NEWBATCH=0;TUPLE_SIZE=4294967295;"
        "CONNECT_TIMEOUT=0.1;READ_TIMEOUT= 2.5e1 ;KEEPALIVE=1;SQLMODE=ansi;"
        "VERIFY_MODE=2;KEY_FILE_PASSWORD=p%w;CLIENT_LOCALE=en_US.utf8;QZX_UPDDESC=0;"
    )
    assert t.check_dsn(dsn, f) == (
        None,
        "h",
        65535,
        "srv",
        "stores",
        "onsoctcp",
        {
            "SQLMODE": "ansi",
            "VERIFY_MODE": "2",
            "KEY_FILE_PASSWORD": "p%w",
            "CLIENT_LOCALE": "en_US.utf8",
            "QZX_UPDDESC": "0",
        },
    )
    assert trace.files == ["/tmp/t.log"]
    assert _fields(f) == {
        "use_put": True,
        "use_newbatch": False,
        "tuple_size": 4294967295,
        # Stored as the nearest 32-bit float, not the exact decimal.
        "connect_timeout": struct.unpack("f", struct.pack("f", 0.1))[0],
        "read_timeout": 25.0,
        "keepalive": True,
    }


def test_tls_keys_are_taken_out_for_a_plain_login() -> None:
    dsn = (
        "nivraxe:HOST=h;SERVICE=1;PROTOCOL=onsoctcp;VERIFY_MODE=1;CA_FILE=ca;CERT_FILE=c;"
        "KEY_FILE=k;KEY_FILE_PASSWORD=s3cret;X=1;"
    )
    env = t.check_dsn(dsn, t.DsnFields())[6]
    assert t.remove_tls_settings(env) == {"X": "1"}


def test_sqlhosts_file_leaves_host_and_service_to_the_server() -> None:
    result = t.check_dsn("nivraxe:SQLH_FILE=/etc/sqlhosts;HOST=h;SERVICE=x;", t.DsnFields())
    assert result == ("/etc/sqlhosts", None, 0, None, None, None, {"HOST": "h", "SERVICE": "x"})
    assert t.check_dsn("nivraxe:SQLH_FILE=;", t.DsnFields())[:3] == ("", None, 0)


@pytest.mark.parametrize(
    "dsn, expected",
    [
        ("nivraxe:HOST=a;SERVICE=1;HOST=b;", ("b", 1, {})),  # later value wins
        ("nivraxe:HOST=a=b;SERVICE= 7 ;", ("a=b", 7, {})),
        ("nivraxe:HOST=a; X=1;SERVICE=2;\n", ("a", 2, {"X": "1"})),  # blank after ";"
        ("nivraxe:HOST=a;;SERVICE=0;", ("a", 0, {})),
        ("nivraxe:HOST=10.0.0.7;SERVICE=1;", ("10.0.0.7", 1, {})),
        ("nivraxe:HOST=db:9088;SERVICE=1;", ("db:9088", 1, {})),  # no IPv6 address
    ],
)
def test_pairs_and_target(dsn: str, expected: tuple[Any, ...]) -> None:
    _, host, port, _, _, _, env = t.check_dsn(dsn, t.DsnFields())
    assert (host, port, env) == expected


@pytest.mark.parametrize("key", ["USE_PUT", "USE_NEWBATCH", "KEEPALIVE"])
@pytest.mark.parametrize("value, on", [("1", True), ("0", False)])
def test_flags_take_one_and_zero(key: str, value: str, on: bool) -> None:
    f = t.DsnFields()
    setattr(f, key.lower(), not on)
    t.check_dsn(f"nivraxe:HOST=h;SERVICE=1;{key}={value};", f)
    assert getattr(f, key.lower()) is on


def test_longest_time_outs_are_taken() -> None:
    f = t.DsnFields()
    t.check_dsn("nivraxe:HOST=h;SERVICE=1;CONNECT_TIMEOUT=2147483;READ_TIMEOUT=0;", f)
    assert (f.connect_timeout, f.read_timeout) == (2147483.0, 0.0)


# A string that is not KEY=value pieces: the error says what is wrong, and where.
SLIPS = [
    ("HOST=h;SERVICE=1;", "it does not start with the prefix 'nivraxe:'"),
    ("NIVRAXE:HOST=h;SERVICE=1;", "the prefix must be written 'nivraxe:', in lower case"),
    ("nivraxe:HOST=h;SERVICE=1", "its last piece is not closed by a ';' (is a ';' missing?)"),
    ("nivraxe:", "it holds no KEY=value; piece"),
    ("nivraxe:HOST = h;SERVICE=1;", "a blank before the '=' of the key at position 8"),
    ("nivraxe:HOST=h;SERVICE =1;", "a blank before the '=' of the key at position 15"),
    ("nivraxe: HOST=h;SERVICE=1;", "a blank at position 8: the first key must follow"),
    ("nivraxe:;HOST=h;SERVICE=1;", "a ';' at position 8: the first key must follow"),
    ("nivraxe:HOST=h\n;SERVICE=1;", "a line break at position 14"),
    # pieces the pair scanner would skip, losing the setting they were meant to be
    ("nivraxe:HOST=h;SERVICE=1;KEEPALIVE;", "the piece at position 25 has no '='"),
    ("nivraxe:HOST=h;SERVICE=1;DATABASE stores;", "the piece at position 25 has no '='"),
    ("nivraxe:HOST=h;SERVICE=1;A-B=1;", "the key at position 25 holds a character other"),
    ("nivraxe:HOST=h;SERVICE=1;=1;", "the piece at position 25 has no key before its '='"),
    ("nivraxe:HOST=h;SERVICE=1; -x;", "the piece at position 26 does not start with a key"),
    # a ";" inside a value cuts it: the rest is a piece of its own, never shown
    ("nivraxe:HOST=h;KEY_FILE_PASSWORD=ab;s3cret;SERVICE=1;", "the piece at position 36"),
]


@pytest.mark.parametrize("dsn, reason", SLIPS)
def test_malformed_string_says_what_is_wrong(dsn: str, reason: str) -> None:
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == "ERR_INVALID_DSN"
    assert str(info.value).startswith("the connection string is not valid: ")
    assert reason in str(info.value)
    assert "s3cret" not in str(info.value)


def test_strings_taken_lose_no_text() -> None:
    # A string is taken exactly when the patterns accept it and its pairs cover all of it
    # but blanks, empty pieces and one final line break.
    rng = random.Random(4117)
    alphabet = ["a", "B", "_", "1", "=", ";", " ", "-", "\n"]
    for _ in range(3000):
        body = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        text = "nivraxe:HOST=h;SERVICE=1;" + body
        left = re.sub(PAIR, "", text[8:])
        expected = bool(re.findall(VALID, text)) and not left.rstrip("\n").strip(" ;")
        try:
            t.check_dsn(text, t.DsnFields())
            taken = True
        except InterfaceError as error:
            assert error.code == "ERR_INVALID_DSN", repr(text)
            taken = False
        assert taken == expected, repr(text)


ERROR_CASES = [
    # dsn after "nivraxe:HOST=h;" unless it starts with "!"; code; details (or None)
    ("!nivraxe:SERVICE=1;", "ERR_MISS_DSN_ARG", {"arg": "HOST"}),
    ("!nivraxe:host=h;SERVICE=1;", "ERR_DSN_KEY_CASE", {"given": "host", "key": "HOST"}),
    ("", "ERR_MISS_DSN_ARG", {"arg": "SERVICE"}),
]
# A value that the connection cannot use: the key and the value are named, with the reason.
BAD_VALUES = [
    # key, value, words of the reason
    ("SERVICE", "sqlexec", "not an integer from 0 to 65535"),
    ("SERVICE", "", "not an integer"),
    ("SERVICE", "70000", "not an integer"),
    ("SERVICE", "-1", "not an integer"),
    ("SERVICE", "99999999999999999999", "not an integer"),
    # numbers are ASCII digits: int() would take these
    ("SERVICE", "39_129", "not an integer"),
    ("SERVICE", "\u0669\u0660\u0668\u0668", "not an integer"),  # Arabic-Indic 9088
    ("SERVICE", "\uff19\uff10\uff18\uff18", "not an integer"),  # full-width 9088
    ("SERVICE", "9088\u3000", "not an integer"),  # a blank of another script
    ("TUPLE_SIZE", "", "not an integer"),
    ("TUPLE_SIZE", "-1", "not an integer"),
    ("TUPLE_SIZE", "4294967296", "not an integer"),
    ("TUPLE_SIZE", "1.5", "not an integer"),
    ("CONNECT_TIMEOUT", "soon", "not a number of seconds"),
    ("CONNECT_TIMEOUT", "-1", "not a number of seconds"),
    ("CONNECT_TIMEOUT", "nan", "not a number of seconds"),
    ("CONNECT_TIMEOUT", "1_0", "not a number of seconds"),
    ("CONNECT_TIMEOUT", "\u0661", "not a number of seconds"),
    ("CONNECT_TIMEOUT", "1e", "not a number of seconds"),
    ("CONNECT_TIMEOUT", ".", "not a number of seconds"),
    # a positive time-out the field rounds to 0 would mean no time-out at all
    ("CONNECT_TIMEOUT", "1e-50", "too short to wait for (it rounds to 0"),
    ("READ_TIMEOUT", "0.1e-46", "too short to wait for (it rounds to 0"),
    ("READ_TIMEOUT", "", "not a number of seconds"),
    ("READ_TIMEOUT", "inf", "not a number of seconds"),
    ("READ_TIMEOUT", "1e39", "not a number of seconds"),  # beyond the single-precision field
    ("READ_TIMEOUT", "1e10", "not a number of seconds"),  # longer than the platform's waits
    ("CONNECT_TIMEOUT", "1e10", "not a number of seconds"),
    ("CONNECT_TIMEOUT", "2147484", "not a number of seconds"),
    # an empty HOST would reach the local machine; an IPv6 one no IPv4 socket can reach
    ("HOST", "", "empty"),
    ("HOST", "::1", "IPv6"),
    ("HOST", "[fe80::1%eth0]", "IPv6"),
    # on/off settings take 0 and 1 only: anything else would silently mean off
    ("USE_PUT", "true", "not 0 (off) or 1 (on)"),
    ("USE_NEWBATCH", "", "not 0 (off) or 1 (on)"),
    ("KEEPALIVE", "yes", "not 0 (off) or 1 (on)"),
    ("KEEPALIVE", " 1", "not 0 (off) or 1 (on)"),
    ("USE_PUT", "01", "not 0 (off) or 1 (on)"),
    # no file name holds a NUL
    ("TRACE_FILE", "/tmp/tr\0ace", "NUL"),
    ("SQLH_FILE", "/etc/sql\0hosts", "NUL"),
]


@pytest.mark.parametrize("tail, code, details", ERROR_CASES)
def test_errors(tail: str, code: str, details: Any) -> None:
    dsn = tail[1:] if tail.startswith("!") else "nivraxe:HOST=h;" + tail
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == code
    if details is not None:
        assert info.value.details == details


@pytest.mark.parametrize("key, value, reason", BAD_VALUES)
def test_bad_values_name_their_key_and_value(key: str, value: str, reason: str) -> None:
    pairs = {"HOST": "h", "SERVICE": "1", key: value}
    dsn = "nivraxe:" + "".join(f"{k}={v};" for k, v in pairs.items())
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == "ERR_INVALID_DSN_VALUE"
    assert (info.value.details["key"], info.value.details["value"]) == (key, value)
    assert f"{key} value {value!r}" in str(info.value)
    assert reason in info.value.details["reason"]


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("SERVICE", " +9088 ", 9088),  # blanks and a sign around ASCII digits
        ("TUPLE_SIZE", "\t007", 7),
        ("CONNECT_TIMEOUT", "1.", 1.0),
        ("CONNECT_TIMEOUT", "+.5", 0.5),
        ("READ_TIMEOUT", "25E-1", 2.5),
        ("READ_TIMEOUT", "1e-45", struct.unpack("f", struct.pack("f", 1e-45))[0]),  # not 0
        ("READ_TIMEOUT", "-0", 0.0),
    ],
)
def test_numbers_written_in_ascii(key: str, value: str, expected: float) -> None:
    f = t.DsnFields()
    port = t.check_dsn(f"nivraxe:HOST=h;SERVICE=1;{key}={value};", f)[2]
    taken = {"SERVICE": port, "TUPLE_SIZE": f.tuple_size}.get(key)
    if taken is None:
        taken = getattr(f, key.lower())
    assert taken == expected


# Every key the driver reads, in other letters: it would reach the server as an environment
# entry and its setting be lost.
KNOWN_KEYS = [
    "SQLH_FILE", "HOST", "SERVICE", "NIVRASYSSERVER", "DATABASE", "PROTOCOL", "WQX_FACTORY",
    "TRACE_FILE", "USE_PUT", "USE_NEWBATCH", "TUPLE_SIZE", "CONNECT_TIMEOUT", "READ_TIMEOUT",
    "KEEPALIVE", "SQLMODE", "VERIFY_MODE", "CA_FILE", "CERT_FILE", "KEY_FILE",
    "KEY_FILE_PASSWORD",
]  # fmt: skip


@pytest.mark.parametrize("key", KNOWN_KEYS)
def test_known_key_in_other_letters_is_refused(trace: _TraceStub, key: str) -> None:
    f = t.DsnFields()
    for given in (key.lower(), key.capitalize()):
        dsn = f"nivraxe:HOST=h;SERVICE=1;TRACE_FILE=tr;USE_PUT=1;{given}=s3cret;"
        with pytest.raises(InterfaceError) as info:
            t.check_dsn(dsn, f)
        assert info.value.code == "ERR_DSN_KEY_CASE"
        assert info.value.details == {"given": given, "key": key}
        assert "s3cret" not in str(info.value)
    assert trace.files == [] and _fields(f) == DEFAULT_FIELDS


def _full_width(text: str) -> str:
    """`text` with its ASCII letters in their full-width forms (U+FF21...)."""
    return "".join(chr(ord(c) + 0xFEE0) if c.isalpha() else c for c in text)


def _bold(text: str) -> str:
    """`text` with its ASCII letters as mathematical bold letters (U+1D400...)."""
    return "".join(
        chr(0x1D400 + ord(c) - ord("A")) if c.isupper() else chr(0x1D41A + ord(c) - ord("a"))
        for c in text
    )


@pytest.mark.parametrize(
    "given, key",
    [
        ("KEY_F\u0131LE_PASSWORD", "KEY_FILE_PASSWORD"),  # dotless i
        ("VER\u0131FY_MODE", "VERIFY_MODE"),
        ("\u017fQLH_FILE", "SQLH_FILE"),  # long s
        ("\u212aEEPALIVE", "KEEPALIVE"),  # Kelvin sign, "k" in lower case
        ("d\u0131\u017fable", None),  # no key in any case: an environment entry
        # Compatibility forms: full-width and mathematical letters, in any case.
        (_full_width("KEY_FILE_PASSWORD"), "KEY_FILE_PASSWORD"),
        (_bold("KEY") + "_FILE_PASSWORD", "KEY_FILE_PASSWORD"),
        (_full_width("host"), "HOST"),
        (_bold("database"), "DATABASE"),
        ("\u2167", None),  # a Roman numeral's letters "VIII": no key
        # TLS keys without their underscores (or with more), in any case.
        ("VERIFYMODE", "VERIFY_MODE"),
        ("CAFILE", "CA_FILE"),
        ("certfile", "CERT_FILE"),
        ("Key_File_", "KEY_FILE"),
        ("KEYFILEPASSWORD", "KEY_FILE_PASSWORD"),
        ("KEY__FILE_PASS_WORD", "KEY_FILE_PASSWORD"),
        (_full_width("CAFILE"), "CA_FILE"),
        ("TRACEFILE", "TRACE_FILE"),  # every key, not only the TLS keys
        ("CA_FILES", None),
    ],
)
def test_key_that_looks_like_a_known_key_is_refused(
    trace: _TraceStub, given: str, key: str | None
) -> None:
    dsn = f"nivraxe:HOST=h;SERVICE=1;TRACE_FILE=tr;{given}=s3cret;"
    if key is None:
        assert t.check_dsn(dsn, t.DsnFields())[6] == {given: "s3cret"}
        return
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == "ERR_DSN_KEY_CASE"
    assert info.value.details == {"given": given, "key": key}
    assert "s3cret" not in str(info.value) and trace.files == []


def test_swallowed_piece_names_the_key_that_ran_on() -> None:
    # HOST's ";" is missing: its value runs over the SERVICE piece.
    with pytest.raises(InterfaceError) as info:
        t.check_dsn("nivraxe:HOST=h SERVICE=1;", t.DsnFields())
    assert info.value.code == "ERR_DSN_VALUE_RUNS_ON"
    assert info.value.details == {"key": "HOST"}


@pytest.mark.parametrize(
    "pair, env",
    [
        # Key-like words without their "=", and "=" after words that are no key: the values
        # are kept as written.
        ("DATABASE=HOSTDATABASE;", {}),
        ("DATABASE=my_database_KEY_FILE;", {}),
        ("SQLMODE=ansi, HOST;", {"SQLMODE": "ansi, HOST"}),
        ("OPTS=a=b c=d;", {"OPTS": "a=b c=d"}),
    ],
)
def test_value_with_key_like_words_is_kept(pair: str, env: dict[str, str]) -> None:
    target = t.check_dsn(f"nivraxe:HOST=h;SERVICE=1;{pair}", t.DsnFields())
    assert target[6] == env


@pytest.mark.parametrize(
    "protocol, tls",
    [
        ("onsocssl", True),
        ("ONSOCSSL", True),
        (" OnSocSsl ", True),
        ("onsoctcp", False),
        ("olsoctcp", False),
        ("ontlitcp", False),
        ("DrSocTcp", False),
        ("SOCTCP", None),
        # Names that mention TLS end in "tcp" all the same: refused, not plain TCP.
        ("ssltcp", None),
        ("tls-tcp", None),
        ("onsocssl-tcp", None),
        ("ssl_over_tcp", None),
        ("TLS/TCP", None),
        (_full_width("onsocssl"), None),
        ("ssl", None),
        ("tls", None),
        ("onsocsl", None),
        ("onsocssl2", None),
        ("onipcshm", None),
        ("", None),
    ],
)
def test_protocol_is_tls_or_plain_tcp_or_refused(protocol: str, tls: bool | None) -> None:
    dsn = f"nivraxe:HOST=h;SERVICE=1;PROTOCOL={protocol};"
    if tls is not None:
        assert t.check_dsn(dsn, t.DsnFields())[5] == protocol
        assert t.is_tls_network_type(protocol) is tls
        return
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == "ERR_INVALID_DSN_VALUE"
    assert str(info.value) == (
        f"the connection's PROTOCOL value {protocol!r} is not valid: neither TLS (onsocssl) "
        "nor plain TCP (onsoctcp, ontlitcp, olsoctcp, oltlitcp, drsoctcp or drtlitcp)"
    )


@pytest.mark.parametrize(
    "dsn",
    ["nivraxe://alice@db1:9088/stores", "nivraxe://db1:9088", "NIVRAXE://db1/stores;"],
)
def test_url_is_answered_with_the_form_the_driver_reads(dsn: str) -> None:
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == "ERR_INVALID_DSN"
    assert str(info.value) == (
        "the connection string is not valid: it is written as a URL; the driver reads "
        "KEY=value pieces after the prefix, each closed by a ';', such as "
        "nivraxe:HOST=...;SERVICE=...;DATABASE=...;"
    )


@pytest.mark.parametrize(
    "key, swallowed",
    [
        ("SERVICE", "KEY_FILE_PASSWORD"),
        ("TUPLE_SIZE", "KEY_FILE_PASSWORD"),
        ("READ_TIMEOUT", "KEY_FILE_PASSWORD"),
        # a known key in other letters is the next piece too, refused with its ';'
        ("OPTS", "host"),
        ("DATABASE", "key_file_password"),
        ("SQLMODE", "KEY_F\u0131LE_PASSWORD"),
        ("DBDATE", "KEY_FILE_PA\u00dfWORD"),
    ],
)
def test_value_running_into_a_secret_is_not_quoted(key: str, swallowed: str) -> None:
    dsn = f"nivraxe:HOST=h;SERVICE=1;{key}=10 {swallowed}=s3cret;"
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    assert info.value.code == "ERR_DSN_VALUE_RUNS_ON"
    assert key in str(info.value) and "s3cret" not in str(info.value)
    assert "s3cret" not in repr(info.value.details) + repr(info.value.__cause__)


class _Unopenable(_TraceStub):
    # Switches the trace on, then fails to open the file, as the process trace does.
    def set_file(self, filename: str) -> None:
        self.disabled = self.logger.disabled = False
        raise FileNotFoundError(2, "No such file or directory", filename)


def test_trace_file_that_cannot_be_opened(monkeypatch: pytest.MonkeyPatch) -> None:
    stub = _Unopenable()
    monkeypatch.setattr(driver, "sqli_trace", stub)
    with pytest.raises(InterfaceError) as info:
        t.check_dsn("nivraxe:HOST=h;SERVICE=1;TRACE_FILE=/no/dir/t.log;", t.DsnFields())
    assert info.value.code == "ERR_UNUSABLE_FILE"
    assert str(info.value) == (
        "the file '/no/dir/t.log' that TRACE_FILE names cannot be used: No such file or directory"
    )
    assert isinstance(info.value.__cause__, FileNotFoundError)
    # The refused file leaves the trace off.
    assert stub.disabled is True and stub.logger.disabled is True


def test_trace_file_running_into_a_secret_is_not_quoted(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(driver, "sqli_trace", _Unopenable())
    # "=" after a word that is no key: no piece was swallowed for certain, but it may be.
    dsn = "nivraxe:HOST=h;SERVICE=1;TRACE_FILE=/no/t PASS=s3cret;"
    with pytest.raises(InterfaceError) as info:
        t.check_dsn(dsn, t.DsnFields())
    # Still what is wrong with the file, the name cut at its first "=".
    assert str(info.value) == (
        "the file '/no/t PASS=...' that TRACE_FILE names cannot be used: No such "
        "file or directory; the name is shown up to its first '=' (is a ';' missing?)"
    )
    assert "s3cret" not in repr(info.value.details) + repr(info.value.__cause__)


@pytest.mark.parametrize("dsn", [None, b"nivraxe:HOST=h;SERVICE=1;", 5])
def test_dsn_that_is_not_text(dsn: Any) -> None:
    with pytest.raises(TypeError):
        t.check_dsn(dsn, t.DsnFields())


@pytest.mark.parametrize(
    "dsn",
    [
        "nivraxe:HOST=h;SERVICE=1;TRACE_FILE=tr;USE_PUT=1;TUPLE_SIZE=x;",
        "nivraxe:HOST=h;SERVICE=1;USE_NEWBATCH=0;TUPLE_SIZE=7;CONNECT_TIMEOUT=x;TRACE_FILE=tr;",
        "nivraxe:HOST=h;SERVICE=1;TRACE_FILE=tr;READ_TIMEOUT=2;KEEPALIVE=yes;",
    ],
)
def test_refused_string_changes_nothing(trace: _TraceStub, dsn: str) -> None:
    f = t.DsnFields()
    with pytest.raises(InterfaceError):
        t.check_dsn(dsn, f)
    assert trace.files == [] and _fields(f) == DEFAULT_FIELDS


def test_unopenable_trace_file_changes_no_field(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(driver, "sqli_trace", _Unopenable())
    f = t.DsnFields()
    with pytest.raises(InterfaceError):
        t.check_dsn("nivraxe:HOST=h;SERVICE=1;USE_PUT=1;TRACE_FILE=/no/t;KEEPALIVE=1;", f)
    assert _fields(f) == DEFAULT_FIELDS


def test_target_errors_change_nothing(trace: _TraceStub) -> None:
    f = t.DsnFields()
    with pytest.raises(InterfaceError):
        t.check_dsn("nivraxe:HOST=h;SERVICE=99999999999;TRACE_FILE=tr;USE_PUT=1;", f)
    with pytest.raises(InterfaceError):
        t.check_dsn("nivraxe:HOST=h;TRACE_FILE=tr;USE_PUT=1;", f)
    assert trace.files == [] and _fields(f) == DEFAULT_FIELDS


@pytest.mark.parametrize(
    "value, tls",
    [
        ("onsocssl", True),
        ("ONSOCSSL", True),
        ("OnSocSsl", True),
        ("onsoctcp", False),
        (" onsocssl\t", True),  # blanks around the word are no part of it
        ("onsoc ssl", False),
        ("ssl", False),
        ("TLS", False),
        ("", False),
        (None, False),
        (b"onsocssl", False),
    ],
)
def test_tls_network_type(value: Any, tls: bool) -> None:
    assert t.is_tls_network_type(value) is tls


# ---- the str methods the settings readers call in C ----


# Blanks of every kind str.isspace() knows, the ASCII separators among them, letters that
# lower to more than one (İ), to another script's letter (the Kelvin sign) or by their place
# (a final sigma), and a str subclass, whose own methods are not asked.
class _Shouting(str):
    def strip(self, chars: str | None = None) -> str:
        return "NOT ASKED"

    def lower(self) -> str:
        return "NOT ASKED"


TEXTS = [
    "",
    "   ",
    " \t\n\r\x0b\x0cword\x1c\x1d\x1e\x1f\x85",
    "\u00a0\u2000\u3000Straße\u2028\u2029",
    "ﬁle ſ \u212a K \u0130STANBUL \u039f\u0394\u039f\u03a3.",
    "\U0001f600 x \U0001f600",
    _Shouting("  Shout  "),
]


@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_text_methods_match_the_str_type(text: str) -> None:
    assert t.text_stripped(text) == str.strip(text)
    assert t.text_right_stripped(text) == str.rstrip(text)
    assert t.text_lowered(text) == str.lower(text)
    assert type(t.text_lowered(text)) is str


@pytest.mark.parametrize("method", [t.text_stripped, t.text_right_stripped, t.text_lowered])
def test_text_methods_refuse_what_is_no_str(method: Any) -> None:
    with pytest.raises(TypeError):
        method(b" bytes ")
    with pytest.raises(TypeError):
        method(None)
