"""Connecting to the test server end to end: the login (direct, through a sqlhosts group,
plain and TLS, redirected), the session requests, close, and what happens when the server
rejects, vanishes, stalls or answers in pieces."""

from __future__ import annotations

import gc
import pickle
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from login_support import expected_packet
from sqliserver.faults import Close, Dribble, Reset, Split, Stall
from sqliserver.scripted import ScriptedSession, server_error, xactstat
from sqliserver.server import SqliServer
from sqliserver.session import LoginAnswer

import nivradb
from nivradb import _testing as t
from nivradb import driver

USER, PASSWORD = "alice", "s3cret-pw"
EOT = ("SQ_EOT", {})


def connect(server: SqliServer, **pairs: object) -> nivradb.Connection:
    return nivradb.connect(server.dsn(**pairs), USER, PASSWORD)


def request_names(server: SqliServer) -> list[list[str]]:
    return [[name for name, _ in request] for request in server.requests]


def state(conn: nivradb.Connection | object) -> dict:
    impl = conn._impl if isinstance(conn, nivradb.Connection) else conn
    return t.connection_state(impl)


def code_of(info: pytest.ExceptionInfo) -> str | None:
    return getattr(info.value, "code", None)


OPENING = [["SQ_PROTOCOLS", "SQ_EOT"], ["SQ_INFO", "SQ_EOT"]]


class TestSessionLife:
    def test_connect_transactions_and_close(self, sqli_server: SqliServer) -> None:
        conn = connect(sqli_server, DATABASE="stores", DBDATE="Y4MD-")
        impl = conn._impl
        assert (conn.server_version, conn.autocommit) == ((8, 8), False)
        assert state(conn)["dbname"] == "stores" and state(conn)["sqlmode"] == "nivra"
        assert conn.transaction_in_progress is False
        conn.ping()
        conn.commit()
        conn.rollback()
        conn.close()
        assert request_names(sqli_server) == [
            *OPENING, ["SQ_DBOPEN", "SQ_EOT"], ["SQ_TXSTATE", "SQ_EOT"],
            ["SQ_TXSTATE", "SQ_EOT"], ["SQ_COMMIT", "SQ_EOT"], ["SQ_ROLLBACK", "SQ_EOT"],
            ["SQ_EXIT"],
        ]
        assert sqli_server.requests[2][0][1]["dbname"] == b"stores"
        after = state(impl)
        assert after["protocol"] is None and after["server_connected"] is False
        with pytest.raises(nivradb.InterfaceError):
            conn.ping()
        for operation in (impl.ping, impl.commit, impl.rollback, impl.close):
            with pytest.raises(nivradb.InterfaceError):
                operation()
        assert impl.close(True) is None
        with pytest.raises(nivradb.OperationalError):  # a closed connection stays closed
            impl.connect()
        assert len(sqli_server.requests) == 8  # nothing more was sent

    def test_dropped_connection_ends_its_session(self, sqli_server: SqliServer) -> None:
        conn = connect(sqli_server)
        del conn
        gc.collect()
        assert request_names(sqli_server)[-1] == ["SQ_EXIT"]
        assert sqli_server.wait_idle()

    def test_a_connection_left_open_at_exit_ends_its_session(
        self, sqli_server: SqliServer
    ) -> None:
        # The script ends with its connection and a cursor still open: the interpreter's
        # teardown closes them, with nothing printed.
        script = (
            "import sys, nivradb\n"
            "conn = nivradb.connect(sys.argv[1], sys.argv[2], sys.argv[3])\n"
            "cur = conn.cursor()\n"
        )
        done = subprocess.run(
            [sys.executable, "-c", script, sqli_server.dsn(), USER, PASSWORD],
            capture_output=True, text=True, timeout=60,
        )
        assert (done.returncode, done.stderr) == (0, "")
        assert request_names(sqli_server)[-1] == ["SQ_EXIT"]
        assert sqli_server.wait_idle()

    def test_login_packet_is_byte_exact(self, sqli_server: SqliServer) -> None:
        connect(sqli_server, NIVRASYSSERVER="srv1", DBDATE="Y4MD-", QZX_UPDDESC="0",
                VERIFY_MODE="0", CA_FILE="").close()
        login = sqli_server.logins[0]
        env = {"DBDATE": "Y4MD-", "QZX_UPDDESC": "1"}  # no TLS key reaches the server
        assert login.raw == expected_packet(USER.encode(), PASSWORD.encode(), b"srv1", env)

    @pytest.mark.parametrize("tx_state, in_progress", [(0, False), (1, True), (2, False)])
    def test_transaction_state(self, sqli_server: SqliServer, tx_state: int,
                               in_progress: bool) -> None:
        with connect(sqli_server) as conn:
            sqli_server.script("SQ_TXSTATE", [("SQ_TXSTATE", {"tx_state": tx_state}), EOT])
            assert conn.transaction_in_progress is in_progress

    def test_close_rolls_back_an_open_transaction(self, sqli_server: SqliServer) -> None:
        conn = connect(sqli_server)
        sqli_server.script("SQ_COMMIT", [xactstat(1, 1, 0), EOT])  # leaves a level open
        conn.commit()
        impl = conn._impl
        assert state(conn)["in_transaction"] == 1
        conn.close()
        assert request_names(sqli_server)[-2:] == [["SQ_ROLLBACK", "SQ_EOT"], ["SQ_EXIT"]]
        assert impl.autocommit is True

    def test_context_manager(self, sqli_server: SqliServer) -> None:
        with connect(sqli_server) as conn:
            conn.ping()
        assert request_names(sqli_server)[-2:] == [["SQ_COMMIT", "SQ_EOT"], ["SQ_EXIT"]]
        with pytest.raises(KeyError), connect(sqli_server) as conn:
            raise KeyError("the block fails")
        assert request_names(sqli_server)[-2:] == [["SQ_ROLLBACK", "SQ_EOT"], ["SQ_EXIT"]]

    def test_server_error_after_login_closes_the_session(self, sqli_server: SqliServer) -> None:
        sqli_server.script("SQ_DBOPEN", [server_error(-329, b"stores"), EOT])
        with pytest.raises(nivradb.DatabaseError, match="-329") as info:
            connect(sqli_server, DATABASE="stores")
        # The server's error keeps its number and says where it came from.
        assert info.value.code == -329
        assert str(info.value).endswith(f"(database open: 127.0.0.1:{sqli_server.port})")
        assert request_names(sqli_server)[-1] == ["SQ_EXIT"]
        assert sqli_server.wait_idle()

    @pytest.mark.parametrize(
        "text, shown",
        [
            # Terminal escapes, a NUL and a line break of its own: escaped, quoted.
            (
                b"db\x1b]0;pwned\x07\x00\r\nFAKE LINE",
                "'Server error (db\\x1b]0;pwned\\x07\\x00\\r\\nFAKE LINE).'",
            ),
            # Any length: cut, saying how long it was.
            (b"x" * 65000, "'Server error (" + "x" * 186 + "'... (65016 characters)"),
            # The server's own words in any script, and bytes the locale cannot read.
            ("Datenbank »grüße« fehlt".encode(), "Server error (Datenbank »grüße« fehlt)."),
            (b"db\xff", "Server error (db\ufffd)."),
        ],
        ids=["escapes", "long", "readable", "undecodable"],
    )
    @pytest.mark.parametrize(
        "request_name, step",
        [
            ("SQ_PROTOCOLS", "negotiation"),
            ("SQ_INFO", "session information"),
            ("SQ_DBOPEN", "database open"),
            ("SQ_PREPARE", None),  # a statement's error, which names no place
        ],
    )
    def test_server_error_text_is_shown_escaped_and_cut(
        self,
        sqli_server: SqliServer,
        text: bytes,
        shown: str,
        request_name: str,
        step: str | None,
    ) -> None:
        sqli_server.script(request_name, [server_error(-329, text), EOT])
        with pytest.raises(nivradb.ProgrammingError) as info:
            with connect(sqli_server, DATABASE="stores") as conn:
                conn.cursor().execute("select 1 from systables")
        place = f" ({step}: 127.0.0.1:{sqli_server.port})" if step else ""
        assert str(info.value) == f"ERROR: -329: {shown}{place}"
        assert (info.value.code, info.value.args[0]) == (-329, str(info.value))

    @pytest.mark.parametrize(
        "request_name, step",
        [
            ("SQ_PROTOCOLS", "negotiation"),
            ("SQ_INFO", "session information"),
            ("SQ_DBOPEN", "database open"),
        ],
    )
    def test_a_session_the_server_ends_during_the_connect(
        self, sqli_server: SqliServer, request_name: str, step: str
    ) -> None:
        sqli_server.script(request_name, [("SQ_EXIT", {})])
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server, DATABASE="stores")
        assert code_of(info) == "ERR_SESSION_CLOSED_BY_SERVER"
        assert str(info.value) == (
            "the server closed the session before answering the request"
            f" ({step}: 127.0.0.1:{sqli_server.port})"
        )
        assert sqli_server.wait_idle()

    def test_settings_reach_the_socket(self, sqli_server: SqliServer) -> None:
        with connect(sqli_server, CONNECT_TIMEOUT=3, READ_TIMEOUT=2.5, KEEPALIVE=1) as conn:
            sock = state(conn)["socket"]
            assert sock.gettimeout() == 2.5
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0
        with connect(sqli_server, CONNECT_TIMEOUT=3) as conn:
            sock = state(conn)["socket"]
            assert sock.gettimeout() is None
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 0

    @pytest.mark.parametrize(
        "features, use_newbatch, supported",
        [(bytes(8) + b"\x01", None, True), (bytes(9), None, False),
         (bytes(8) + b"\x01", "0", False), (bytes(8), None, False), (b"", None, False)],
    )
    def test_newbatch_follows_this_connections_negotiation(
        self, start_server, features: bytes, use_newbatch: str | None, supported: bool
    ) -> None:
        server = start_server(lambda: ScriptedSession(features=features))
        pairs = {} if use_newbatch is None else {"USE_NEWBATCH": use_newbatch}
        with connect(server, **pairs) as conn:
            assert state(conn)["support_newbatch"] is supported

    def test_a_connection_without_a_negotiation_agrees_on_no_feature(
        self, sqli_server: SqliServer
    ) -> None:
        # The server answers the offer with nothing: the connection uses no feature, even
        # where the last negotiation of another connection in the process agreed on it.
        with connect(sqli_server) as conn:
            assert state(conn)["support_newbatch"] is True
        sqli_server.script("SQ_PROTOCOLS", [EOT])
        with connect(sqli_server) as conn:
            assert state(conn)["negotiated_features"] is None
            assert state(conn)["support_newbatch"] is False


def unused_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


TOO_LONG = 65535  # bytes: one more than a login field's counted string carries

# Settings the driver cannot use: each is refused with an InterfaceError naming its key
# before any socket is opened. (pairs, user, password, code, key)
REFUSED_SETTINGS = [
    ({"READ_TIMEOUT": "1e10"}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "READ_TIMEOUT"),
    ({"CONNECT_TIMEOUT": "1e10"}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "CONNECT_TIMEOUT"),
    ({"TRACE_FILE": "t\0.log"}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "TRACE_FILE"),
    ({"HOST": ""}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "HOST"),
    ({"HOST": "::1"}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "HOST"),
    ({"USE_NEWBATCH": "true"}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "USE_NEWBATCH"),
    ({"KEEPALIVE": "yes"}, USER, PASSWORD, "ERR_INVALID_DSN_VALUE", "KEEPALIVE"),
    ({"DATABASE": "d" * (TOO_LONG + 1)}, USER, PASSWORD, "ERR_SETTING_TOO_LONG", "DATABASE"),
    ({"DBPATH": "x" * TOO_LONG}, USER, PASSWORD, "ERR_SETTING_TOO_LONG", "DBPATH"),
    ({"NIVRASYSSERVER": "s" * TOO_LONG}, USER, PASSWORD, "ERR_SETTING_TOO_LONG",
     "NIVRASYSSERVER"),
    ({"SQLMODE": "m" * TOO_LONG}, USER, PASSWORD, "ERR_SETTING_TOO_LONG", "SQLMODE"),
    ({}, "u" * TOO_LONG, PASSWORD, "ERR_SETTING_TOO_LONG", "user"),
    ({}, USER, "p" * TOO_LONG, "ERR_SETTING_TOO_LONG", "password"),
    ({}, "u" * 40000, "p" * 30000, "ERR_LOGIN_TOO_LONG", None),
]


class TestSettingsRefusedBeforeConnecting:
    @pytest.mark.parametrize("pairs, user, password, code, key", REFUSED_SETTINGS)
    def test_refused_naming_the_key(self, sqli_server: SqliServer, pairs, user, password,
                                    code, key) -> None:
        with pytest.raises(nivradb.InterfaceError) as info:
            nivradb.connect(sqli_server.dsn(**pairs), user, password)
        assert code_of(info) == code
        if key is not None:
            assert info.value.details["key"] == key and key in str(info.value)
        assert "ppp" not in str(info.value) + repr(info.value.details)
        assert sqli_server.connections == []

    def test_trace_file_in_a_missing_directory(self, sqli_server: SqliServer,
                                               trace_file: Path) -> None:
        # (trace_file restores the process-wide trace, which the failed open leaves on)
        path = str(trace_file.parent / "missing" / "t.log")
        with pytest.raises(nivradb.InterfaceError) as info:
            nivradb.connect(sqli_server.dsn(TRACE_FILE=path), USER, PASSWORD)
        assert code_of(info) == "ERR_UNUSABLE_FILE"
        assert str(info.value).startswith(f"the file {path!r} that TRACE_FILE names cannot")
        assert isinstance(info.value.__cause__, FileNotFoundError)
        assert sqli_server.connections == []

    def test_longest_values_are_sent(self, sqli_server: SqliServer) -> None:
        # Fields at their limits (the login packet as a whole stays within its own).
        nivradb.connect(sqli_server.dsn(DATABASE="d" * 30000, SQLMODE="m" * 30000), USER,
                        PASSWORD).close()
        assert sqli_server.logins[0].env["SQLMODE"] == "m" * 30000


class TestLoginAnswers:
    def test_reject(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", LoginAnswer.reject())
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) == "ERR_CONNECT_REJECT"

    @pytest.mark.parametrize("fault", [None, Reset()])
    def test_close_without_answer(self, sqli_server: SqliServer, fault) -> None:
        if fault is None:
            sqli_server.script("login", LoginAnswer.close())
        else:
            sqli_server.script("login", fault=fault)
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) in ("ERR_CONNECTION_CLOSED", "ERR_NETWORK")

    def test_silent_server_times_out(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", LoginAnswer.silent())
        started = time.monotonic()
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server, CONNECT_TIMEOUT=0.5)
        assert code_of(info) == "ERR_NETWORK" and "timed out" in str(info.value)
        assert f"(login: 127.0.0.1:{sqli_server.port})" in str(info.value)
        assert time.monotonic() - started < 10 * 0.5  # bounded, with room for a loaded machine

    def test_an_answer_sent_a_byte_at_a_time_is_bounded_too(self, sqli_server: SqliServer) -> None:
        # Each byte comes well within the time-out; the answer as a whole does not.
        sqli_server.script("login", fault=Dribble(pause=0.1))
        started = time.monotonic()
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server, CONNECT_TIMEOUT=0.5)
        assert code_of(info) == "ERR_NETWORK" and "timed out" in str(info.value)
        assert time.monotonic() - started < 10 * 0.5

    @pytest.mark.parametrize(
        "stalled, step",
        [
            ("SQ_PROTOCOLS", "negotiation"),
            ("SQ_INFO", "session information"),
            ("SQ_DBOPEN", "database open"),
        ],
    )
    def test_connect_timeout_bounds_the_requests_after_the_login(
        self, sqli_server: SqliServer, stalled: str, step: str
    ) -> None:
        # Without READ_TIMEOUT: CONNECT_TIMEOUT bounds connect() as a whole. The error
        # names the step and the server.
        sqli_server.script(stalled, fault=Stall())
        started = time.monotonic()
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server, CONNECT_TIMEOUT=0.3, DATABASE="stores", NIVRASYSSERVER="s1")
        assert time.monotonic() - started < 10 * 0.3
        assert sqli_server.requests[-1][0][0] == stalled
        assert str(info.value) == (
            f"network error: timed out ({step}: server s1 at 127.0.0.1:{sqli_server.port})"
        )

    def test_read_timeout_governs_the_requests_after_the_login(
        self, sqli_server: SqliServer
    ) -> None:
        # The database open answers after more than CONNECT_TIMEOUT, well within READ_TIMEOUT.
        sqli_server.script("SQ_DBOPEN", fault=Split(1, pause=1.5))
        with connect(sqli_server, CONNECT_TIMEOUT=1, READ_TIMEOUT=30, DATABASE="stores") as conn:
            conn.ping()
        assert any("SQ_DBOPEN" in names for names in request_names(sqli_server))

    def test_refused_port(self) -> None:
        port = unused_port()
        with pytest.raises(nivradb.OperationalError) as info:
            nivradb.connect(f"nivraxe:HOST=127.0.0.1;SERVICE={port};", USER, PASSWORD)
        assert isinstance(info.value.__cause__, ConnectionRefusedError)
        assert code_of(info) == "ERR_NETWORK"
        assert str(info.value).endswith(f"(login: 127.0.0.1:{port})")

    def test_answer_of_an_unknown_type_is_malformed(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", LoginAnswer.raw(struct.pack(">HBBH", 6, 7, 61, 0)))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) == "ERR_INVALID_REPLY"
        assert "a login answer of the unknown type 7" in str(info.value)
        assert sqli_server.wait_idle()  # nothing stays connected

    def test_errors_of_an_attempt_name_its_address(self, sqli_server: SqliServer,
                                                   start_server) -> None:
        here = f"127.0.0.1:{sqli_server.port}"
        sqli_server.script("login", LoginAnswer.reject())
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        # The server gives no reason: the message says what to check.
        assert str(info.value) == (
            "the server rejected the connection without giving a reason (check the user name "
            f"and password) (login: {here})"
        )
        # a redirect to a port where nothing listens: both addresses are named
        port = unused_port()
        sqli_server.script("login", LoginAnswer.redirect("127.0.0.1", port, b"s2"))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) == "ERR_NETWORK"
        assert isinstance(info.value.__cause__, ConnectionRefusedError)
        assert info.value.details["address"] == f"127.0.0.1:{port}"
        assert str(info.value).endswith(
            f"(login: server s2 at 127.0.0.1:{port}, where {here} redirected the login)")
        # A server name that is not text is shown quoted, as any escaped text is.
        sqli_server.script("login", LoginAnswer.redirect("127.0.0.1", port, b"\xff\xfe"))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert f"(login: server '\\xff\\xfe' at 127.0.0.1:{port}, where" in str(info.value)

    def test_redirect(self, sqli_server: SqliServer, start_server) -> None:
        second = start_server()
        sqli_server.script("login", LoginAnswer.redirect("127.0.0.1", second.port, b"s2",
                                                         float_format=b"IEEEM"))
        with connect(sqli_server, READ_TIMEOUT=4, KEEPALIVE=1) as conn:
            sock = state(conn)["socket"]
            assert sock.getpeername()[1] == second.port and sock.gettimeout() == 4
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0
        login = second.logins[0]
        assert (login.server_name, login.float_format) == ("s2", "IEEEM")
        assert sqli_server.wait_idle()  # the first socket was closed
        assert request_names(sqli_server) == []

    @pytest.mark.parametrize("cut", range(1, 96, 5))
    def test_redirect_answer_in_pieces(self, sqli_server: SqliServer, start_server,
                                       cut: int) -> None:
        second = start_server()
        sqli_server.script("login", LoginAnswer.redirect("127.0.0.1", second.port, b"s2"),
                           fault=Split(cut, pause=0.005))
        connect(sqli_server).close()
        assert second.logins[0].server_name == "s2"

    def test_redirect_to_a_server_name_too_long_for_the_login(
        self, sqli_server: SqliServer, start_server
    ) -> None:
        # The server's name, not the caller's settings, leaves the login no room.
        second = start_server()
        sqli_server.script("login", LoginAnswer.redirect("127.0.0.1", second.port, b"s" * 65400))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) == "ERR_INVALID_REPLY"
        assert "a redirect to a server name of 65400 bytes" in str(info.value)
        assert second.logins == []

    @pytest.mark.parametrize("net_type", [b"soctcp", b"socssl"])
    @pytest.mark.parametrize(
        "host",
        [
            "",
            "0.0.0.0",
            "0",
            # spellings that resolve to 0.0.0.0: IPv4-mapped IPv6 forms, and names that
            # the host-name normalisation maps to "0"
            "::ffff:0.0.0.0",
            "::ffff:0:0",
            "0:0:0:0:0:ffff:0:0",
            "\ufeff0.0.0.0",
            "\u00ad0.0.0.0",
            "\uff10.\uff10.\uff10.\uff10",
            "\uff10",
            "0\u30020\u30020\u30020",
            "0\u200b",
            "\u2070",
        ],
    )
    def test_redirect_to_this_machine_by_no_host_sends_nothing(
        self, sqli_server: SqliServer, host: str, net_type: bytes
    ) -> None:
        # An empty or unspecified host would reach whatever listens on this machine.
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
            sqli_server.script("login", LoginAnswer.redirect(host, port, b"s2", net_type=net_type))
            with pytest.raises(nivradb.OperationalError) as info:
                connect(sqli_server)
            assert code_of(info) == "ERR_INVALID_REPLY"
            assert "a redirect to " in str(info.value)
            # the server that sent the redirect is named (a spelling that only resolves to
            # this machine is refused at the redirected attempt, which names both)
            here = f"127.0.0.1:{sqli_server.port}"
            assert str(info.value).endswith((f"(login: {here})", f"{here} redirected the login)"))
            listener.setblocking(False)
            with pytest.raises(BlockingIOError):
                listener.accept()  # nothing connected, so no password went there

    @pytest.mark.parametrize(
        "host, shown",
        [
            ("h" * 60000, "'" + "h" * 200 + "'... (60000 characters), which is no host"),
            ("db\0one", "'db\\x00one', which is no host"),
            ("db\u2028one", "'db\\u2028one', which cannot be connected to"),
        ],
    )
    def test_redirect_host_is_shown_short_and_escaped(
        self, sqli_server: SqliServer, host: str, shown: str
    ) -> None:
        sqli_server.script("login", LoginAnswer.redirect(host, 9088, b"s2"))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert f"malformed reply from the server: a redirect to the host {shown}" in str(
            info.value
        )
        assert len(str(info.value)) < 400

    @pytest.mark.parametrize("port", [70000, -1, 2**64])
    def test_redirect_to_no_port_is_a_clean_error(self, sqli_server: SqliServer,
                                                  port: int) -> None:
        sqli_server.script("login", LoginAnswer.redirect("127.0.0.1", port, b"s2"))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) == "ERR_INVALID_REPLY"
        assert f"a redirect to port {port}, which is no TCP port" in str(info.value)

    def test_endless_redirects_end_with_an_error(self, sqli_server: SqliServer) -> None:
        sqli_server.script("login", LoginAnswer.redirect(*sqli_server.address), times=None)
        with pytest.raises(nivradb.OperationalError) as info:
            connect(sqli_server)
        assert code_of(info) == "ERR_REDIRECT_LIMIT"
        assert len(sqli_server.logins) == 9


class TestTls:
    def dsn_pairs(self, tls_files, verify: int | None, ca: bool | str = True) -> dict:
        pairs: dict[str, object] = {}
        if verify is not None:
            pairs["VERIFY_MODE"] = verify
        if ca:
            pairs["CA_FILE"] = ca if isinstance(ca, str) else tls_files.ca_file
        return pairs

    @pytest.mark.parametrize(
        "server_kind, verify, ca, ok",
        [
            ("good", None, False, True),   # no verification setting: none is done
            ("wrong", 0, False, True),
            ("good", 1, True, True),
            ("wrong", 1, True, True),      # 1 checks the chain, not the name
            ("good", 2, False, False),     # the system's trust store lacks the test CA
            ("good", 2, True, True),
            ("wrong", 2, True, False),     # 2 also checks the name
            ("wrong", None, True, True),   # a CA file alone means mode 1
            ("good", None, "other", False),  # ... so a CA that did not sign the server fails
            ("good", 0, "other", True),    # an explicit 0 still checks nothing
        ],
    )
    def test_verify_modes(self, start_server, tls_files, tmp_path, server_kind, verify, ca,
                          ok) -> None:
        server = start_server(tls=server_kind)
        if ca == "other":
            import trustme

            ca = str(tmp_path / "other-ca.pem")
            trustme.CA().cert_pem.write_to_path(ca)
        pairs = self.dsn_pairs(tls_files, verify, ca)
        if ok:
            with connect(server, **pairs) as conn:
                conn.ping()
            login = server.logins[0]
            assert login.net_type == "socssl"
            assert not set(login.env) & {"VERIFY_MODE", "CA_FILE", "CERT_FILE", "KEY_FILE"}
        else:
            with pytest.raises(nivradb.OperationalError) as info:
                connect(server, **pairs)
            assert code_of(info) == "ERR_NETWORK"
            assert server.logins == []

    def test_client_certificate_and_any_case_of_the_protocol(self, tls_server,
                                                              tls_files) -> None:
        with connect(tls_server, PROTOCOL="OnSocSSL", VERIFY_MODE=2, CA_FILE=tls_files.ca_file,
                     CERT_FILE=tls_files.client_cert_file,
                     KEY_FILE=tls_files.client_key_encrypted_file,
                     KEY_FILE_PASSWORD=tls_files.client_key_password):
            pass
        cert = tls_server.connections[0].client_cert
        assert ("DNS", "nivradb-client") in cert["subjectAltName"]
        assert "KEY_FILE_PASSWORD" not in tls_server.logins[0].env

    def test_certificate_without_key_is_not_sent(self, tls_server, tls_files) -> None:
        connect(tls_server, CERT_FILE=tls_files.client_cert_file).close()
        assert tls_server.connections[0].client_cert is None

    @pytest.mark.parametrize("second_kind, ok", [("good", True), ("wrong", False)])
    def test_redirect_between_tls_servers_verifies_the_new_host(
        self, start_server, tls_files, second_kind: str, ok: bool
    ) -> None:
        first, second = start_server(tls="good"), start_server(tls=second_kind)
        first.script("login", LoginAnswer.redirect("127.0.0.1", second.port, b"s2",
                                                   net_type=b"socssl"))
        pairs = self.dsn_pairs(tls_files, 2)
        if ok:
            connect(first, **pairs).close()
            assert second.logins[0].net_type == "socssl"
        else:
            with pytest.raises(nivradb.OperationalError):
                connect(first, **pairs)
            assert second.logins == []

    def test_redirect_from_tls_to_plain_is_refused(self, start_server, tls_files) -> None:
        first, plain = start_server(tls="good"), start_server()
        first.script("login", LoginAnswer.redirect("127.0.0.1", plain.port, b"s2"))
        with pytest.raises(nivradb.OperationalError) as info:
            connect(first, **self.dsn_pairs(tls_files, 2))
        assert code_of(info) == "ERR_REDIRECT_INSECURE"
        assert plain.logins == [] and plain.connections == []

    def test_redirect_from_plain_to_tls(self, start_server) -> None:
        first, secure = start_server(), start_server(tls="good")
        first.script("login", LoginAnswer.redirect("127.0.0.1", secure.port, b"s2",
                                                   net_type=b"socssl"))
        connect(first).close()
        assert secure.logins[0].net_type == "socssl"


class TestSqlhostsGroups:
    def dsn(self, path: str, group: str | None = "g1") -> str:
        server = "" if group is None else f"NIVRASYSSERVER={group};"
        return f"nivraxe:SQLH_FILE={path};{server}DBDATE=Y4MD-;"

    def test_first_member_refuses_second_accepts(self, sqlhosts, start_server) -> None:
        first, second = start_server(), start_server()
        first.script("login", LoginAnswer.reject())
        path = sqlhosts.write(sqlhosts.group("g1"), sqlhosts.entry("s1", first, group="g1"),
                              sqlhosts.entry("s2", second, group="g1"))
        with nivradb.connect(self.dsn(path), USER, PASSWORD) as conn:
            conn.ping()
        assert first.logins[0].env == second.logins[0].env == {
            "DBDATE": "Y4MD-", "QZX_UPDDESC": "1"}
        assert first.logins[0].server_name == second.logins[0].server_name == ""

    def test_connect_timeout_bounds_each_members_try(self, sqlhosts, start_server) -> None:
        silent, second = start_server(), start_server()
        silent.script("login", LoginAnswer.silent())
        path = sqlhosts.write(sqlhosts.group("g1"), sqlhosts.entry("s1", silent, group="g1"),
                              sqlhosts.entry("s2", second, group="g1"))
        started = time.monotonic()
        with nivradb.connect(self.dsn(path) + "CONNECT_TIMEOUT=0.3;", USER, PASSWORD) as conn:
            conn.ping()
        assert time.monotonic() - started < 10 * 0.3
        assert len(second.logins) == 1

    def test_member_that_stalls_after_the_login_is_named(self, sqlhosts, sqli_server) -> None:
        sqli_server.script("SQ_PROTOCOLS", fault=Stall())
        path = sqlhosts.write(sqlhosts.group("g1"), sqlhosts.entry("s1", sqli_server, group="g1"))
        with pytest.raises(nivradb.OperationalError) as info:
            nivradb.connect(self.dsn(path) + "CONNECT_TIMEOUT=0.3;", USER, PASSWORD)
        assert str(info.value) == (
            f"network error: timed out (negotiation: server s1 at 127.0.0.1:{sqli_server.port})"
        )

    @pytest.mark.parametrize(
        "group, head",
        [
            ("g1", "could not connect to any server of group g1 in the sqlhosts file {path!r}:"),
            # Without NIVRASYSSERVER the file's ungrouped entries are tried: no group to name.
            (None, "could not connect to any ungrouped server in the sqlhosts file {path!r}:"),
        ],
    )
    def test_all_members_fail(self, sqlhosts, start_server, group, head) -> None:
        first, second = start_server(), start_server()
        first.script("login", LoginAnswer.reject())
        second.script("login", LoginAnswer.close())
        members = [sqlhosts.entry(name, server, group=group)
                   for name, server in (("s1", first), ("s2", second))]
        path = sqlhosts.write(*([sqlhosts.group(group)] if group else []), *members)
        with pytest.raises(nivradb.OperationalError) as info:
            nivradb.connect(self.dsn(path, group), USER, PASSWORD)
        assert code_of(info) == "ERR_CONNECT_GROUP"
        assert info.value.details["group_name"] == group
        assert str(info.value).split("\n")[0] == head.format(path=path)
        lines = info.value.details["error"].split("\n")
        assert lines[0].startswith("s1: ") and "rejected" in lines[0]
        assert lines[1].startswith("s2: ") and len(lines) == 2

    def test_names_from_the_file_are_shown_escaped_and_cut(self, sqlhosts) -> None:
        # A terminal's escape in a name is shown, not acted on; a long one is cut.
        group, member = "g\x1b" + "g" * 5000, "m\x1b" + "m" * 5000
        path = sqlhosts.write(
            sqlhosts.group(group), sqlhosts.entry(member, ("127.0.0.1", unused_port()), group=group)
        )
        with pytest.raises(nivradb.OperationalError) as info:
            nivradb.connect(self.dsn(path, group), USER, PASSWORD)
        message = str(info.value)
        assert "\x1b" not in message and len(message) < 1000 + len(path)
        assert message.startswith("could not connect to any server of group 'g\\x1bggg")
        assert info.value.details["error"].startswith("'m\\x1bmmm")

    def test_member_at_an_ipv6_address(self, sqlhosts) -> None:
        path = sqlhosts.write(sqlhosts.group("g1"), "s1\tonsoctcp\t::1\t9088\tg=g1")
        with pytest.raises(nivradb.OperationalError) as info:
            nivradb.connect(self.dsn(path), USER, PASSWORD)
        assert info.value.details["error"].startswith("s1: network error: ")
        assert info.value.details["error"].endswith(
            "; the driver supports IPv4 only (login: server s1 at ::1:9088)")

    def test_ungrouped_entries_and_missing_group(self, sqlhosts, sqli_server) -> None:
        path = sqlhosts.write(sqlhosts.entry("s1", sqli_server))
        nivradb.connect(self.dsn(path, group=None), USER, PASSWORD).close()
        with pytest.raises(nivradb.InterfaceError) as info:
            nivradb.connect(self.dsn(path, group="nosuch"), USER, PASSWORD)
        assert code_of(info) == "ERR_GROUP_NOT_FOUND"

    def test_tls_member_from_the_companion_file_then_plain_member(
        self, sqlhosts, start_server, tls_files
    ) -> None:
        secure, refusing, plain = start_server(tls="good"), start_server(tls="good"), \
            start_server()
        refusing.script("login", LoginAnswer.reject())
        path = sqlhosts.write(
            sqlhosts.group("g1"),
            sqlhosts.entry("tls1", refusing, "onsocssl", group="g1"),
            sqlhosts.entry("tcp1", plain, group="g1"),
            sqlhosts.group("g2"),
            sqlhosts.entry("tls2", secure, "ONSOCSSL", group="g2"),
            ext={"tls1": {"TLSVerifyCert": "verify", "TLSCACertificateFile": tls_files.ca_file},
                 "tls2": {"tlsverifycert": "Verify", "TLSCACertificateFile": tls_files.ca_file,
                          "TLSCertificateFile": tls_files.client_cert_file,
                          "TLSCertificateKeyFile": tls_files.client_key_encrypted_file,
                          "TLSCertificateKeyFilePasswd": tls_files.client_key_password}},
        )
        nivradb.connect(self.dsn(path), USER, PASSWORD).close()
        assert refusing.logins[0].net_type == "socssl"
        assert plain.logins[0].net_type == "soctcp"
        nivradb.connect(self.dsn(path, "g2"), USER, PASSWORD).close()
        assert secure.connections[0].client_cert is not None

    def test_member_verifying_without_ca_file_ends_the_connect(self, sqlhosts, start_server,
                                                              tls_files) -> None:
        # The TLS member cannot be checked as its companion section asks: the connect ends
        # there, and the plain member after it is not tried either.
        secure, plain = start_server(tls="good"), start_server()
        path = sqlhosts.write(
            sqlhosts.group("g1"),
            sqlhosts.entry("tls1", secure, "onsocssl", group="g1"),
            sqlhosts.entry("tcp1", plain, group="g1"),
            ext={"tls1": {"TLSVerifyCert": "verify"}},
        )
        with pytest.raises(nivradb.Error) as info:
            nivradb.connect(self.dsn(path), USER, PASSWORD)
        assert code_of(info) == "ERR_PARSE_SQLHOSTS_EXT"
        assert str(info.value).startswith(
            "cannot read the sqlhosts TLS settings file: TLSCACertificateFile not found: "
            f"{path}.ext asks to verify the certificate of server tls1")
        assert secure.connections == [] and plain.connections == []

    def test_empty_sqlhosts_path_names_no_file(self) -> None:
        with pytest.raises(nivradb.InterfaceError) as info:
            nivradb.connect("nivraxe:SQLH_FILE=;HOST=127.0.0.1;SERVICE=1;", USER, PASSWORD)
        assert code_of(info) == "ERR_INVALID_DSN_VALUE"
        assert "SQLH_FILE value '' is not valid: empty" in str(info.value)


class TestBrokenSessions:
    REPLY_SIZE = 6  # SQ_TXSTATE with its state, then SQ_EOT

    @pytest.mark.parametrize("cut", range(1, REPLY_SIZE))
    def test_reply_in_pieces(self, sqli_server: SqliServer, cut: int) -> None:
        with connect(sqli_server) as conn:
            sqli_server.script("SQ_TXSTATE", [("SQ_TXSTATE", {"tx_state": 1}), EOT],
                               fault=Split(cut, pause=0.005))
            assert conn.transaction_in_progress is True
            assert conn.transaction_in_progress is False  # the stream is still in step

    def test_negotiation_reply_in_pieces(self, sqli_server: SqliServer) -> None:
        for cut in range(1, 16):
            sqli_server.script("SQ_PROTOCOLS", fault=Split(cut, pause=0.002))
            connect(sqli_server).close()

    @pytest.mark.parametrize("fault", [Close(0), Close(3), Reset(3), Stall(3)])
    def test_server_gone_mid_reply(self, sqli_server: SqliServer, fault) -> None:
        conn = connect(sqli_server, READ_TIMEOUT=0.5)
        sqli_server.script("SQ_TXSTATE", fault=fault)
        started = time.monotonic()
        with pytest.raises(nivradb.OperationalError):
            conn.ping()
        assert time.monotonic() - started < 10 * 0.5
        assert state(conn)["socket"] is None and state(conn)["server_connected"] is False
        with pytest.raises(nivradb.InterfaceError):
            conn.ping()
        impl = conn._impl
        conn.close()  # the session is over: closing does nothing, and raises nothing
        conn.close()
        assert state(impl)["protocol"] is None

    @pytest.mark.parametrize(
        ("answer", "reported"),
        [
            # The server is gone or silent: the session is over, and nothing is said.
            ({"fault": Close(0)}, None),
            ({"fault": Reset(0)}, None),
            ({"fault": Stall(0)}, None),
            # The server answers the goodbye with an error of its own: that is reported.
            ({"reply": [server_error(-999, b"no"), ("SQ_EOT", {})]}, nivradb.DatabaseError),
        ],
        ids=["closed", "reset", "silent", "server-error"],
    )
    def test_close_from_a_destructor_still_ends(
        self,
        sqli_server: SqliServer,
        monkeypatch: pytest.MonkeyPatch,
        answer: dict,
        reported: type | None,
    ) -> None:
        # Only the types are kept: a kept report holds its traceback, and with it this frame.
        seen = []
        monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u.exc_type))
        conn = connect(sqli_server, READ_TIMEOUT=0.3)
        impl = conn._impl
        sqli_server.script("SQ_EXIT", **answer)
        assert impl.close(True) is None
        assert seen == ([reported] if reported else [])
        after = state(impl)
        assert after["protocol"] is None and after["server_connected"] is False
        conn._impl = None

    def test_waiting_for_a_reply_lets_other_threads_run(self, sqli_server: SqliServer) -> None:
        # The waiter's request is at the server, whose answer never comes: this thread runs
        # while the waiter is still inside its wait, which a wait that kept the interpreter
        # lock would not let it do before the READ_TIMEOUT.
        conn = connect(sqli_server, READ_TIMEOUT=60)
        sqli_server.script("SQ_TXSTATE", fault=Stall())
        sent = len(sqli_server.requests)
        failed = []
        waiter = threading.Thread(target=lambda: failed.append(
            pytest.raises(nivradb.OperationalError, conn.ping)))
        waiter.start()
        while len(sqli_server.requests) == sent:
            time.sleep(0.01)
        assert sum(range(100_000)) and waiter.is_alive()
        conn.close()  # from this thread: the waiter's exchange is cut
        waiter.join(60)
        assert failed and not waiter.is_alive()
        conn.close()  # the session is over: nothing to tell, and no error


@pytest.fixture
def trace_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """A trace file for the connections of the test, with packet dumps; the process-wide
    trace is restored afterwards."""
    st = driver.sqli_trace
    saved = (st.disabled, st.logger.disabled, list(st.logger.handlers))
    monkeypatch.setenv("PACKETDEBUG", "1")
    path = tmp_path / "trace.log"
    yield path
    for handler in list(st.logger.handlers):
        if handler not in saved[2]:
            st.logger.removeHandler(handler)
            handler.close()
    st.disabled, st.logger.disabled = saved[:2]


class TestSecrets:
    def test_password_never_shows(self, sqli_server: SqliServer, trace_file: Path) -> None:
        conn = connect(sqli_server, TRACE_FILE=trace_file)
        conn.ping()
        impl = conn._impl
        texts = [repr(conn), repr(impl), str(vars(conn))]
        with pytest.raises(TypeError) as info:
            pickle.dumps(impl)
        texts.append(str(info.value))
        conn.close()
        trace = trace_file.read_text()
        assert "SQ_TXSTATE" in trace and "SEND >>>>" in trace
        for text in (trace, *texts):
            assert PASSWORD not in text
            assert PASSWORD.encode().hex(" ") not in text
        assert sqli_server.logins[0].password == PASSWORD

    def test_destructor_close_is_silent_only_while_it_runs(
        self, sqli_server: SqliServer, trace_file: Path
    ) -> None:
        first = connect(sqli_server, TRACE_FILE=trace_file)
        second = connect(sqli_server)
        first._impl.close(True)
        first._impl = None
        before = trace_file.read_text()
        second.commit()
        assert "SQ_EXIT" not in before
        assert "SQ_COMMIT" in trace_file.read_text()[len(before):]
        second.close()
