"""Large-object requests on the wire: the routine look-up and calls (their bytes and what
their replies leave in `data`), and the transfer request's packets, with the checks that
stop a transfer before its first byte leaves."""

from __future__ import annotations

import io
import struct

import pytest
from exchange_support import EOT, is_broken, reply, run, session, tok
from sqliserver.tokens_routine import ReturnValue

from nivradb import _testing as t
from nivradb import driver
from nivradb import exceptions as exc

CLOSE_SIGNATURE = b"function nivrasys.qzx_lo_close(integer)"


def call_frame(dbname: bytes, handle: int, count: int) -> bytes:
    name = struct.pack(">H", len(dbname)) + dbname + b"\x00" * (len(dbname) % 2)
    return struct.pack(">H", 102) + name + struct.pack(">IHH", handle, count, 0)


def int_value(value: int) -> bytes:
    return struct.pack(">HHHi", 2, 0, 0x0A00, value)


def udt_value(name: bytes, data: bytes) -> bytes:
    head = struct.pack(">HHH", 44, 0, len(name)) + name + b"\x00" * (len(name) % 2)
    return head + struct.pack(">HH", 0, 0) + data + b"\x00" * (len(data) % 2)


def bind(*values: bytes) -> bytes:
    return struct.pack(">HH", 5, len(values)) + b"".join(values)


END = struct.pack(">H", 12)
SPEC = (
    struct.pack(">i", 212) + b"\xed\xfe\xda\xda" + bytes(8)
    + (b"\x01\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00") * 2
    + b"\xff\xff\xff\xff" + bytes(128)
    + bytes(12) + bytes(4) + struct.pack(">7i", 0, -1, -1, 0, 0, 0, 0)
)  # fmt: skip
EMPTY_LOCATOR = struct.pack(">I", 72) + bytes(72)


def request(cls_name: str, **fields: object) -> bytes:
    conn, sock = session([EOT])
    run(conn, getattr(driver, cls_name), **fields)
    assert sock.send_sizes == [len(sock.sent)]  # one packet
    return bytes(sock.sent)


ROUTINE_REQUESTS = [
    # request class, fields, bytes on the wire
    ("GetRoutineMessage", {"routine_name": CLOSE_SIGNATURE},
     bytes.fromhex("0065 00 00000027") + CLOSE_SIGNATURE + b"\x00" + bytes.fromhex("0000 000c")),
    ("ExfpRoutineCloseMessage", {"dbname": b"db", "handle": 258, "lo_fd": 3},
     bytes.fromhex("0066 0002") + b"db"
     + bytes.fromhex("00000102 0001 0000 0005 0001 0002 0000 0a00 00000003 000c")),
    ("ExfpRoutineCloseMessage", {"dbname": b"", "handle": 1, "lo_fd": -1},
     call_frame(b"", 1, 1) + bind(bytes.fromhex("0002 0000 0a00 ffffffff")) + END),
    ("ExfpRoutineStatMessage", {"dbname": b"sys", "handle": 7, "lo_fd": 4},
     call_frame(b"sys", 7, 2)
     + bind(int_value(4), bytes.fromhex("002c 0000 000b") + b"qzx_lo_stat\x00"
            + bytes.fromhex("0000 0000 000000020000")) + END),
    ("ExfpRoutineOpenMessage",
     {"dbname": b"abc", "handle": 5, "blob_locator": EMPTY_LOCATOR, "lob_open_type": 8},
     call_frame(b"abc", 5, 2) + bind(udt_value(b"blob", EMPTY_LOCATOR), int_value(8)) + END),
    ("ExfpRoutineOpenMessage", {"dbname": b"ab", "handle": 5, "lob_open_type": 8},
     call_frame(b"ab", 5, 2) + bind(bytes.fromhex("002c ffff 0000"), int_value(8)) + END),
    ("ExfpRoutineTruncateMessage",
     {"dbname": b"ab", "handle": 9, "lo_fd": 3, "new_size": 2**32 + 1},
     call_frame(b"ab", 9, 2)
     + bind(int_value(3), bytes.fromhex("0011 0000 1300 0001 00000001 00000001")) + END),
    ("ExfpRoutineTruncateMessage", {"dbname": b"ab", "handle": 9, "lo_fd": 3, "new_size": 0},
     call_frame(b"ab", 9, 2) + bind(int_value(3), bytes.fromhex("0011 0000 1300 0001") + bytes(8))
     + END),
    ("ExfpRoutineCreateMessage", {"dbname": b"sysmaster", "handle": 0x101},
     call_frame(b"sysmaster", 0x101, 3)
     + bind(udt_value(b"qzx_lo_spec", SPEC), int_value(8), udt_value(b"blob", EMPTY_LOCATOR))
     + END),
]  # fmt: skip


@pytest.mark.parametrize("cls_name, fields, wire", ROUTINE_REQUESTS)
def test_routine_request_bytes(cls_name: str, fields: dict[str, object], wire: bytes) -> None:
    assert request(cls_name, **fields) == wire


def test_create_requests_are_made_afresh_and_identical() -> None:
    fields = {"dbname": b"db", "handle": 3}
    assert request("ExfpRoutineCreateMessage", **fields) == request(
        "ExfpRoutineCreateMessage", **fields
    )


def test_routine_replies_leave_their_results_in_data() -> None:
    conn, _ = session([reply(tok("SQ_GETROUTINE", dbname=b"sysmaster", handle=0xFFFFFFFE))])
    msg = run(conn, driver.GetRoutineMessage, routine_name=CLOSE_SIGNATURE)
    assert msg.data == (b"sysmaster", 0xFFFFFFFE)

    locator = struct.pack(">I", 4) + b"LOCK"
    results = [
        ReturnValue(44, 0, 0, b"\x00" + locator),
        ReturnValue(2, 0, 0x0A00, struct.pack(">i", 17)),
    ]
    conn, _ = session([reply(tok("SQ_FPROUTINE", return_values=results))])
    msg = run(conn, driver.ExfpRoutineCreateMessage, dbname=b"db", handle=1)
    assert msg.data == [locator, 17]


# ---- Transfer ----


def header(optype: int, fd: int, total: int, chunk: int, offset: int) -> bytes:
    return struct.pack(">HHHIHHI", 97, optype, fd, total, chunk, 1, offset) + bytes(6)


def transfer(sock_chunks: list[bytes] | None = None, **fields: object) -> tuple[object, object]:
    conn, sock = session(sock_chunks if sock_chunks is not None else [EOT])
    msg = t.create_message(conn, driver.LargeObjectTransferMessage)
    for name, value in fields.items():
        setattr(msg, name, value)
    return (conn, sock), msg


def packets(sock: object) -> list[bytes]:
    data, out, pos = bytes(sock.sent), [], 0  # type: ignore[attr-defined]
    for size in sock.send_sizes:  # type: ignore[attr-defined]
        out.append(data[pos : pos + size])
        pos += size
    return out


WRITE_FIELDS = {"optype": 3, "lo_fd": 4, "chunk_size": 32000, "offset": 9}


@pytest.mark.parametrize(
    "total, source",
    [
        (5, b"abcde"),
        (64000, bytes(range(256)) * 250),
        (70000, b"\x07" * 70000),
        (70000, "file"),
        (0, b""),
        (0, "file"),
    ],
)
def test_a_streamed_write_sends_header_pieces_and_end_as_packets_of_their_own(
    total: int, source: bytes | str
) -> None:
    data = bytes(i % 251 for i in range(total))
    fields: dict[str, object] = dict(WRITE_FIELDS, total_size=total)
    if source == "file":
        fields["send_file"] = io.BytesIO(data)
    else:
        data = source  # type: ignore[assignment]
        fields["send_data"] = data
    (conn, sock), msg = transfer(**fields)
    t.exchange(conn, msg)
    sent = packets(sock)
    assert sent[0] == header(3, 4, total, 32000, 9)
    assert sent[-1] == END
    pieces = [data[i : i + 32000] for i in range(0, total, 32000)]
    assert sent[1:-1] == [
        struct.pack(">H", len(p)) + p + b"\x00" * (len(p) % 2) for p in pieces
    ]


def test_a_read_sends_its_header_and_end_and_keeps_the_reply_bytes() -> None:
    data = tok("SQ_LODATA", optype=1, total_size=5, pieces=[b"ab", b"cde"])
    (conn, sock), msg = transfer([reply(data)], optype=1, lo_fd=2, total_size=5,
                                 chunk_size=32000, offset=-1)  # fmt: skip
    t.exchange(conn, msg)
    assert packets(sock) == [header(1, 2, 5, 32000, 0xFFFFFFFF), END]
    assert msg.data == b"abcde"


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"lo_fd": 65536}, "ERR_LOB_FIELD_OUT_OF_RANGE"),
        ({"lo_fd": -1}, "ERR_LOB_FIELD_OUT_OF_RANGE"),
        ({"total_size": 2**32}, "ERR_LOB_FIELD_OUT_OF_RANGE"),
        ({"chunk_size": 65536}, "ERR_LOB_FIELD_OUT_OF_RANGE"),
        ({"chunk_size": 0}, "ERR_LOB_FIELD_OUT_OF_RANGE"),  # a write that could never end
        ({"optype": 70000}, "ERR_LOB_FIELD_OUT_OF_RANGE"),
        ({"send_data": b"abc"}, "ERR_LOB_SOURCE_MISMATCH"),  # fewer bytes than announced
        ({"send_file": io.BytesIO(b"")}, "ERR_LOB_SOURCE_MISMATCH"),  # an exhausted file
    ],
)
def test_a_transfer_that_its_fields_cannot_describe_sends_nothing(
    fields: dict[str, object], error: str
) -> None:
    values: dict[str, object] = dict(WRITE_FIELDS, total_size=10, send_data=bytes(10))
    values.update(fields)
    (conn, sock), msg = transfer(**values)
    with pytest.raises(exc.Error) as info:
        t.exchange(conn, msg)
    assert info.value.code == error
    assert sock.sent == b""
    assert not is_broken(conn)


class Trickle(io.RawIOBase):
    """A stream that hands out at most 7 bytes per read, as a pipe may."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        piece, self.data = self.data[: min(size, 7)], self.data[min(size, 7) :]
        return piece


def test_a_file_that_hands_out_less_per_read_is_read_until_each_piece_is_complete() -> None:
    data = bytes(range(200)) * 200
    fields = dict(WRITE_FIELDS, total_size=len(data), send_file=Trickle(data))
    (conn, sock), msg = transfer(**fields)
    t.exchange(conn, msg)
    sent = packets(sock)
    assert [len(p) for p in sent] == [24, 32002, 8002, 2]
    assert sent[1][2:] + sent[2][2:] == data


def test_a_file_that_ends_early_fails_before_its_short_piece_and_ends_the_session() -> None:
    source = io.BytesIO(bytes(40000))
    (conn, sock), msg = transfer(**dict(WRITE_FIELDS, total_size=64000, send_file=source))
    with pytest.raises(exc.DataError) as info:
        t.exchange(conn, msg)
    assert info.value.code == "ERR_LOB_SOURCE_MISMATCH"
    assert "gave 40000 bytes where 64000" in str(info.value)
    assert [len(p) for p in packets(sock)] == [24, 32002]  # the short piece never left
    assert is_broken(conn)  # the server still waits for the announced bytes
