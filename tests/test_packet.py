"""Packet buffers and the socket transport, driven through nivradb._testing.

Expected byte vectors are built here with struct, never by the code under test.
"""

from __future__ import annotations

import math
import pickle
import socket
import struct
import threading
from collections.abc import Iterable

import pytest
from fake_socket import FakeSocket

from nivradb import _testing as T
from nivradb import driver
from nivradb.exceptions import Error

WIRE_LIMIT = 8388608


def error_code(excinfo: pytest.ExceptionInfo[BaseException]) -> str | None:
    assert isinstance(excinfo.value, Error), excinfo.value
    return excinfo.value.code


def recv_buffer(chunks: Iterable[bytes], size: int = 1024) -> tuple[driver.RecvBuffer, FakeSocket]:
    sock = FakeSocket(chunks, strict=True)
    transport = driver.Transport()
    T.set_from_socket(transport, sock)
    T.set_max_packet_size(transport, 8192)
    buf = driver.RecvBuffer(size)
    T.set_transport(buf, transport)
    return buf, sock


# (op, value, byte_order, struct format of the expected bytes)
FIXED_WIDTH = [
    ("uint8", 0, 2, ">B"),
    ("uint8", 255, 2, ">B"),
    ("int8", -1, 2, ">b"),
    ("int8", -128, 2, ">b"),
    ("uint16", 0xFFFE, 2, ">H"),
    ("uint16", 0x0102, 1, "<H"),
    ("int16", -1, 2, ">h"),
    ("int16", -32768, 1, "<h"),
    ("uint32", 1, 2, ">I"),
    ("uint32", 1, 1, "<I"),
    ("int32", -(2**31), 2, ">i"),
    ("int32", 0x12345678, 1, "<i"),
    ("uint64", 2**64 - 1, 2, ">Q"),
    ("uint64", 0x0102030405060708, 1, "<Q"),
    ("int64", -(2**63), 2, ">q"),
    ("int64", -5, 1, "<q"),
    ("float", 1.5, 2, ">f"),
    ("float", -0.25, 1, "<f"),
    ("double", -2.25, 2, ">d"),
    ("double", 1e300, 1, "<d"),
]


@pytest.mark.parametrize(("op", "value", "order", "fmt"), FIXED_WIDTH)
def test_fixed_width_codecs_round_trip_at_their_boundaries(
    op: str, value: float, order: int, fmt: str
) -> None:
    expected = struct.pack(fmt, value)
    buf = driver.Buffer()
    T.write(buf, op, value, order)
    assert T.get_data(buf) == expected

    rbuf, _ = recv_buffer([expected])
    assert T.read(rbuf, op, order) == value
    assert T.buffer_state(rbuf)[1:] == (len(expected), len(expected))


@pytest.mark.parametrize(
    ("value", "order", "expected"),
    [
        (2**32 + 2, 2, struct.pack(">II", 2, 1)),
        (-2, 2, bytes.fromhex("FFFFFFFE FFFFFFFF")),
        (5, 2, struct.pack(">II", 5, 0)),
        (2**32 + 2, 1, struct.pack(">II", 2, 1)[::-1]),
    ],
)
def test_serial8_travels_low_half_first(value: int, order: int, expected: bytes) -> None:
    buf = driver.Buffer()
    T.write(buf, "serial8", value, order)
    assert T.get_data(buf) == expected
    rbuf, _ = recv_buffer([expected])
    assert T.read(rbuf, "serial8", order) == value


def test_float_nan_keeps_its_image() -> None:
    image = b"\xff" * 8
    rbuf, _ = recv_buffer([image])
    assert math.isnan(T.read(rbuf, "double"))


@pytest.mark.parametrize(
    ("prefix", "data", "pad", "expected"),
    [
        (0, b"", True, b""),
        (0, b"abc", True, b"abc\x00"),
        (0, b"abc", False, b"abc"),
        (0, b"ab", True, b"ab"),
        (16, b"", True, b"\x00\x00"),
        (16, b"abc", True, struct.pack(">H", 3) + b"abc\x00"),
        (16, b"abc", False, struct.pack(">H", 3) + b"abc"),
        (32, b"abcd", True, struct.pack(">I", 4) + b"abcd"),
        (32, b"a", True, struct.pack(">I", 1) + b"a\x00"),
        (64, b"xyz", True, struct.pack(">Q", 3) + b"xyz\x00"),
    ],
)
def test_byte_string_writers(prefix: int, data: bytes, pad: bool, expected: bytes) -> None:
    buf = driver.Buffer()
    T.write_bytes(buf, data, pad, prefix)
    assert T.get_data(buf) == expected


@pytest.mark.parametrize(
    ("data", "size", "expected"),
    [
        (b"ab", 5, b"ab\x00\x00\x00"),
        (b"abcdefg", 5, b"abcde"),
        (b"abc", 3, b"abc"),
        (b"", 2, b"\x00\x00"),
    ],
)
def test_fixed_bytes_field(data: bytes, size: int, expected: bytes) -> None:
    buf = driver.Buffer(1)
    T.write(buf, "uint8", 0xEE)  # garbage must not leak into the zero fill
    T.reset(buf)
    T.write_fixed_bytes(buf, data, size)
    assert T.get_data(buf) == expected


@pytest.mark.parametrize("prefix", [0, 16, 32, 64, "fixed"])
def test_none_is_refused_before_anything_is_written(prefix: int | str) -> None:
    buf = driver.Buffer()
    T.write(buf, "uint8", 1)
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        if prefix == "fixed":
            T.write_fixed_bytes(buf, None, 4)
        else:
            T.write_bytes(buf, None, True, prefix)
    assert T.get_data(buf) == b"\x01"


def test_value_longer_than_its_prefix_is_refused_not_wrapped() -> None:
    buf = driver.Buffer()
    T.write_bytes(buf, b"x" * 65535, False, 16)
    assert T.get_data(buf)[:2] == b"\xff\xff"
    T.reset(buf)
    with pytest.raises(OverflowError, match="65536 bytes.*16-bit"):
        T.write_bytes(buf, b"x" * 65536, True, 16)
    assert T.get_data(buf) == b""


def test_byte_conversions() -> None:
    assert T.int_to_bytes(-2, 2) == struct.pack(">h", -2)
    assert T.int_to_bytes(-2, 4, 1) == struct.pack("<i", -2)
    assert T.int_to_bytes(0x1FF, 1, 1) == b"\xff"
    assert T.int_to_bytes(-3, 8) == struct.pack(">q", -3)
    assert T.uint_to_bytes(2**64 - 2, 8, 1) == struct.pack("<Q", 2**64 - 2)
    assert T.uint_to_bytes(0xDEADBEEF, 4, 1) == struct.pack("<I", 0xDEADBEEF)
    assert T.float_to_bytes(1.5) == struct.pack(">f", 1.5)
    assert T.double_to_bytes(1.5, 1) == struct.pack("<d", 1.5)
    assert T.bytes_to_uint32(struct.pack("<I", 7) + b"zz", 1) == 7
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        T.bytes_to_uint32(None)
    with pytest.raises(ValueError):
        T.bytes_to_uint32(b"abc")
    with pytest.raises(ValueError):
        T.int_to_bytes(1, 3)


class TestConstructionAndGrowth:
    def test_constructor_arguments(self) -> None:
        assert T.buffer_state(driver.Buffer()) == (1024, 0, 0)
        assert T.buffer_state(driver.SendBuffer(initial_size=10)) == (10, 0, 0)
        cb = print
        assert T.callback(driver.SendBuffer(4, cb)) is cb
        assert T.callback(driver.RecvBuffer(callback=cb)) is cb
        with pytest.raises(OverflowError, match="^can't convert negative value to size_t$"):
            driver.RecvBuffer(-1)
        with pytest.raises(TypeError):
            driver.Buffer(1, None, 3)
        with pytest.raises(MemoryError, match="exceeds the largest a buffer may hold"):
            driver.Buffer(2**62)

    @pytest.mark.parametrize("size", [2**40 + 1, 2**62, 2**63 + 5])
    def test_growth_beyond_the_storage_cap_is_refused_before_allocating(self, size: int) -> None:
        buf = driver.Buffer(8)
        T.write_bytes(buf, b"ab", False)
        with pytest.raises(MemoryError, match=r"^a buffer of \d+ bytes exceeds"):
            T.check_and_expand(buf, size)
        T.write_bytes(buf, b"cd", False)
        assert T.get_data(buf) == b"abcd"

    def test_fixed_width_write_doubles_once(self) -> None:
        buf = driver.Buffer(8192)
        T.write_bytes(buf, b"\x00" * 8191, False)
        T.write(buf, "uint16", 1)
        assert T.buffer_state(buf) == (16384, 8193, 0)

    @pytest.mark.parametrize(
        ("need", "capacity"), [(100, 8192), (8192, 8192), (16384, 16384), (20000, 21024)]
    )
    def test_check_and_expand(self, need: int, capacity: int) -> None:
        buf = driver.Buffer(8192)
        T.check_and_expand(buf, need)
        assert T.buffer_state(buf)[0] == capacity

    @pytest.mark.parametrize("size", [0, 1])
    def test_tiny_buffers_grow_to_fit(self, size: int) -> None:
        buf = driver.SendBuffer(size)
        T.write(buf, "uint64", 2**64 - 1)
        T.write_bytes(buf, b"abc", True, 16)
        expected = b"\xff" * 8 + b"\x00\x03abc\x00"
        assert T.get_data(buf) == expected

        rbuf, _ = recv_buffer([expected[:1], expected[1:]], size)
        assert T.read(rbuf, "uint64") == 2**64 - 1
        assert T.read_bytes_with_length(rbuf, 16) == b"abc"

    def test_get_data_slices(self) -> None:
        buf = driver.Buffer()
        assert T.get_data(buf) == b""
        T.write_bytes(buf, b"abcdef")
        assert T.get_data(buf, 2) == b"cdef"
        assert T.get_data(buf, 1, 2) == b"bc"
        assert T.get_data(buf, 9) == b""


class TestFlush:
    @pytest.fixture(autouse=True)
    def small_limit(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 16, raising=False)

    def test_byte_string_write_reaching_the_limit_flushes_at_once(self) -> None:
        seen: list[tuple[object, bytes]] = []
        buf = driver.SendBuffer(8, lambda b: seen.append((b, T.get_data(b))))
        T.write_bytes(buf, b"x" * 15, False)
        assert seen == []
        T.write_bytes(buf, b"y")
        assert seen == [(buf, b"x" * 15 + b"y\x00")]
        assert T.buffer_state(buf)[1] == 0
        seen.clear()

    def test_fixed_width_writes_wait_for_the_next_byte_string(self) -> None:
        seen: list[bytes] = []
        buf = driver.SendBuffer(8, lambda b: seen.append(T.get_data(b)))
        for _ in range(4):
            T.write(buf, "uint32", 7)
        assert seen == []
        T.write_bytes(buf, b"")
        assert seen == [struct.pack(">4I", 7, 7, 7, 7)]

    def test_prefix_and_data_stay_together(self) -> None:
        seen: list[bytes] = []
        buf = driver.SendBuffer(8, lambda b: seen.append(T.get_data(b)))
        T.write_bytes(buf, b"z" * 15, False, 16)
        assert seen == [b"\x00\x0f" + b"z" * 15]

    def test_failing_callback_keeps_the_bytes(self) -> None:
        def fail(_: object) -> None:
            raise RuntimeError("boom")

        buf = driver.SendBuffer(8, fail)
        with pytest.raises(RuntimeError, match="boom"):
            T.write_bytes(buf, b"q" * 16)
        assert T.get_data(buf) == b"q" * 16

    def test_buffer_without_callback_never_flushes(self) -> None:
        buf = driver.SendBuffer(8)
        T.write_bytes(buf, b"q" * 40)
        assert T.buffer_state(buf)[1] == 40

    def test_transport_callback_sends_the_part_packed_so_far(self) -> None:
        sock = FakeSocket()
        transport = driver.Transport()
        T.set_from_socket(transport, sock)
        buf = driver.SendBuffer(8, T.flush_callback(transport))
        T.set_transport(buf, transport)
        T.write_bytes(buf, b"a" * 20)
        T.write(buf, "uint16", 9)
        T.send_packet(buf)
        assert sock.sent == b"a" * 20 + b"\x00\x09"
        assert sock.send_sizes == [20, 2]
        assert T.buffer_state(buf)[1] == 0


# A reply mixing every reader; (reader call, expected value).
REPLY_FIELDS: list[tuple[tuple, object]] = [
    (("read", "uint8"), 0xFE),
    (("read", "int16"), -2),
    (("read_bytes_with_length", 16), b"abc"),
    (("read", "uint32"), 0xCAFEBABE),
    (("read_bytes_with_length", 32, True), struct.pack(">I", 5) + b"hello"),
    (("read", "double"), 3.5),
    (("skip_bytes", 3), None),
    (("read", "serial8"), 2**40 + 7),
    (("read_bytes", 3, False), b"xyz"),
    (("read_bytes_with_length", 64), b""),
    (("read", "int64"), -(2**62)),
    (("read_bytes", 1), b"!"),
    (("read", "float", 1), 0.5),
]
REPLY = b"".join(
    [
        struct.pack(">Bh", 0xFE, -2),
        struct.pack(">H", 3) + b"abc\x00",
        struct.pack(">I", 0xCAFEBABE),
        struct.pack(">I", 5) + b"hello\x00",
        struct.pack(">d", 3.5),
        b"\x01\x02\x03",
        struct.pack(">II", 7, 2**8),
        b"xyz",
        struct.pack(">Q", 0),
        struct.pack(">q", -(2**62)),
        b"!\x00",
        struct.pack("<f", 0.5),
    ]
)


def read_reply(buf: driver.RecvBuffer) -> list[object]:
    values = []
    for call, _ in REPLY_FIELDS:
        name, *args = call
        values.append(getattr(T, name)(buf, *args))
    return values


EXPECTED_VALUES = [value for _, value in REPLY_FIELDS]


class TestReaders:
    @pytest.mark.parametrize("cut", range(len(REPLY) + 1))
    def test_reply_split_at_every_offset_decodes_the_same(self, cut: int) -> None:
        buf, sock = recv_buffer([REPLY[:cut], REPLY[cut:]] if 0 < cut < len(REPLY) else [REPLY])
        assert read_reply(buf) == EXPECTED_VALUES
        assert sock.chunks == []
        assert T.buffer_state(buf)[1:] == (T.buffer_state(buf)[2],) * 2

    def test_one_byte_per_receive_over_a_socketpair(self) -> None:
        a, b = socket.socketpair()
        with a, b:
            transport = driver.Transport()
            T.set_from_socket(transport, a)
            T.set_max_packet_size(transport, 1)
            buf = driver.RecvBuffer(1)
            T.set_transport(buf, transport)
            b.sendall(REPLY)
            assert read_reply(buf) == EXPECTED_VALUES

    def test_short_read_moves_unread_bytes_to_the_front(self) -> None:
        buf, _ = recv_buffer([b"\x00\x01abcd", b"efghij"], size=8)
        T.read(buf, "uint16")
        T.check_and_recv(buf, 10)
        assert T.buffer_state(buf)[1:] == (10, 0)
        assert T.read_bytes(buf, 10) == b"abcdefghij"

    def test_reads_of_nothing_never_pull(self) -> None:
        buf = driver.RecvBuffer()  # no transport: a pull would raise
        assert T.read_bytes(buf, 0) == b""
        T.skip_bytes(buf, 0)
        T.check_and_recv(buf, 0)

    def test_length_prefix_alone_then_data(self) -> None:
        buf, _ = recv_buffer([b"\x00\x03", b"abc\x00"])
        assert T.read_bytes_with_length(buf, 16, True) == b"\x00\x03abc"
        assert T.buffer_state(buf)[1:] == (4, 4)  # pad consumed after the move to the front

    def test_skip_never_consumes_a_pad_byte(self) -> None:
        buf, _ = recv_buffer([b"abcd"])
        T.skip_bytes(buf, 3)
        assert T.read(buf, "uint8") == ord("d")

    def test_wait_for_packets_sync_drops_an_old_reply(self) -> None:
        buf, _ = recv_buffer([b"old!", b"\x00\x07"])
        T.read(buf, "uint8")
        T.wait_for_packets_sync(buf)
        assert T.buffer_state(buf)[1:] == (2, 0)
        assert T.read(buf, "uint16") == 7

    def test_read_view_is_the_storage_itself(self) -> None:
        buf, _ = recv_buffer([b"\x00\x02hi\x01\x02\x03\x00"])
        T.read(buf, "uint16")
        assert T.read_view(buf, 2) == b"hi"
        assert T.read_view(buf, 3) == b"\x01\x02\x03"
        assert T.buffer_state(buf)[2] == 8

    @pytest.mark.parametrize(
        ("prefix", "reply"),
        [
            (32, struct.pack(">I", 0xFFFFFFFF)),
            (64, struct.pack(">Q", 2**64 - 1)),
            (64, struct.pack(">Q", 2**63 + 1)),
            (32, struct.pack(">I", WIRE_LIMIT + 1)),
        ],
    )
    def test_hostile_lengths_are_refused_without_waiting(self, prefix: int, reply: bytes) -> None:
        buf, sock = recv_buffer([reply])  # a pull would hit the end of the chunks
        with pytest.raises(Error) as excinfo:
            T.read_bytes_with_length(buf, prefix)
        assert error_code(excinfo) == "ERR_INVALID_REPLY"
        assert T.buffer_state(buf)[0] < 2 * WIRE_LIMIT
        assert sock.chunks == []

    @pytest.mark.parametrize("count", [2**64 - 1, 2**63, WIRE_LIMIT + 1])
    def test_oversized_counts_are_refused(self, count: int) -> None:
        buf, _ = recv_buffer([b"abcd"])
        for op in ("read_bytes", "read_view", "skip_bytes", "check_and_recv"):
            with pytest.raises(Error) as excinfo:
                getattr(T, op)(buf, count)
            assert error_code(excinfo) == "ERR_INVALID_REPLY"

    def test_limit_follows_the_module_attribute(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 4, raising=False)
        buf, _ = recv_buffer([b"abcd", b"e"])
        assert T.read_bytes(buf, 4) == b"abcd"
        with pytest.raises(Error):
            T.read_bytes(buf, 5)

    @pytest.mark.parametrize(
        ("setting", "error"),
        [(-1, ValueError), (2**64, ValueError), ("x", TypeError), (1.5, TypeError)],
    )
    def test_unusable_limit_is_refused_by_name(
        self, monkeypatch: pytest.MonkeyPatch, setting: object, error: type[Exception]
    ) -> None:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", setting)
        buf, _ = recv_buffer([b"abcd"])
        with pytest.raises(error, match="^MAX_BUFFER_SIZE must be"):
            T.read_bytes(buf, 4)
        with pytest.raises(error, match="^MAX_BUFFER_SIZE must be"):
            T.write_bytes(driver.SendBuffer(16, print), b"ab")

    def test_peer_closing_mid_value_is_a_clean_error(self) -> None:
        a, b = socket.socketpair()
        with a:
            transport = driver.Transport()
            T.set_from_socket(transport, a)
            T.set_max_packet_size(transport, 8192)
            buf = driver.RecvBuffer(16)
            T.set_transport(buf, transport)
            b.sendall(struct.pack(">I", 10) + b"abc")
            b.close()
            with pytest.raises(Error) as excinfo:
                T.read_bytes_with_length(buf, 32)
            assert error_code(excinfo) == "ERR_CONNECTION_CLOSED"


def transport_with(sock: object, packet_size: int = 8192) -> driver.Transport:
    transport = driver.Transport()
    T.set_from_socket(transport, sock)
    T.set_max_packet_size(transport, packet_size)
    return transport


def send_buffer(data: bytes) -> driver.SendBuffer:
    buf = driver.SendBuffer()
    T.write_bytes(buf, data, False)
    return buf


def assert_closed_error(call: object, *args: object) -> None:
    with pytest.raises(Error) as excinfo:
        call(*args)  # type: ignore[operator]
    assert error_code(excinfo) == "ERR_CONNECTION_CLOSED"


class TestTransport:
    def test_fresh_transport(self) -> None:
        transport = driver.Transport()
        assert T.transport_state(transport) == (None, 0, False)
        assert_closed_error(T.read_packet, transport, driver.RecvBuffer())
        assert_closed_error(T.write_packet, transport, send_buffer(b"x"))

    def test_large_request_leaves_whole_and_in_order(self) -> None:
        sock = FakeSocket()
        sock.max_send = 8192
        payload = bytes(i % 251 for i in range(20000))
        buf = send_buffer(payload)
        assert T.write_packet(transport_with(sock), buf) == 0
        assert bytes(sock.sent) == payload
        assert sock.send_sizes == [8192, 8192, 3616]
        assert T.get_data(buf) == payload  # the caller resets the buffer

    # A socket with a time-out waits for room whenever the peer's buffers are full.
    @pytest.mark.parametrize("timeout", [None, 5.0])
    def test_large_request_over_a_socketpair(self, timeout: float | None) -> None:
        a, b = socket.socketpair()
        with a, b:
            a.settimeout(timeout)
            payload = bytes(range(256)) * (1000 if timeout is None else 16000)
            buf = driver.SendBuffer(8)
            T.set_transport(buf, transport_with(a))
            T.write_bytes(buf, payload)
            received = bytearray()
            b.settimeout(5)

            def drain() -> None:
                while len(received) < len(payload):
                    received.extend(b.recv(65536))

            reader = threading.Thread(target=drain)
            reader.start()
            T.send_packet(buf)
            reader.join()
            assert bytes(received) == payload
            assert T.buffer_state(buf)[1] == 0

    def test_send_packet_of_an_empty_buffer_sends_nothing(self) -> None:
        sock = FakeSocket()
        buf = driver.SendBuffer()
        T.set_transport(buf, transport_with(sock))
        T.send_packet(buf)
        assert sock.send_sizes == []

    def test_send_packet_without_transport_keeps_the_bytes(self) -> None:
        buf = send_buffer(b"abc")
        assert_closed_error(T.send_packet, buf)
        assert T.get_data(buf) == b"abc"

    def test_receive_appends_in_place_and_releases_its_view(self) -> None:
        sock = FakeSocket([b"abc"])
        buf = driver.RecvBuffer(2)
        T.write_bytes(buf, b"xy", False)
        T.read_packet(transport_with(sock, 5), buf)
        assert T.get_data(buf) == b"xyabc"
        (view,) = sock.views
        with pytest.raises(ValueError):
            view[0]  # noqa: B018 - a released view refuses access

    def test_receive_that_grows_its_own_buffer_is_refused(self) -> None:
        buf = driver.RecvBuffer(16)

        class FeedingSocket(FakeSocket):
            def recv_into(self, view: memoryview, nbytes: int) -> int:
                T.feed(buf, b"x" * 4096)  # would move the storage under the view
                view[:3] = b"abc"
                return 3

        transport = transport_with(FeedingSocket(), 8)
        with pytest.raises(BufferError):
            T.read_packet(transport, buf)
        assert T.transport_state(transport)[2] is True
        assert T.get_data(buf) == b""

    def test_send_that_grows_its_own_buffer_is_refused(self) -> None:
        buf = send_buffer(b"abc")

        class GrowingSocket(FakeSocket):
            def send(self, data: memoryview) -> int:
                T.write_bytes(buf, b"y" * 4096, False)
                return super().send(data)

        transport = transport_with(GrowingSocket())
        with pytest.raises(BufferError):
            T.write_packet(transport, buf)
        assert T.transport_state(transport)[2] is True

    def test_view_kept_by_the_socket_pins_the_storage(self) -> None:
        class KeepingSocket(FakeSocket):
            def recv_into(self, view: memoryview, nbytes: int) -> int:
                n = super().recv_into(view, nbytes)
                self.kept = view[:n]
                self.lender = view.obj
                return n

        sock = KeepingSocket([b"abc"])
        buf = driver.RecvBuffer(8)
        T.read_packet(transport_with(sock, 8), buf)
        with pytest.raises(BufferError):
            T.feed(buf, b"x" * 100)
        assert bytes(sock.kept) == b"abc"
        del sock.kept
        T.feed(buf, b"x" * 100)
        assert T.get_data(buf) == b"abc" + b"x" * 100
        with pytest.raises(BufferError):
            memoryview(sock.lender)  # returned storage is never lent again

    def test_unset_packet_size_still_receives(self) -> None:
        sock = FakeSocket([b"abc"])
        buf = driver.RecvBuffer()
        T.read_packet(transport_with(sock, 0), buf)
        assert T.get_data(buf) == b"abc"

    def test_peer_close_disconnects(self) -> None:
        a, b = socket.socketpair()
        b.close()
        transport = transport_with(a)
        buf = driver.RecvBuffer()
        assert_closed_error(T.read_packet, transport, buf)
        assert T.transport_state(transport)[0] is None
        assert a.fileno() == -1
        assert_closed_error(T.read_packet, transport, buf)

    def test_send_error_disconnects(self) -> None:
        class FailingSocket(FakeSocket):
            def send(self, data: memoryview) -> int:
                raise BrokenPipeError(32, "Broken pipe")

        sock = FailingSocket()
        transport = transport_with(sock)
        assert_closed_error(T.write_packet, transport, send_buffer(b"abc"))
        assert sock.closed
        assert T.transport_state(transport)[0] is None
        assert_closed_error(T.write_packet, transport, send_buffer(b"abc"))

    @pytest.mark.parametrize("peer", ["closed", "not reading"])
    def test_failed_send_over_a_socketpair_disconnects(self, peer: str) -> None:
        a, b = socket.socketpair()
        with a, b:
            a.settimeout(0.05)
            if peer == "closed":
                b.close()
            transport = transport_with(a)
            # More than the socket buffers hold, so that a peer that reads nothing stalls it.
            data = send_buffer(bytes(8 << 20))
            if peer == "closed":
                assert_closed_error(T.write_packet, transport, data)
            else:
                # A send that runs out of time says so, not that the server closed.
                with pytest.raises(TimeoutError):
                    T.write_packet(transport, data)
            assert T.transport_state(transport)[0] is None
            assert a.fileno() == -1

    def test_receive_timeout_leaves_the_transport_broken(self) -> None:
        a, b = socket.socketpair()
        with a, b:
            a.settimeout(0.05)
            transport = transport_with(a)
            buf = driver.RecvBuffer()
            with pytest.raises(TimeoutError):
                T.read_packet(transport, buf)
            b.sendall(b"late reply")
            assert_closed_error(T.read_packet, transport, buf)
            assert_closed_error(T.write_packet, transport, send_buffer(b"next"))
            assert T.get_data(buf) == b""
            assert T.transport_state(transport)[2] is True
            T.set_from_socket(transport, b)  # a new socket starts afresh
            assert T.transport_state(transport)[2] is False

    def test_connection_reset_is_a_closed_connection(self) -> None:
        class ResetSocket(FakeSocket):
            def recv_into(self, view: memoryview, nbytes: int) -> int:
                raise ConnectionResetError(104, "reset")

        sock = ResetSocket()
        transport = transport_with(sock)
        assert_closed_error(T.read_packet, transport, driver.RecvBuffer())
        assert not sock.closed
        assert T.transport_state(transport)[2] is True

    @pytest.mark.parametrize("result", [None, -1, 100, "3"])
    def test_socket_reporting_a_bad_count(self, result: object) -> None:
        class OddSocket(FakeSocket):
            def recv_into(self, view: memoryview, nbytes: int) -> object:
                return result

        transport = transport_with(OddSocket(), 8)
        with pytest.raises((TypeError, ValueError)):
            T.read_packet(transport, driver.RecvBuffer())
        assert T.transport_state(transport)[2] is True

    def test_disconnect(self) -> None:
        sock = FakeSocket()
        transport = transport_with(sock)
        assert T.disconnect(transport) == 0
        assert sock.closed
        assert T.disconnect(transport) == 0
        assert_closed_error(T.write_packet, transport, send_buffer(b"abc"))
        assert sock.sent == b""

    def test_failing_close_keeps_the_socket(self) -> None:
        class StubbornSocket(FakeSocket):
            def close(self) -> None:
                raise OSError("cannot close")

        sock = StubbornSocket()
        transport = transport_with(sock)
        with pytest.raises(OSError, match="cannot close"):
            T.disconnect(transport)
        assert T.transport_state(transport)[0] is sock

    def test_pickling_keeps_packet_size_and_socket(self) -> None:
        transport = transport_with(None, 4096)
        restored = pickle.loads(pickle.dumps(transport))
        assert T.transport_state(restored) == (None, 4096, False)
        assert_closed_error(T.read_packet, restored, driver.RecvBuffer())

        T.set_from_socket(transport, FakeSocket([b"ok"]))
        restored = pickle.loads(pickle.dumps(transport))
        sock, size, broken = T.transport_state(restored)
        assert (type(sock), size, broken) == (FakeSocket, 4096, False)
        buf = driver.RecvBuffer()
        T.read_packet(restored, buf)
        assert T.get_data(buf) == b"ok"
