"""The transport's waits on a socket over a socketpair: a plain socket is used through its
descriptor, any other through its own methods, and both must behave alike when the peer
is slow, when the socket's time-out runs out, when a signal interrupts the wait (EINTR)
and when a non-blocking socket would block (EAGAIN)."""

from __future__ import annotations

import signal
import socket
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import pytest

from nivradb import _testing as T
from nivradb import driver
from nivradb import exceptions as exc

REPLY = b"reply"
# More than a socketpair's buffers hold, so that a send stalls until the peer reads.
LARGE = bytes(range(256)) * (16 << 10)
# Signals are sent every few milliseconds; the peer acts at the third one handled.
ACT_AT = 3
SIGNAL_INTERVAL = 0.005
# A signal sender gives up after this many and lets the peer act, so that a wait that
# never sees its signals fails instead of hanging.
MAX_SIGNALS = 4000


class MethodSocket(socket.socket):
    """A plain socket of a class of its own: the transport reaches it only through its
    methods, as it does a TLS socket."""


class Interrupted(Exception):
    """Raised by a signal handler."""


@dataclass
class Pair:
    transport: driver.Transport
    ours: socket.socket
    peer: socket.socket


@pytest.fixture(params=[socket.socket, MethodSocket], ids=["descriptor", "methods"])
def pair(request: pytest.FixtureRequest) -> Iterator[Pair]:
    a, peer = socket.socketpair()
    ours = request.param(a.family, a.type, a.proto, fileno=a.detach())
    transport = driver.Transport()
    T.set_from_socket(transport, ours)
    T.set_max_packet_size(transport, 8192)
    with ours, peer:
        yield Pair(transport, ours, peer)


@contextmanager
def signals(handler: Callable[[int], None], give_up: Callable[[], None]) -> Iterator[None]:
    """Sends SIGUSR1 to this (the main) thread every few milliseconds while the block runs;
    `handler` gets the count of signals handled so far. After MAX_SIGNALS the sender stops
    and calls `give_up`."""
    handled = 0

    def on_signal(signum: int, frame: object) -> None:
        nonlocal handled
        handled += 1
        handler(handled)

    main = threading.main_thread().ident
    assert main == threading.get_ident()
    go, stop = threading.Event(), threading.Event()

    def send() -> None:
        go.wait()
        for _ in range(MAX_SIGNALS):
            if stop.wait(SIGNAL_INTERVAL):
                return
            signal.pthread_kill(main, signal.SIGUSR1)
        give_up()

    # Once `go` is set the sender runs only when this thread lets go of the interpreter
    # lock, which in the block is while the transport waits: no signal is handled before
    # the wait begins.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    previous = signal.signal(signal.SIGUSR1, on_signal)
    sender = threading.Thread(target=send)
    sender.start()
    go.set()
    try:
        yield
    finally:
        stop.set()
        sender.join()
        signal.signal(signal.SIGUSR1, previous)
        sys.setswitchinterval(interval)
    assert handled >= 1


def raise_first(count: int) -> None:
    if count == 1:
        raise Interrupted


def drain(peer: socket.socket, size: int, into: bytearray) -> threading.Thread:
    def run() -> None:
        while len(into) < size:
            into.extend(peer.recv(1 << 16))

    reader = threading.Thread(target=run)
    reader.start()
    return reader


def is_broken(transport: driver.Transport) -> bool:
    return T.transport_state(transport)[2] is True


# case, socket time-out, what happens while the transport waits, outcome (the bytes
# received, or the exception)
RECEIVES = [
    ("data waiting, blocking", None, "sent before", REPLY),
    ("data waiting, time-out", 5.0, "sent before", REPLY),
    ("data waiting, non-blocking", 0.0, "sent before", REPLY),
    ("EINTR, then data, blocking", None, "sent after signals", REPLY),
    ("EINTR, then data, time-out", 30.0, "sent after signals", REPLY),
    ("EINTR, handler raises, blocking", None, "handler raises", Interrupted),
    ("EINTR, handler raises, time-out", 30.0, "handler raises", Interrupted),
    ("nothing within the time-out", 0.05, "nothing", TimeoutError),
    ("EAGAIN, non-blocking", 0.0, "nothing", BlockingIOError),
]


# A later receive of a reply (its first part already in) is tried before it waits: each
# case runs for the first receive and for a later one.
@pytest.mark.parametrize("begun", [b"", b"first part "], ids=["first receive", "later receive"])
@pytest.mark.parametrize(
    "timeout, event, outcome", [c[1:] for c in RECEIVES], ids=[c[0] for c in RECEIVES]
)
def test_receive(
    pair: Pair, timeout: float | None, event: str, outcome: bytes | type[Exception],
    begun: bytes,
) -> None:
    buf = driver.RecvBuffer()

    def receive() -> None:
        T.read_packet(pair.transport, buf)

    if begun:
        pair.peer.sendall(begun)
        receive()
    pair.ours.settimeout(timeout)

    def send_reply() -> None:
        pair.peer.sendall(REPLY)

    def send_at(count: int) -> None:
        if count == ACT_AT:
            send_reply()

    if event == "sent before":
        pair.peer.sendall(REPLY)
    if isinstance(outcome, bytes):
        if event == "sent after signals":
            with signals(send_at, send_reply):
                receive()
        else:
            receive()
        assert T.get_data(buf) == begun + outcome
        assert not is_broken(pair.transport)
        return
    with pytest.raises(outcome):
        if event == "handler raises":
            with signals(raise_first, send_reply):
                receive()
        else:
            receive()
    # The rest of a reply may still come: the transport reads nothing more.
    assert is_broken(pair.transport)
    pair.peer.sendall(REPLY)
    with pytest.raises(exc.OperationalError) as info:
        receive()
    assert info.value.code == "ERR_CONNECTION_CLOSED"


# case, socket time-out, what happens while the send waits for room, outcome (None: every
# byte arrived, or the exception)
SENDS = [
    ("full, EINTR, then drained, blocking", None, "drained after signals", None),
    ("full, EINTR, then drained, time-out", 30.0, "drained after signals", None),
    ("full, EINTR, handler raises, blocking", None, "handler raises", Interrupted),
    ("full, the time-out runs out", 0.05, "nothing", TimeoutError),
    ("full, EAGAIN, non-blocking", 0.0, "nothing", exc.OperationalError),
]


@pytest.mark.parametrize(
    "timeout, event, outcome", [c[1:] for c in SENDS], ids=[c[0] for c in SENDS]
)
def test_send(
    pair: Pair, timeout: float | None, event: str, outcome: type[Exception] | None
) -> None:
    pair.ours.settimeout(timeout)
    buf = driver.SendBuffer()
    T.write_bytes(buf, LARGE, False)
    received = bytearray()
    readers: list[threading.Thread] = []

    def start_draining() -> None:
        readers.append(drain(pair.peer, len(LARGE), received))

    def drain_at(count: int) -> None:
        if count == ACT_AT:
            start_draining()

    if outcome is None:
        with signals(drain_at, start_draining):
            T.write_packet(pair.transport, buf)
        for reader in readers:
            reader.join()
        assert bytes(received) == LARGE
        assert not is_broken(pair.transport)
        return
    with pytest.raises(outcome) as info:
        if event == "handler raises":
            with signals(raise_first, start_draining):
                T.write_packet(pair.transport, buf)
        else:
            T.write_packet(pair.transport, buf)
    if outcome is exc.OperationalError:
        assert info.value.code == "ERR_CONNECTION_CLOSED"
    if outcome is not Interrupted:
        # A send that stops part way leaves the server out of step: the socket is closed.
        assert pair.ours.fileno() == -1
    assert is_broken(pair.transport)


class RefusingTimeouts(MethodSocket):
    """Refuses a settimeout once told to, as a socket in a bad state may."""

    refuse = False

    def settimeout(self, value: float | None) -> None:
        if self.refuse:
            self.refuse = False
            raise OSError("settimeout refused")
        super().settimeout(value)


def test_a_deadline_that_cannot_be_set_leaves_the_transport_as_it_was() -> None:
    ours, peer = socket.socketpair()
    sock = RefusingTimeouts(fileno=ours.detach())
    try:
        transport = driver.Transport()
        T.set_from_socket(transport, sock)
        sock.refuse = True
        with pytest.raises(OSError, match="settimeout refused"):
            T.with_deadline(transport, 0.01, lambda: None)
        assert sock.gettimeout() is None
        # No deadline stayed behind: a receive waits for a peer that answers later.
        threading.Timer(0.1, lambda: peer.sendall(REPLY)).start()
        buf = driver.RecvBuffer()
        T.read_packet(transport, buf)
        assert T.read_bytes(buf, len(REPLY), pad=False) == REPLY
    finally:
        sock.close()
        peer.close()
