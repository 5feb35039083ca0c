"""The protocol trace: record texts, hex dumps, trace files, the PACKETDEBUG and destructor
gates, and the token-list writer that feeds it."""

from __future__ import annotations

import logging
import re
import struct
from collections.abc import Iterator
from pathlib import Path

import pytest
from fake_socket import FakeSocket
from log_support import RULE, Capture, reference_dump

from nivradb import _testing as T
from nivradb import driver

TIME_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}$", re.M)


@pytest.fixture
def trace() -> Iterator[driver.SqliTrace]:
    """The process-wide trace, switched on, restored afterwards."""
    st = driver.sqli_trace
    saved = (st.disabled, st.logger.disabled, list(st.logger.handlers))
    st.disabled = False
    yield st
    for handler in st.logger.handlers:
        if handler not in saved[2]:
            st.logger.removeHandler(handler)
            handler.close()
    st.disabled, st.logger.disabled = saved[:2]


@pytest.fixture
def records(trace: driver.SqliTrace) -> Iterator[list[str]]:
    capture = Capture()
    trace.logger.addHandler(capture)
    yield capture.messages
    trace.logger.removeHandler(capture)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (b"", f"{RULE}\n\n{RULE}"),
        (b"ABC", f"{RULE}\n000000: 41 42 43{' ' * 40}\n{RULE}"),
        (
            bytes(range(16)),
            f"{RULE}\n000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n{RULE}",
        ),
        (
            bytes(range(17)),
            f"{RULE}\n000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
            f"000010: 10{' ' * 46}\n{RULE}",
        ),
        (b"\xff\x80", f"{RULE}\n000000: ff 80{' ' * 43}\n{RULE}"),
    ],
)
def test_hex_dump(data: bytes, expected: str) -> None:
    assert T.hex_dump(data) == expected


def test_hex_dump_offsets_keep_all_their_digits() -> None:
    dump = T.hex_dump(bytes(16 * 2**20 + 1))
    assert dump.splitlines()[-2] == "1000000: 00" + " " * 46


@pytest.mark.parametrize(
    ("value", "message"),
    [(None, "'NoneType' object is not subscriptable"), ("ab", "Expected bytes, got str")],
)
def test_hex_dump_refuses_non_bytes(value: object, message: str) -> None:
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        T.hex_dump(value)


def test_sqli_trace_is_a_plain_class_with_its_logger() -> None:
    cls = driver.SqliTrace
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "nivradb.driver"
    assert type(driver.sqli_trace) is cls
    logger = logging.getLogger("nivradb.driver")
    before = list(logger.handlers)
    fresh = cls()
    assert set(vars(fresh)) == {"disabled", "logger", "formatter"}
    assert fresh.disabled is True
    assert fresh.logger is logger
    assert logger.level == logging.DEBUG and logger.propagate is False
    assert fresh.formatter._fmt == "%(asctime)s\n%(message)s"
    assert logger.handlers == before


class Token:
    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text


@pytest.mark.parametrize(
    ("method", "arg", "expected"),
    [
        ("send", [], "C->S\n    "),
        ("recv", (), "S->C\n    "),
        (
            "send",
            [Token("SQ_A(1)\n        x: 1"), "plain"],
            "C->S\n    SQ_A(1)\n        x: 1\n    plain",
        ),
        ("recv", iter([Token("B"), 7]), "S->C\n    B\n    7"),
        ("send_data", b"AB", f"SEND >>>>\n{RULE}\n000000: 41 42{' ' * 43}\n{RULE}"),
        ("recv_data", b"", f"RECV >>>>\n{RULE}\n\n{RULE}"),
        (
            "send_data",
            bytes(range(256)) + bytes(64),
            "SEND >>>>\n" + reference_dump(bytes(range(256)) + bytes(64)),
        ),
        (
            "recv_data",
            bytes(321),
            "RECV >>>>\n" + reference_dump(bytes(320)) + "\n<hidden data 1 bytes>",
        ),
        (
            "send_data",
            bytes(range(200)) * 5,
            "SEND >>>>\n"
            + reference_dump((bytes(range(200)) * 2)[:320])
            + "\n<hidden data 680 bytes>",
        ),
    ],
)
def test_record_texts(records: list[str], method: str, arg: object, expected: str) -> None:
    getattr(driver.sqli_trace, method)(arg)
    assert records == [expected]


def test_full_dump_of_a_long_packet_has_twenty_lines(records: list[str]) -> None:
    driver.sqli_trace.send_data(bytes(5000))
    lines = records[0].splitlines()
    assert lines[-3].startswith("000130: ") and lines[-1] == "<hidden data 4680 bytes>"
    assert len([line for line in lines if line[:1] == "0"]) == 20


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("abc", "^Expected bytes, got str$"),
        (bytearray(b"ab"), "^Expected bytes, got bytearray$"),
        (5, "has no len"),
    ],
)
def test_data_records_refuse_non_bytes(records: list[str], value: object, message: str) -> None:
    with pytest.raises(TypeError, match=message):
        driver.sqli_trace.send_data(value)
    assert records == []


def test_failing_text_form_logs_nothing(records: list[str]) -> None:
    class Bad:
        def __str__(self) -> str:
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        driver.sqli_trace.send(["ok", Bad()])
    assert records == []


def test_list_emptied_by_a_text_form_is_traced_as_it_was(records: list[str]) -> None:
    class Clearing:
        def __init__(self, owner: list[object]) -> None:
            self.owner = owner

        def __str__(self) -> str:
            self.owner.clear()
            return "first"

    sqlis: list[object] = []
    sqlis += [Clearing(sqlis), Token("second")]
    driver.sqli_trace.send(sqlis)
    assert records == ["C->S\n    first\n    second"]


def file_records(path: Path) -> list[str]:
    text = path.read_text()
    assert TIME_LINE.match(text)
    return [part[1:-1] for part in TIME_LINE.split(text)[1:]]  # drop the line feeds around


class TestTraceFiles:
    def test_set_file_switches_tracing_on(self, trace: driver.SqliTrace, tmp_path: Path) -> None:
        trace.disabled = True
        trace.logger.disabled = True
        trace.set_file(str(tmp_path / "t.log"))
        assert trace.disabled is False and trace.logger.disabled is False
        trace.send([])
        trace.recv(["x"])
        assert file_records(tmp_path / "t.log") == ["C->S\n    ", "S->C\n    x"]

    def test_same_file_twice_keeps_one_handler(
        self, trace: driver.SqliTrace, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        before = len(trace.logger.handlers)
        trace.set_file(str(tmp_path / "t.log"))
        first = trace.logger.handlers[-1]
        monkeypatch.chdir(tmp_path)
        trace.set_file("t.log")  # the same file by another name
        assert len(trace.logger.handlers) == before + 1
        assert first not in trace.logger.handlers
        assert first.stream is None  # the replaced handler was closed
        trace.send(["once"])
        assert file_records(tmp_path / "t.log") == ["C->S\n    once"]

    def test_each_file_gets_every_record(self, trace: driver.SqliTrace, tmp_path: Path) -> None:
        trace.set_file(str(tmp_path / "a.log"))
        trace.set_file(tmp_path / "b.log")
        trace.send(["both"])
        for name in ("a.log", "b.log"):
            assert file_records(tmp_path / name) == ["C->S\n    both"]

    def test_unopenable_file_leaves_tracing_on(
        self, trace: driver.SqliTrace, tmp_path: Path
    ) -> None:
        trace.disabled = True
        before = list(trace.logger.handlers)
        with pytest.raises(OSError):
            trace.set_file(str(tmp_path / "missing" / "t.log"))
        assert trace.disabled is False
        assert trace.logger.handlers == before


def packet(data: bytes) -> driver.SendBuffer:
    buf = driver.SendBuffer()
    T.write_bytes(buf, data, False)
    return buf


def sent_dumps(messages: list[str]) -> list[str]:
    return [m for m in messages if m.startswith(("SEND", "RECV"))]


class TestPacketDumps:
    def test_login_packet_is_never_dumped(
        self, records: list[str], monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("PACKETDEBUG", "")
        transport = driver.Transport()
        for _ in range(2):  # a redirect gives the transport a new socket and a new login
            T.set_from_socket(transport, FakeSocket())
            T.write_packet(transport, packet(b"login"))
            T.write_packet(transport, packet(b"next"))
        assert records == ["SEND >>>>\n" + reference_dump(b"next")] * 2

    def test_password_never_reaches_the_trace_file(
        self, trace: driver.SqliTrace, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("PACKETDEBUG", "1")
        trace.set_file(str(tmp_path / "t.log"))
        password = b"s3cr3t-pw"
        login = (
            struct.pack(">HH", 0x73, len(b"scott"))
            + b"scott"
            + struct.pack(">H", len(password))
            + password
        )
        sock = FakeSocket()
        transport = driver.Transport()
        T.set_from_socket(transport, sock)
        T.mask_in_dumps(transport, password)
        T.write_packet(transport, packet(login))
        T.write_packet(transport, packet(b"\x00\x0c" + password))  # e.g. echoed by mistake
        assert bytes(sock.sent) == login + b"\x00\x0c" + password
        text = (tmp_path / "t.log").read_text()
        assert "SEND >>>>" in text
        for form in (password.hex(" "), password.decode(), " ".join(f"{b:02x}" for b in b"s3cr")):
            assert form not in text
        assert "00 0c 2a 2a 2a 2a 2a 2a 2a 2a 2a" in text

    @pytest.mark.parametrize(
        ("env", "disabled", "dumped"),
        [
            (None, False, False),
            ("", False, True),
            ("1", True, False),
        ],
    )
    def test_gates(
        self,
        records: list[str],
        monkeypatch: pytest.MonkeyPatch,
        env: str | None,
        disabled: bool,
        dumped: bool,
    ) -> None:
        if env is None:
            monkeypatch.delenv("PACKETDEBUG", raising=False)
        else:
            monkeypatch.setenv("PACKETDEBUG", env)
        driver.sqli_trace.disabled = disabled
        transport = driver.Transport()
        T.set_from_socket(transport, FakeSocket([b"reply"]))
        T.write_packet(transport, packet(b"login"))
        T.write_packet(transport, packet(b"req"))
        T.read_packet(transport, driver.RecvBuffer())
        expected = [
            "SEND >>>>\n" + reference_dump(b"req"),
            "RECV >>>>\n" + reference_dump(b"reply"),
        ]
        assert records == (expected if dumped else [])

    def test_receive_dump_shows_unread_bytes_then_the_new_ones(
        self, records: list[str], monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("PACKETDEBUG", "")
        transport = driver.Transport()
        T.set_from_socket(transport, FakeSocket([b"\x00\x01ab", b"cd"]))
        buf = driver.RecvBuffer()
        T.set_transport(buf, transport)
        T.wait_for_packets_sync(buf)
        T.read(buf, "uint16")
        T.read_bytes(buf, 4)
        assert sent_dumps(records) == [
            "RECV >>>>\n" + reference_dump(b"\x00\x01ab"),
            "RECV >>>>\n" + reference_dump(b"abcd"),
        ]


class TestWriter:
    def test_tokens_are_appended_in_order_and_traced_once(self, records: list[str]) -> None:
        buf = driver.SendBuffer()
        T.write(buf, "uint8", 0xAA)
        tokens = [driver.SQ_COMMIT(), driver.SQ_EOT(), driver.SQ_EOT()]
        T.write_sqlis_to_buffer(tokens, buf)
        assert T.get_data(buf) == b"\xaa" + struct.pack(">HHH", 19, 12, 12)
        assert records == ["C->S\n    SQ_COMMIT(19)\n    SQ_EOT(12)\n    SQ_EOT(12)"]

    def test_empty_list(self, records: list[str]) -> None:
        buf = driver.SendBuffer()
        T.write_sqlis_to_buffer([], buf)
        assert T.get_data(buf) == b""
        assert records == ["C->S\n    "]

    def test_no_record_while_disabled(self, records: list[str]) -> None:
        driver.sqli_trace.disabled = True
        T.write_sqlis_to_buffer([driver.SQ_EOT()], driver.SendBuffer())
        assert records == []

    @pytest.mark.parametrize(
        ("sqlis", "message"),
        [
            (None, "'NoneType' object is not iterable"),
            ([driver.SQ_EOT(), 5, driver.SQ_COMMIT()], "Cannot convert int to nivradb.driver.Sqli"),
            ([driver.SQ_EOT(), None], "Cannot convert NoneType to nivradb.driver.Sqli"),
        ],
    )
    def test_bad_lists(self, records: list[str], sqlis: object, message: str) -> None:
        buf = driver.SendBuffer()
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            T.write_sqlis_to_buffer(sqlis, buf)
        assert T.get_data(buf) == (b"\x00\x0c" if sqlis else b"")
        assert records == []

    def test_failing_pack_stops_without_a_record(
        self, records: list[str], monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 32, raising=False)

        def refuse(_: object) -> None:
            raise ConnectionAbortedError("flush failed")

        buf = driver.SendBuffer(8, refuse)
        statement = driver.SQ_PREPARE(b"select * from t" * 4)
        with pytest.raises(ConnectionAbortedError):
            T.write_sqlis_to_buffer([driver.SQ_EOT(), statement, driver.SQ_COMMIT()], buf)
        assert T.get_data(buf).startswith(b"\x00\x0c\x00\x02")
        assert not T.get_data(buf).endswith(b"\x00\x13")
        assert records == []

    def test_flushed_part_is_dumped_before_the_token_record(
        self, records: list[str], monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 32, raising=False)
        monkeypatch.setenv("PACKETDEBUG", "")
        sock = FakeSocket()
        transport = driver.Transport()
        T.set_from_socket(transport, sock)
        T.write_packet(transport, packet(b"login"))
        buf = driver.SendBuffer(8, T.flush_callback(transport))
        T.set_transport(buf, transport)
        T.write_sqlis_to_buffer([driver.SQ_PREPARE(b"x" * 40), driver.SQ_EOT()], buf)
        T.send_packet(buf)
        assert [m.split("\n", 1)[0] for m in records] == ["SEND >>>>", "C->S", "SEND >>>>"]
        assert bytes(sock.sent).endswith(b"x" * 40 + b"\x00\x0c")
