"""The SQLI test server: a threaded TCP (or TLS) listener speaking the login and the
token exchange.

Each accepted connection runs on a thread of its own:

1. read the login packet, parse and record it, and answer it (accept, reject, redirect,
   close without answer, silence, or raw bytes);
2. then, in a loop: read one request list up to its `SQ_EOT` (or `SQ_EXIT`) with the
   connection's `StreamState`, record it, answer it, until the client closes, sends
   `SQ_EXIT`, a fault ends the connection, or the server stops.

Answers come from the connection's `Session` (made by `session_factory`; the default is
`ScriptedSession`), unless a rule of the server's script takes the request over: a rule
names what it matches ("login", a request list's first token name, a predicate over the
tokens, or None for anything), and brings a reply, a fault, or both.
"""

from __future__ import annotations

import copy
import selectors
import socket
import ssl
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from . import tokens as _tokens  # noqa: F401  (the package import registers every codec)
from .faults import Fault, ResetDuringRequest, Stall, send_all
from .login import SL_HEADER_SIZE, LoginFormatError, LoginPacket, encode_login_answer, parse_login
from .scripted import ScriptedSession
from .session import CLOSE, SILENT, LoginAnswer, Reply, Session, Token
from .stream import StreamState
from .tokens import (
    END_NAMES,
    REPLY,
    REQUEST,
    UnknownToken,
    codec_for_code,
    decode_token,
    decode_tokens,
    encode_all,
    reads_in_stream,
)
from .wire import Reader, ShortRead

LOGIN = "login"
REQUEST_LIST = "request"
READING = "reading"  # a request still arriving: its first token is known, not the rest
END_CODES = (b"\x00\x0c", b"\x00\x38")  # SQ_EOT, SQ_EXIT: a request list ends with one
QUIET = 0.2  # a request that stays incomplete this long is read as it stands

Matcher = str | Callable[[list[Token]], bool] | None
ScriptedReply = Reply | LoginAnswer | Callable[..., Any] | None


class _Stopping(Exception):
    """The server stops, or the peer has gone: the connection ends quietly."""


@dataclass
class Rule:
    on: Matcher
    reply: ScriptedReply = None
    fault: Fault | None = None
    times: int | None = 1  # None: every time

    def matches(self, kind: str, requests: list[Token]) -> bool:
        if self.times == 0:
            return False
        if (kind == READING) != isinstance(self.fault, ResetDuringRequest):
            return False
        if kind == LOGIN or self.on == LOGIN:
            return kind == self.on
        if self.on is None:
            return True
        if isinstance(self.on, str):
            return bool(requests) and requests[0][0] == self.on
        return bool(self.on(requests))


@dataclass
class Connection:
    """One client connection as the server saw it (`login` stays None when it ended
    before its login, as after a refused TLS handshake)."""

    peer: tuple[str, int]
    session: Session
    state: StreamState = field(default_factory=StreamState)
    login: LoginPacket | None = None
    client_cert: dict[str, Any] | None = None  # TLS: the certificate the client sent
    requests: list[list[Token]] = field(default_factory=list)
    ended: threading.Event = field(default_factory=threading.Event)
    # The bytes of the request list still arriving, from its first; the tokens read of it
    # so far, the bytes they took, and the stream state as they taught it (the
    # connection's own `state` learns only from whole lists).
    pending: bytearray = field(default_factory=bytearray)
    decoded: list[Token] = field(default_factory=list)
    decoded_to: int = 0
    reading: StreamState | None = None


class SqliServer:
    """A listener on `host` (an ephemeral port unless one is given), TLS when an
    `ssl_context` (server side) is given. Use it as a context manager or call `start` and
    `stop`.

    With `record` (the default, what tests inspect) the server keeps every login, request
    list and answer, and every connection, for as long as it runs. A server run as a
    program for hours keeps none of them (`record=False`): each request would otherwise
    stay in memory, values and all, and a connection is forgotten when it ends."""

    def __init__(
        self,
        session_factory: Callable[[], Session] | None = None,
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        ssl_context: ssl.SSLContext | None = None,
        record: bool = True,
    ) -> None:
        self.session_factory = session_factory or ScriptedSession
        self.record = record
        self.host = host
        self.ssl_context = ssl_context
        self._requested_port = port
        self.port = 0
        self.rules: list[Rule] = []
        self.logins: list[LoginPacket] = []
        self.requests: list[list[Token]] = []  # every request list, all connections, in order
        self.request_bytes: list[bytes] = []  # the bytes of each
        self.replies: list[bytes] = []  # the bytes of each answer, before any fault
        self.connections: list[Connection] = []
        self.errors: list[str] = []  # what went wrong on the server's side
        self.handshake_errors: list[str] = []  # TLS handshakes that failed (or were refused)
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self._acceptor: threading.Thread | None = None
        self._sockets: set[socket.socket] = set()
        # Stopping wakes every thread at once: a byte on this pair wakes those that wait for
        # something to read (it is never read, so it stays readable), and the shut-down
        # sockets end the reads and writes under way.
        self._wake_reader, self._wake_writer = socket.socketpair()

    # -- scripting -------------------------------------------------------------------------

    def script(
        self,
        on: Matcher,
        reply: ScriptedReply = None,
        *,
        fault: Fault | None = None,
        times: int | None = 1,
    ) -> Rule:
        """Takes over the next `times` requests that `on` matches (None: always).

        `on` is "login", the first token name of a request list, a predicate over the
        request tokens, or None for any request list. `reply` replaces the session's
        answer: (name, fields) pairs or bytes for a request list, or a callable
        `(requests, state)` giving one; a `LoginAnswer` (or a callable `(packet)` giving
        one) for a login. With `fault` alone the session answers and the fault sends it;
        a `ResetDuringRequest` acts while the request is still arriving, when only its
        first token is known (give `on` as a token name or None for it). Rules are tried
        in the order given."""
        rule = Rule(on, reply, fault, times)
        with self._lock:
            self.rules.append(rule)
        return rule

    def _take_rule(self, kind: str, requests: list[Token]) -> Rule | None:
        with self._lock:
            for rule in self.rules:
                if rule.matches(kind, requests):
                    if rule.times is not None:
                        rule.times -= 1
                    return rule
        return None

    # -- life ------------------------------------------------------------------------------

    @property
    def address(self) -> tuple[str, int]:
        return self.host, self.port

    def start(self) -> SqliServer:
        listener = socket.create_server((self.host, self._requested_port))
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._acceptor = self._spawn(self._accept_loop, "sqli-accept")
        return self

    def stop(self) -> None:
        """Stops accepting, ends every connection and waits for every thread."""
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._wake_writer.send(b"\x00")
        if self._acceptor is not None:
            self._acceptor.join(5)  # no connection thread starts after this
        with self._lock:
            live = list(self._sockets)
        for sock in live:
            _shut_down(sock)
        with self._lock:
            threads = list(self._threads)
        # A session ends at once when its socket is shut down; the bound is generous for a
        # machine loaded by a sanitizer run, where its clean-up can take seconds.
        for thread in threads:
            thread.join(30)
        if self._listener is not None:
            self._listener.close()
        with self._lock:
            leftover = list(self._sockets)
        for sock in leftover:
            sock.close()
        self._wake_reader.close()
        self._wake_writer.close()

    def __enter__(self) -> SqliServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def dsn(self, **pairs: object) -> str:
        """A connection string to this server: HOST and SERVICE (and PROTOCOL for TLS),
        then the given pairs, which may also replace those."""
        pieces: dict[str, object] = {"HOST": self.host, "SERVICE": self.port}
        if self.ssl_context is not None:
            pieces["PROTOCOL"] = "onsocssl"
        pieces.update(pairs)
        return "nivraxe:" + "".join(f"{key}={value};" for key, value in pieces.items())

    @property
    def alive_threads(self) -> list[threading.Thread]:
        with self._lock:
            return [t for t in self._threads if t.is_alive()]

    def wait_idle(self, timeout: float = 5.0) -> bool:
        """Waits until every connection so far has ended."""
        for conn in list(self.connections):
            if not conn.ended.wait(timeout):
                return False
        return True

    def _spawn(self, target: Callable[..., None], name: str, *args: Any) -> threading.Thread:
        thread = threading.Thread(target=target, args=args, name=name, daemon=True)
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()
        return thread

    def _accept_loop(self) -> None:
        assert self._listener is not None
        try:
            while self._wait_readable(self._listener, None):
                try:
                    sock, peer = self._listener.accept()
                except OSError:
                    break
                self._spawn(self._serve, f"sqli-conn-{peer[1]}", sock, peer)
        except _Stopping:
            pass

    def _wait_readable(self, sock: socket.socket, wait: float | None) -> bool:
        """Waits until `sock` has something to read (True), `wait` seconds pass (False;
        None waits without end) or the server stops (raises _Stopping)."""
        if self._stopping.is_set():
            raise _Stopping
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(sock, selectors.EVENT_READ)
                selector.register(self._wake_reader, selectors.EVENT_READ)
                ready = {key.fileobj for key, _ in selector.select(wait)}
        except (OSError, ValueError) as e:  # a socket closed under the wait
            raise _Stopping from e
        if self._wake_reader in ready or self._stopping.is_set():
            raise _Stopping
        return bool(ready)

    # -- one connection --------------------------------------------------------------------

    def _serve(self, sock: socket.socket, peer: tuple[str, int]) -> None:
        with self._lock:
            self._sockets.add(sock)
        conn: Connection | None = None
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(None)  # reads and writes wait until done or the server stops
            conn = Connection(peer, self.session_factory())
            with self._lock:
                self.connections.append(conn)
            if self.ssl_context is not None:
                sock = self._handshake(sock)
                conn.client_cert = sock.getpeercert() or None
            if self._login(sock, conn):
                while self._exchange(sock, conn):
                    pass
        except _Stopping:
            pass
        except Exception as e:  # noqa: BLE001 - recorded for the test, the connection ends
            self._error(f"{peer}: {type(e).__name__}: {e}")
        finally:
            sock.close()
            with self._lock:
                self._sockets.discard(sock)
            if conn is not None:
                try:
                    conn.session.close()
                finally:
                    conn.ended.set()
                    if not self.record:
                        with self._lock:
                            self.connections.remove(conn)

    def _handshake(self, sock: socket.socket) -> socket.socket:
        assert self.ssl_context is not None
        sock.settimeout(5)
        # Wrapping takes the plain socket's descriptor: the TLS socket is the one that a stop
        # shuts down, known before its handshake starts.
        tls = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self._lock:
            self._sockets.discard(sock)
            self._sockets.add(tls)
        try:
            if self._stopping.is_set():
                raise _Stopping
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            with self._lock:
                self._sockets.discard(tls)
                self.handshake_errors.append(f"{type(e).__name__}: {e}")
            tls.close()
            raise _Stopping from e  # the client refused the certificate, or left
        tls.settimeout(None)
        return tls

    def _error(self, text: str) -> None:
        with self._lock:
            self.errors.append(text)

    def _recv(self, sock: socket.socket, wait: float | None = None) -> bytes | None:
        """Bytes from the client; None when nothing came within `wait` seconds (None:
        wait until something comes). The client's close, or the server's stop, ends the
        connection."""
        if self._stopping.is_set():
            raise _Stopping
        # TLS may hold bytes already decrypted, which no wait would announce.
        pending = isinstance(sock, ssl.SSLSocket) and sock.pending()
        if not pending and not self._wait_readable(sock, wait):
            return None
        try:
            data = sock.recv(65536)
        except OSError as e:
            raise _Stopping from e
        if not data:
            raise _Stopping
        return data

    def _send(self, sock: socket.socket, data: bytes, fault: Fault | None) -> bool:
        if self.record:
            with self._lock:
                self.replies.append(data)
        try:
            if fault is not None:
                return fault.send(sock, data, self._stopping)
            send_all(sock, data, self._stopping)
        except OSError as e:
            raise _Stopping from e
        return True

    def _login(self, sock: socket.socket, conn: Connection) -> bool:
        data = bytearray()
        while len(data) < SL_HEADER_SIZE or len(data) < int.from_bytes(data[:2], "big"):
            data += self._recv(sock) or b""
        length = max(int.from_bytes(data[:2], "big"), SL_HEADER_SIZE)
        conn.pending += data[length:]
        try:
            packet = parse_login(bytes(data[:length]))
        except LoginFormatError as e:
            self._error(f"login: {e}")
            return False
        conn.login = packet
        if self.record:
            with self._lock:
                self.logins.append(packet)
        rule = self._take_rule(LOGIN, [])
        answer: Any = rule.reply if rule is not None and rule.reply is not None else None
        if callable(answer):
            answer = answer(packet)
        if answer is None:
            answer = conn.session.login(packet)
        fault = rule.fault if rule is not None else None
        if answer.kind == CLOSE:
            return False
        if answer.kind == SILENT:
            return Stall().send(sock, b"", self._stopping)
        return self._send(sock, encode_login_answer(answer), fault)

    def _exchange(self, sock: socket.socket, conn: Connection) -> bool:
        requests, raw = self._read_requests(sock, conn)
        if self.record:
            conn.requests.append(requests)
            with self._lock:
                self.requests.append(requests)
                self.request_bytes.append(raw)
        rule = self._take_rule(REQUEST_LIST, requests)
        reply: Any = rule.reply if rule is not None and rule.reply is not None else None
        if callable(reply):
            reply = reply(requests, conn.state)
        if reply is None:
            reply = conn.session.answer(requests, conn.state)
        if isinstance(reply, bytes | bytearray):
            data = bytes(reply)
            self._learn(data, conn.state)
        else:
            data = encode_all(reply, REPLY)
            # Only tokens read with the stream's state teach it (rows of a fetch never do).
            if any(reads_in_stream(name, REPLY) for name, _ in reply):
                self._learn(data, conn.state)
        goes_on = self._send(sock, data, rule.fault if rule is not None else None)
        return goes_on and requests[-1][0] != "SQ_EXIT"

    def _read_requests(self, sock: socket.socket, conn: Connection) -> tuple[list[Token], bytes]:
        """One request list up to its closing token. A list is decoded when the bytes end
        like one, or when the client has gone quiet; what follows its end stays pending."""
        quiet = False
        while True:
            if conn.pending and (quiet or bytes(conn.pending[-2:]) in END_CODES):
                found = self._decode(conn, final=quiet)
                if found is not None:
                    return found
            data = self._recv(sock, QUIET if conn.pending else None)
            quiet = data is None
            conn.pending += data or b""
            self._reset_while_reading(sock, conn)

    def _reset_while_reading(self, sock: socket.socket, conn: Connection) -> None:
        if len(conn.pending) < 2 or not any(
            isinstance(rule.fault, ResetDuringRequest) for rule in self.rules
        ):
            return
        try:
            first = codec_for_code(int.from_bytes(conn.pending[:2], "big"), REQUEST).name
        except UnknownToken:
            return
        with self._lock:
            for rule in self.rules:
                fault = rule.fault
                if (
                    isinstance(fault, ResetDuringRequest)
                    and len(conn.pending) >= fault.after
                    and rule.matches(READING, [(first, {})])
                ):
                    if rule.times is not None:
                        rule.times -= 1
                    break
            else:
                return
        fault.send(sock, b"", self._stopping)
        raise _Stopping

    def _decode(self, conn: Connection, final: bool) -> tuple[list[Token], bytes] | None:
        """The request list when its bytes have all come. Tokens are read once each: the
        ones read before the list was whole are kept, and the next attempt goes on from
        the first that was cut short, so a list costs time in proportion to its size
        however often the client pauses while sending it."""
        if conn.reading is None:
            conn.reading = copy.deepcopy(conn.state)
        r = Reader(conn.pending[conn.decoded_to :])
        while not r.at_end():
            start = r.pos
            try:
                conn.decoded.append(decode_token(r, REQUEST, conn.reading))
            except ShortRead:
                conn.decoded_to += start
                return None
            except Exception:
                if final:
                    raise
                conn.decoded_to += start
                return None  # perhaps only a part of the token: wait for the rest
            if conn.decoded[-1][0] in END_NAMES:
                break
        end = conn.decoded_to + r.pos
        conn.decoded_to = end
        if not conn.decoded or conn.decoded[-1][0] not in END_NAMES:
            return None
        requests, conn.decoded = conn.decoded, []
        conn.state.__dict__.update(conn.reading.__dict__)
        conn.reading, conn.decoded_to = None, 0
        raw = bytes(conn.pending[:end])
        del conn.pending[:end]
        return requests, raw

    @staticmethod
    def _learn(data: bytes, state: StreamState) -> None:
        """Lets the connection's state learn from its reply (the features the server
        offered, a file the client is asked to read)."""
        r = Reader(data)
        try:
            while not r.at_end():
                decode_tokens(r, REPLY, state)
        except (ShortRead, UnknownToken, ValueError):
            pass  # a reply that is not a token stream, as a test may send


def _shut_down(sock: socket.socket) -> None:
    """Ends the reads and writes under way on `sock` (from another thread): they return at
    once. A TLS socket is shut down beneath its TLS layer, which another thread may be
    using."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass  # not connected any more
