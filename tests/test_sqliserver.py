"""The SQLI test server itself, driven over raw sockets with bytes written here."""

from __future__ import annotations

import configparser
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest
from sqliserver.faults import Close, Dribble, Garbage, Reset, ResetDuringRequest, Split, Stall
from sqliserver.server import SqliServer
from sqliserver.session import LoginAnswer, Session

REPO = Path(__file__).resolve().parent.parent


def counted(value: bytes) -> bytes:
    return struct.pack(">H", len(value) + 1) + value + b"\x00"


def login_packet(
    user: bytes = b"alice",
    password: bytes | None = b"s3cret",
    server_name: bytes = b"",
    env: tuple[tuple[bytes, bytes], ...] = (),
    net_type: bytes = b"soctcp",
) -> bytes:
    body = struct.pack(">HHI", 100, 101, 61) + counted(b"IEEEI")
    body += struct.pack(">H", 108) + b"sqlexec".ljust(12, b"\x00")
    body += counted(b"9.280") + counted(b"RDS#R000000") + counted(b"sqli")
    body += struct.pack(">IIIH", 316, 0, 0, 1) + counted(user)
    body += b"\x00\x00" if password is None else counted(password)
    body += b"on".ljust(8, b"\x00") + struct.pack(">I", 61) + net_type.ljust(8, b"\x00")
    body += struct.pack(">IHHI", 1, 104, 11, 3) + counted(server_name) + bytes(10)
    body += struct.pack(">HH", 106, len(env)) + b"".join(counted(k) + counted(v) for k, v in env)
    body += struct.pack(">HIII", 107, 0, 4321, 0) + counted(b"box") + bytes(2) + counted(b"/w")
    body += struct.pack(">HHII", 116, 3 + 11, 0, 0) + counted(b"/py")
    body += struct.pack(">H", 127)
    return struct.pack(">HBBH", len(body) + 6, 1, 61, 0) + body


def bytes16(value: bytes) -> bytes:
    return struct.pack(">H", len(value)) + value + b"\x00" * (len(value) % 2)


# The login body's start (markers, version, float format, service, client version and id,
# protocol name) and its connection options (option text to flags) with the usual values.
LOGIN_IDENTITY = bytes.fromhex(
    "0064 0065 0000003d 0006 4945454549 00 006c 73716c65786563 0000000000"
    "0006 392e323830 00 000c 52445323523030303030 3000 0005 73716c69 00"
)
LOGIN_OPTIONS = bytes.fromhex(
    "6f6e000000000000 0000003d 736f637463700000 00000001 0068 000b 00000003"
)

EOT = b"\x00\x0c"
FEATURES = bytes.fromhex("000000000000000015")
PROTOCOLS_REQUEST = struct.pack(">HH", 126, 9) + FEATURES + b"\x00" + EOT
PROTOCOLS_REPLY = PROTOCOLS_REQUEST  # the default answer offers the client's own bytes


def recv_exactly(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_all(sock: socket.socket) -> bytes:
    """Everything up to the server's close."""
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def logged_in(server: SqliServer, **login: object) -> socket.socket:
    sock = socket.create_connection(server.address, timeout=5)
    sock.sendall(login_packet(**login))  # type: ignore[arg-type]
    assert recv_exactly(sock, 6) == struct.pack(">HBBH", 6, 2, 61, 0)
    return sock


def exchange(sock: socket.socket, request: bytes, reply_size: int) -> bytes:
    sock.sendall(request)
    return recv_exactly(sock, reply_size)


class TestLogin:
    def test_packet_is_recorded_whole_and_field_by_field(self, sqli_server: SqliServer) -> None:
        env = ((b"DBDATE", b"Y4MD-"), (b"CLIENT_LOCALE", b"en_US.utf8"))
        packet = login_packet(b"alice", b"s3cret", b"srv1", env)
        logged_in(sqli_server, user=b"alice", password=b"s3cret", server_name=b"srv1", env=env)
        (got,) = sqli_server.logins
        assert got.raw == packet
        assert packet[6:65] == LOGIN_IDENTITY and LOGIN_OPTIONS in packet
        assert (got.length, got.sl_type, got.attribute, got.options) == (len(packet), 1, 61, 0)
        assert (got.version_word, got.float_format, got.service_name) == (61, "IEEEI", "sqlexec")
        assert (got.client_version, got.client_id, got.protocol_name) == (
            "9.280",
            "RDS#R000000",
            "sqli",
        )
        assert (got.capabilities, got.reserved, got.user_section_word) == (316, (0, 0), 1)
        assert (got.username, got.password, got.server_name) == ("alice", "s3cret", "srv1")
        assert (got.option_text, got.version_word_2, got.net_type) == ("on", 61, "soctcp")
        assert (got.net_type_option, got.server_section_word, got.asf_flags) == (1, 11, 3)
        assert got.zero_words == (0,) * 5
        assert got.env == {"DBDATE": "Y4MD-", "CLIENT_LOCALE": "en_US.utf8"}
        assert list(got.env) == ["DBDATE", "CLIENT_LOCALE"]
        assert (got.pid, got.hostname, got.cwd) == (4321, "box", "/w")
        assert (got.program_length, got.program_words, got.executable) == (14, (0, 0), "/py")
        assert "s3cret" not in repr(got)

    @pytest.mark.parametrize(
        ("password", "recorded"), [(None, None), (b"", ""), (b"p\xc3\xa4ss", "päss")]
    )
    def test_password_forms(
        self, sqli_server: SqliServer, password: bytes | None, recorded: str | None
    ) -> None:
        logged_in(sqli_server, password=password)
        assert sqli_server.logins[0].password == recorded

    def test_malformed_packet_is_recorded_as_an_error_and_closed(
        self, sqli_server: SqliServer
    ) -> None:
        packet = bytearray(login_packet())
        packet[-1] = 0x7E  # a wrong end marker
        with socket.create_connection(sqli_server.address, timeout=5) as sock:
            sock.sendall(packet)
            assert recv_all(sock) == b""
        assert sqli_server.logins == []
        assert "marker 126" in sqli_server.errors[0]

    def test_reject_carries_the_codes(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", LoginAnswer.reject(-951, -111))
        with socket.create_connection(sqli_server.address, timeout=5) as sock:
            sock.sendall(login_packet())
            assert recv_exactly(sock, 10) == struct.pack(">HBBHhh", 10, 3, 61, 0, -951, -111)

    def test_redirect_names_the_second_listener(
        self, sqli_server: SqliServer, start_server
    ) -> None:
        second = start_server()
        sqli_server.script(
            "login",
            LoginAnswer.redirect("127.0.0.1", second.port, b"s2", net_type=b"socssl"),
        )
        with socket.create_connection(sqli_server.address, timeout=5) as sock:
            sock.sendall(login_packet())
            answer = recv_exactly(sock, struct.unpack(">H", recv_exactly(sock, 2))[0] - 2)
        assert answer[:4] == struct.pack(">BBH", 13, 61, 0)
        body = answer[4:]
        (l1,) = struct.unpack_from(">H", body, 8)
        assert body[10 : 10 + l1].rstrip(b"\x00") == b"IEEEI"
        pos = 10 + l1 + 2 + 12
        for _ in range(3):
            pos += 2 + struct.unpack_from(">H", body, pos)[0]
        pos += 12 + 6 + 8 + 4
        assert body[pos : pos + 8].rstrip(b"\x00") == b"socssl"
        pos += 8 + 4 + 2 + 2
        (l5,) = struct.unpack_from(">H", body, pos)
        address = body[pos + 2 : pos + 2 + l5]
        assert address.rstrip(b"\x00") == b"s2=127.0.0.1|%d" % second.port
        assert len(body) == pos + 2 + l5
        logged_in(second, server_name=b"s2")
        assert second.logins[0].server_name == "s2"

    def test_close_and_silent_answers(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", LoginAnswer.close())
        sqli_server.script("login", LoginAnswer.silent())
        with socket.create_connection(sqli_server.address, timeout=5) as sock:
            sock.sendall(login_packet())
            assert recv_all(sock) == b""
        with socket.create_connection(sqli_server.address, timeout=0.3) as sock:
            sock.sendall(login_packet())
            with pytest.raises(TimeoutError):
                sock.recv(1)
        assert len(sqli_server.logins) == 2

    def test_reset_during_login(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", fault=Reset())
        with socket.create_connection(sqli_server.address, timeout=5) as sock:
            sock.sendall(login_packet())
            with pytest.raises(ConnectionResetError):
                sock.recv(1024)


class TestSession:
    def test_default_answers(self, sqli_server: SqliServer) -> None:
        sock = logged_in(sqli_server)
        xact = struct.Struct(">HHHH")
        steps = [
            (PROTOCOLS_REQUEST, PROTOCOLS_REPLY),
            (
                struct.pack(">HHHHH", 81, 6, 38, 12, 4)
                + b"".join(map(bytes16, (b"DBTEMP", b"/tmp", b"SUBQCACHESZ", b"10")))
                + bytes(4)
                + EOT,
                EOT,
            ),
            (struct.pack(">HH", 36, 6) + b"stores" + b"\x00\x00" + EOT, EOT),
            (struct.pack(">H", 35) + EOT, xact.pack(99, 1, 1, 0) + EOT),
            (struct.pack(">H", 84) + EOT, struct.pack(">HH", 84, 1) + EOT),
            (struct.pack(">H", 19) + EOT, xact.pack(99, 2, 0, 1) + EOT),
            (struct.pack(">HH", 20, 0) + EOT, xact.pack(99, 3, 0, 0) + EOT),
            (struct.pack(">H", 84) + EOT, struct.pack(">HH", 84, 0) + EOT),
        ]
        for request, reply in steps:
            assert exchange(sock, request, len(reply)) == reply
        assert exchange(sock, b"\x00\x38", 2) == b"\x00\x38"
        assert recv_all(sock) == b""
        names = [[name for name, _ in r] for r in sqli_server.requests]
        assert names == [
            ["SQ_PROTOCOLS", "SQ_EOT"],
            ["SQ_INFO", "SQ_EOT"],
            ["SQ_DBOPEN", "SQ_EOT"],
            ["SQ_BEGIN", "SQ_EOT"],
            ["SQ_TXSTATE", "SQ_EOT"],
            ["SQ_COMMIT", "SQ_EOT"],
            ["SQ_ROLLBACK", "SQ_EOT"],
            ["SQ_TXSTATE", "SQ_EOT"],
            ["SQ_EXIT"],
        ]
        assert sqli_server.requests[0][0][1] == {"protocols": FEATURES}
        assert sqli_server.requests[2][0][1]["dbname"] == b"stores"
        assert sqli_server.request_bytes[3] == b"\x00\x23\x00\x0c"
        assert sqli_server.connections[0].state.negotiated_features == FEATURES

    def test_script_takes_over_matching_requests(self, sqli_server: SqliServer) -> None:
        error = [("SQ_ERR", {"code": -255, "isam_code": 0, "offset": 0, "error_info": b""})]
        sqli_server.script("SQ_COMMIT", [*error, ("SQ_EOT", {})])
        sqli_server.script(lambda r: r[0][0] == "SQ_BEGIN", b"\x00\x0c", times=None)
        sock = logged_in(sqli_server)
        commit = struct.pack(">H", 19) + EOT
        err = struct.pack(">hhIH", -255, 0, 0, 0)
        assert exchange(sock, commit, 14) == struct.pack(">H", 13) + err + EOT
        assert exchange(sock, commit, 10) == struct.pack(">HHHH", 99, 2, 0, 0) + EOT
        for _ in range(2):
            assert exchange(sock, struct.pack(">H", 35) + EOT, 2) == EOT

    def test_unscripted_request_gets_a_server_error(self, sqli_server: SqliServer) -> None:
        sock = logged_in(sqli_server)
        sock.sendall(struct.pack(">HH", 4, 7) + EOT)  # SQ_ID alone
        reply = recv_exactly(sock, 12)
        code, error, isam, offset, length = struct.unpack(">HhhIH", reply)
        text = recv_exactly(sock, length + length % 2)[:length]
        assert (code, error, isam, offset) == (13, -999, 0, 0)
        assert b"SQ_ID" in text
        assert recv_exactly(sock, 2) == EOT

    def test_request_arriving_in_pieces_and_after_a_pause(self, sqli_server: SqliServer) -> None:
        sock = logged_in(sqli_server)
        for i in range(len(PROTOCOLS_REQUEST)):
            sock.sendall(PROTOCOLS_REQUEST[i : i + 1])
            time.sleep(0.01)
        assert recv_exactly(sock, len(PROTOCOLS_REPLY)) == PROTOCOLS_REPLY
        # A length that reads like the closing code must not end the list early.
        request = struct.pack(">HH", 36, 12) + b"x" * 12 + b"\x00\x00" + EOT
        sock.sendall(request[:6])
        time.sleep(0.3)
        sock.sendall(request[6:])
        assert recv_exactly(sock, 2) == EOT
        assert sqli_server.requests[-1][0] == ("SQ_DBOPEN", {"dbname": b"x" * 12, "reserved": 0})

    def test_unreadable_request_ends_the_connection(self, sqli_server: SqliServer) -> None:
        sock = logged_in(sqli_server)
        sock.sendall(b"\x7f\xf0" + EOT)
        assert recv_all(sock) == b""
        assert "no request token with message code 32752" in sqli_server.errors[0]

    def test_large_reply_reaches_a_slow_reader(self, sqli_server: SqliServer) -> None:
        reply = bytes(range(256)) * 16384 + EOT  # 4 MB
        sqli_server.script("SQ_BEGIN", reply)
        sock = logged_in(sqli_server)
        sock.sendall(BEGIN)
        time.sleep(0.5)
        assert recv_exactly(sock, len(reply)) == reply

    def test_plugged_session_sees_login_requests_and_close(self, start_server) -> None:
        seen: list[object] = []

        class Recording(Session):
            def login(self, packet):
                seen.append(packet.username)
                return LoginAnswer.accept()

            def answer(self, requests, state):
                seen.append(requests)
                return [("SQ_EOT", {})]

            def close(self) -> None:
                seen.append("closed")

        server = start_server(Recording)
        with logged_in(server, user=b"bob") as sock:
            assert exchange(sock, struct.pack(">H", 35) + EOT, 2) == EOT
        assert server.wait_idle()
        assert seen == ["bob", [("SQ_BEGIN", {}), ("SQ_EOT", {})], "closed"]


BEGIN = struct.pack(">H", 35) + EOT
BEGIN_REPLY = struct.pack(">HHHH", 99, 1, 1, 0) + EOT


class TestFaults:
    @pytest.mark.parametrize(
        "fault", [Split(1), Split(3, 7), Dribble(), Garbage(b"\x12\x34")], ids=repr
    )
    def test_reply_arrives_whole_however_it_is_sent(self, sqli_server: SqliServer, fault) -> None:
        sqli_server.script("SQ_BEGIN", fault=fault)
        sock = logged_in(sqli_server)
        sock.sendall(BEGIN)
        extra = getattr(fault, "extra", b"")
        assert recv_exactly(sock, len(BEGIN_REPLY) + len(extra)) == BEGIN_REPLY + extra
        assert exchange(sock, b"\x00\x38", 2) == b"\x00\x38"

    def test_dribble_sends_one_byte_at_a_time(self, sqli_server: SqliServer) -> None:
        sqli_server.script("SQ_BEGIN", fault=Dribble(pause=0.05))
        sock = logged_in(sqli_server)
        sock.sendall(BEGIN)
        sizes = [len(sock.recv(100)) for _ in range(3)]
        assert sizes == [1, 1, 1]

    @pytest.mark.parametrize("offset", [0, 3, len(BEGIN_REPLY) - 1])
    def test_close_mid_reply(self, sqli_server: SqliServer, offset: int) -> None:
        sqli_server.script("SQ_BEGIN", fault=Close(offset))
        sock = logged_in(sqli_server)
        sock.sendall(BEGIN)
        assert recv_all(sock) == BEGIN_REPLY[:offset]

    def test_reset_mid_reply(self, sqli_server: SqliServer) -> None:
        sqli_server.script("SQ_BEGIN", fault=Reset(4))
        sock = logged_in(sqli_server)
        sock.sendall(BEGIN)
        assert recv_exactly(sock, 4) == BEGIN_REPLY[:4]
        with pytest.raises(ConnectionResetError):
            sock.recv(100)

    def test_reset_while_a_large_request_arrives(self, sqli_server: SqliServer) -> None:
        sqli_server.script("SQ_COMMAND", fault=ResetDuringRequest(after=1000))
        sock = logged_in(sqli_server)
        command = b"x" * (4 << 20)
        with pytest.raises((ConnectionResetError, BrokenPipeError)):
            sock.sendall(struct.pack(">HHI", 1, 0, len(command)) + command + EOT)
            sock.recv(100)
        assert sqli_server.wait_idle()
        assert sqli_server.requests == []

    def test_stall_holds_the_socket_until_the_client_leaves(self, sqli_server: SqliServer) -> None:
        sqli_server.script("SQ_BEGIN", fault=Stall(2))
        sock = logged_in(sqli_server)
        sock.settimeout(0.3)
        sock.sendall(BEGIN)
        assert recv_exactly(sock, 2) == BEGIN_REPLY[:2]
        with pytest.raises(TimeoutError):
            sock.recv(100)
        assert not sqli_server.connections[0].ended.is_set()
        sock.close()
        assert sqli_server.wait_idle()

    def test_stop_ends_open_and_stalled_connections(self, start_server) -> None:
        server = start_server()
        server.script("SQ_BEGIN", fault=Stall())
        idle = logged_in(server)
        stalled = logged_in(server)
        stalled.sendall(BEGIN)
        time.sleep(0.1)
        server.stop()
        assert server.alive_threads == []
        assert recv_all(idle) == b"" and recv_all(stalled) == b""

    def test_stop_ends_every_connection_at_once_whatever_it_waits_for(self, start_server) -> None:
        plain, tls = start_server(), start_server(tls="good")
        plain.script("SQ_BEGIN", reply=b"\x00" * (64 << 20))  # more than the socket buffers
        unread = logged_in(plain)
        unread.sendall(BEGIN)  # and never read: the server waits in its send
        half_login = socket.create_connection(plain.address)
        half_login.sendall(b"\x01\x00sq")  # the server waits for the rest of the login
        no_handshake = socket.create_connection(tls.address)  # the server waits in its handshake
        time.sleep(0.2)
        started = time.monotonic()
        plain.stop()
        tls.stop()
        # Threads that looked for the stop from time to time, or waited out a time-out (the
        # handshake's is 5 s), would still be running; a stop that shuts their sockets
        # takes a few milliseconds.
        assert time.monotonic() - started < 2.5
        assert plain.alive_threads == [] and tls.alive_threads == []
        for sock in (unread, half_login, no_handshake):
            sock.close()


class TestTls:
    def client_context(self, tls_files, check_hostname: bool = True) -> ssl.SSLContext:
        ctx = ssl.create_default_context(cafile=tls_files.ca_file)
        ctx.check_hostname = check_hostname
        return ctx

    @pytest.mark.parametrize("name", ["localhost", "127.0.0.1"])
    def test_good_name_verifies(self, tls_server: SqliServer, tls_files, name: str) -> None:
        ctx = self.client_context(tls_files)
        ctx.load_cert_chain(
            tls_files.client_cert_file,
            tls_files.client_key_encrypted_file,
            tls_files.client_key_password,
        )
        raw = socket.create_connection(tls_server.address, timeout=5)
        with ctx.wrap_socket(raw, server_hostname=name) as sock:
            sock.sendall(login_packet(net_type=b"socssl"))
            assert recv_exactly(sock, 6)[2] == 2
        assert tls_server.logins[0].net_type == "socssl"
        client_cert = tls_server.connections[0].client_cert
        assert ("DNS", "nivradb-client") in client_cert["subjectAltName"]
        assert tls_server.dsn().endswith(f"SERVICE={tls_server.port};PROTOCOL=onsocssl;")

    def test_wrong_name_fails_the_host_check_only(
        self, tls_server_wrong_name: SqliServer, tls_files
    ) -> None:
        raw = socket.create_connection(tls_server_wrong_name.address, timeout=5)
        with pytest.raises(ssl.SSLCertVerificationError, match="mismatch|match"):
            self.client_context(tls_files).wrap_socket(raw, server_hostname="localhost")
        raw.close()
        assert tls_server_wrong_name.wait_idle()
        assert len(tls_server_wrong_name.handshake_errors) == 1
        raw = socket.create_connection(tls_server_wrong_name.address, timeout=5)
        ctx = self.client_context(tls_files, check_hostname=False)
        with ctx.wrap_socket(raw, server_hostname="localhost") as sock:
            sock.sendall(login_packet(net_type=b"socssl"))
            assert recv_exactly(sock, 6)[2] == 2


def test_sqlhosts_writer(sqlhosts, sqli_server: SqliServer) -> None:
    path = sqlhosts.write(
        sqlhosts.group("g1"),
        sqlhosts.entry("m1", ("127.0.0.1", 1), group="g1"),
        sqlhosts.entry("m2", sqli_server, "onsocssl", group="g1"),
        ext={"m2": {"TLSVerifyCert": "verify", "TLSCACertificateFile": "/ca%.pem"}},
    )
    lines = [line.split() for line in Path(path).read_text().splitlines()]
    assert lines == [
        ["g1", "group", "-", "-"],
        ["m1", "onsoctcp", "127.0.0.1", "1", "g=g1"],
        ["m2", "onsocssl", "127.0.0.1", str(sqli_server.port), "g=g1"],
    ]
    ext = configparser.RawConfigParser()
    ext.read(path + ".ext")
    client = ext.get("m2", "client")
    assert ext.get(client, "tlsverifycert") == "verify"
    assert ext.get(client, "TLSCACertificateFile") == "/ca%.pem"


def test_runs_as_a_program() -> None:
    proc = subprocess.Popen(
        [sys.executable, "-m", "tests.sqliserver", "--port", "0"],
        cwd=REPO,
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONPATH": ""},
    )
    try:
        assert proc.stdout is not None
        port = int(proc.stdout.readline().split()[1])
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.sendall(login_packet())
            assert recv_exactly(sock, 6)[2] == 2
            assert exchange(sock, PROTOCOLS_REQUEST, len(PROTOCOLS_REPLY)) == PROTOCOLS_REPLY
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        proc.kill()
        proc.wait()


def test_a_request_list_arriving_in_pieces_reads_each_token_once(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # SQ_ID (4), then SQ_BIND of one INTEGER frame a row, SQ_EXECUTE (7) and SQ_EOT (12):
    # every piece is offered to the reader as if the client had paused after it.
    from sqliserver import server as server_module

    rows = 300
    row = struct.pack(">HH", 5, 1) + struct.pack(">HHHi", 2, 0, 0x0A00, 1) + struct.pack(">H", 7)
    data = struct.pack(">HH", 4, 1) + row * rows + struct.pack(">H", 12)
    reads = []
    real = server_module.decode_token

    def counting(*args: object) -> object:
        reads.append(1)
        return real(*args)

    monkeypatch.setattr(server_module, "decode_token", counting)
    conn = server_module.Connection(("127.0.0.1", 0), Session())
    served = SqliServer()
    found = None
    try:
        for start in range(0, len(data), 7):
            conn.pending += data[start : start + 7]
            found = served._decode(conn, final=False)
            if found is not None:
                break
    finally:
        served.stop()
    assert found is not None
    requests, raw = found
    assert raw == data and conn.pending == b""
    assert [name for name, _ in requests[:3]] == ["SQ_ID", "SQ_BIND", "SQ_EXECUTE"]
    assert len(requests) == 2 + 2 * rows
    # Each token read once whole; at most one read cut short per piece. Read again from
    # the list's start at each piece, it took thousands of times as many.
    pieces = -(-len(data) // 7)
    assert len(reads) <= len(requests) + pieces
