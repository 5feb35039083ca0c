"""The login packet and the server's answer to it, byte for byte."""

from __future__ import annotations

import pickle
import struct
import sys

import pytest
from fake_socket import FakeSocket
from login_support import HEAD, TCP_OPTIONS, counted, expected_packet, fixed
from tokens_support import chunked_recv_buffer

import nivradb
from nivradb import _testing as t

ENV = {"DBDATE": "Y4MD-", "QZX_UPDDESC": "1"}


def test_head_of_the_body_is_the_documented_bytes() -> None:
    packet, _ = t.login_packet(b"s1", "alice", "pw", 316, {})
    assert packet[6 : 6 + 59] == HEAD
    assert len(HEAD) == 59
    assert packet[6 + 59 : 6 + 63] == struct.pack(">I", 316)


@pytest.mark.parametrize(
    "server, user, password, wire_user, wire_password, wire_server",
    [
        # text is encoded, bytes go out unchanged
        ("s1", "alice", "secret", b"alice", b"secret", b"s1"),
        (b"s1", b"al\xe9", b"pw", b"al\xe9", b"pw", b"s1"),
        ("s\u00e9", "\u00e9ve", "p\u00e4ss", "\u00e9ve".encode(), "p\u00e4ss".encode(),
         "s\u00e9".encode()),
        # a missing password is a bare zero length; the empty one a counted empty string
        (None, "alice", None, b"alice", None, b""),
        ("", "alice", "", b"alice", b"", b""),
    ],
)
def test_login_packet_layout(server, user, password, wire_user, wire_password, wire_server):
    packet, masked = t.login_packet(server, user, password, 316, dict(ENV))
    assert packet == expected_packet(wire_user, wire_password, wire_server, ENV)
    assert masked == (wire_password or b"")
    assert struct.unpack(">H", packet[:2])[0] == len(packet)
    assert packet[-2:] == b"\x00\x7f"


def test_tls_net_type_and_redirected_float_format_are_carried() -> None:
    packet, _ = t.login_packet(None, "u", None, 316, {}, net_type="socssl", float_format="IEEEM")
    head = HEAD.replace(b"IEEEI", b"IEEEM")
    options = TCP_OPTIONS.replace(b"soctcp", b"socssl")
    assert packet == expected_packet(b"u", None, b"", {}, options=options, head=head)


def test_sections() -> None:
    assert t.login_env_section({}) == bytes.fromhex("006a 0000")
    assert t.login_env_section({"A": "\u00e9"}, "latin-1") == bytes.fromhex(
        "006a 0001 0002 4100 0002 e900"
    )
    assert t.login_sl_header(200, 1, 61, 0) == bytes.fromhex("00ce 01 3d 0000")


def test_empty_executable_path(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sys, "executable", "")
    assert t.login_program_section() == bytes.fromhex("0074 000b 00000000 00000000 0001 00")


def test_packet_size_limit() -> None:
    # Fixed part of the body with an empty env: everything but the env section's entries.
    base = len(t.login_packet(None, "u", None, 316, {})[0])
    # One entry "K" = value adds two counted strings: 4 + 3 + len(value) bytes.
    fill = 65535 - base - 7
    packet, _ = t.login_packet(None, "u", None, 316, {"K": "v" * fill})
    assert len(packet) == 65535 and packet[:2] == b"\xff\xff"
    with pytest.raises(nivradb.InterfaceError) as info:
        t.login_packet(None, "u", None, 316, {"K": "v" * (fill + 1)})
    assert info.value.code == "ERR_LOGIN_TOO_LONG"


LONGEST = 65534  # a counted string's u16 length counts its zero byte


@pytest.mark.parametrize(
    "args, key",
    [
        # (server, user, password, env), the field too long, the key the error names
        ((None, "u" * (LONGEST + 1), None, {}), "user"),
        ((None, "u", "p" * (LONGEST + 1), {}), "password"),
        ((None, "u", "\u00e9" * (LONGEST // 2 + 1), {}), "password"),  # bytes count, not text
        (("s" * (LONGEST + 1), "u", None, {}), "NIVRASYSSERVER"),
        ((None, "u", None, {"SQLMODE": "x" * (LONGEST + 1)}), "SQLMODE"),
        ((None, "u", None, {"K" * (LONGEST + 1): "v"}), "K" * 40 + "... (an environment key)"),
    ],
)
def test_field_too_long_names_its_key(args, key) -> None:
    server, user, password, env = args
    with pytest.raises(nivradb.InterfaceError) as info:
        t.login_packet(server, user, password, 316, env)
    assert info.value.code == "ERR_SETTING_TOO_LONG"
    assert info.value.details["key"] == key and info.value.details["limit"] == LONGEST
    assert "ppp" not in str(info.value) and "\u00e9" not in str(info.value)


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((None, None, "p", 316, {}), TypeError, "expected bytes, NoneType found"),
        ((None, 5, "p", 316, {}), TypeError, "Expected bytes, got int"),
        ((None, "u", bytearray(b"p"), 316, {}), TypeError, "Expected bytes, got bytearray"),
        ((7, "u", "p", 316, {}), TypeError, "Expected bytes, got int"),
        ((None, "u", "p", -1, {}), OverflowError, "can't convert negative value to uint32_t"),
        ((None, "u", "p", 2**32, {}), OverflowError, "value too large to convert to uint32_t"),
        ((None, "u", "p", 316, None), TypeError, "NoneType"),
        ((None, "u", "p", 316, {"K": 5}), AttributeError, "encode"),
    ],
)
def test_login_packet_refuses_bad_arguments(args, error, text) -> None:
    with pytest.raises(error, match=text):
        t.login_packet(*args)


def test_unencodable_password_is_not_shown() -> None:
    secret = "geheim\u20ac"
    with pytest.raises(UnicodeEncodeError) as info:
        t.login_packet(None, "u", secret, 316, {}, encoding="latin-1")
    assert info.value.start == 6
    # The position alone: no stand-in character is named as the one that failed.
    assert "position 6-6:" in str(info.value)
    for text in (str(info.value), repr(info.value), repr(info.value.args)):
        assert "geheim" not in text
    assert "geheim" not in repr(pickle.loads(pickle.dumps(info.value)).args)


# -- the answer ---------------------------------------------------------------------------

def sl_header(sl_type: int, body: bytes = b"") -> bytes:
    return struct.pack(">HBBH", len(body) + 6, sl_type, 61, 0) + body


def redirect_body(address: bytes, float_format: bytes = b"IEEEI\0",
                  net_type: bytes = b"soctcp\0\0") -> bytes:
    return (
        struct.pack(">HHI", 100, 101, 61)
        + struct.pack(">H", len(float_format)) + float_format
        + struct.pack(">H", 108) + fixed(b"sqlexec", 12)
        + counted(b"9.280") + counted(b"RDS#R0") + counted(b"sqli")  # odd lengths
        + bytes(12) + bytes(6) + fixed(b"on", 8) + struct.pack(">I", 61)
        + net_type
        + struct.pack(">IHHH", 1, 104, 11, len(address)) + address
    )


def answer(data: bytes, first: int | None = None, encoding: str = "utf-8"):
    """Reads `data` as the login answer: the first `first` bytes as the first receive, the
    rest from the socket afterwards."""
    first = len(data) if first is None else first
    sock = FakeSocket([data[first:]], strict=True)
    buf = chunked_recv_buffer(sock)
    return t.login_answer(buf, data[:first], encoding)


def test_accept() -> None:
    assert answer(sl_header(2, b"\x01\x02\x03"))[0] is None


@pytest.mark.parametrize("sl_type", [0, 1, 4, 12, 14, 255])
def test_an_answer_of_another_type_is_malformed(sl_type: int) -> None:
    with pytest.raises(nivradb.OperationalError) as info:
        answer(sl_header(sl_type, b"\x01\x02\x03"))
    assert info.value.code == "ERR_INVALID_REPLY"
    assert f"a login answer of the unknown type {sl_type}" in str(info.value)


@pytest.mark.parametrize("first", [1, 6, 9])
def test_accept_in_pieces_is_read_to_its_announced_end(first: int) -> None:
    data = sl_header(2, bytes(range(40)))
    sock = FakeSocket([data[first:]], strict=True)
    assert t.login_answer(chunked_recv_buffer(sock), data[:first], "utf-8")[0] is None
    assert sock.chunks == []  # nothing of it is left to be taken for the first reply


def test_reject_reads_no_body() -> None:
    with pytest.raises(nivradb.OperationalError, match="rejected") as info:
        answer(sl_header(3, b"\xff" * 40))
    assert info.value.code == "ERR_CONNECT_REJECT"


@pytest.mark.parametrize(
    "address, host, port, server",
    [
        (b"s2=hostb|901\0\0\0", "hostb", 901, b"s2"),
        (b"=h|5", "h", 5, b""),
    ],
)
def test_redirect_address(address: bytes, host: str, port: int, server: bytes) -> None:
    result, float_format, net_type = answer(sl_header(13, redirect_body(address)))
    assert result == (host, port, server)
    assert (float_format, net_type) == (b"IEEEI", b"soctcp")


def test_redirect_replaces_float_format_and_net_type() -> None:
    body = redirect_body(b"s=h|1", float_format=b"IEEEM\0", net_type=b"socssl\0\0")
    assert answer(sl_header(13, body))[1:] == (b"IEEEM", b"socssl")


def test_redirect_arriving_in_pieces_is_read_whole() -> None:
    data = sl_header(13, redirect_body(b"s2=hostb|901"))
    for first in (6, 7, 31, len(data) - 1):
        assert answer(data, first)[0] == ("hostb", 901, b"s2")


@pytest.mark.parametrize(
    "address, error",
    [
        (b"nohost", "that is not server=host|port"),
        (b"s2=hostb", "that is not server=host|port"),
        (b"s2=hb|90|1", "a redirect to port 90|1, which is no TCP port"),
        (b"s2=hb|", "a redirect to port '', which is no TCP port"),
        (b"s2=hb|65536", "a redirect to port 65536, which is no TCP port"),
        (b"s2=hb| 90", "a redirect to port ' 90', which is no TCP port"),
        (b"s2=hb|9_0", "a redirect to port 9_0, which is no TCP port"),
        (b"s2=hb|1\x002", "a redirect to port '1\\x002', which is no TCP port"),
        (b"\xff\xfe", "a redirect address '\\xff\\xfe' that is not"),
        (b"", "a redirect address '' that is not server=host|port"),
        (b"s2=hb=x|901", "a redirect to the host hb=x, which"),  # the first '=' splits
        # Hosts that would connect to this machine, whatever listens there.
        (b"s2=|901", "a redirect to an empty host"),
        (b"s2=0.0.0.0|901", "a redirect to the host 0.0.0.0, which is no host name"),
        (b"s2=0|901", "a redirect to the host 0, which is no host name"),
        (b"s2=h st|901", "a redirect to the host h st, which is no host name"),
        (b"s2= hb |901", "a redirect to the host ' hb ', which is no host name"),
        (b"s2=h\0|901", "a redirect to the host 'h\\x00', which is no host name"),
        (b"s2=" + b"h" * 254 + b"|901", "which is no host name"),
    ],
)
def test_malformed_redirect_address(address: bytes, error: str) -> None:
    with pytest.raises(nivradb.OperationalError) as info:
        answer(sl_header(13, redirect_body(address)))
    assert info.value.code == "ERR_INVALID_REPLY" and error in str(info.value)


def test_undecodable_redirect_host() -> None:
    with pytest.raises(UnicodeDecodeError):
        answer(sl_header(13, redirect_body(b"s2=\xff|1")))


def test_truncated_answer_is_a_closed_connection() -> None:
    data = sl_header(13, redirect_body(b"s2=hostb|901"))
    sock = FakeSocket([])  # the peer closes after the first bytes
    buf = chunked_recv_buffer(sock)
    with pytest.raises(nivradb.OperationalError) as info:
        t.login_answer(buf, data[:20], "utf-8")
    assert info.value.code == "ERR_CONNECTION_CLOSED"
