"""Large-object transfer and client-file tokens against the test server's codec."""

from __future__ import annotations

import struct

import pytest
from reply_reading import EOT, fields, packed, read_token, split_at
from sqliserver import tokens_lob as tl

from nivradb import driver
from nivradb.exceptions import Error

EXIT = b"\x00\x38"


@pytest.mark.parametrize(
    "request_, size",
    [
        (tl.LoDataRequest(1, 5, 100, 32000, 0), 24),
        (tl.LoDataRequest(3, 2, 70000, 32000, 99), 24),
        (tl.LoDataRequest(2, 1, 70000, 10, send_data=b"abc"), 14 + 4),
        (tl.LoDataRequest(2, 1, 4, 10, send_data=b"abcd"), 14 + 4),
        (tl.LoDataRequest(0, 1, 8, 10), 12),
        (tl.LoDataRequest(4, 1, 8, 10), 12),
    ],
)
def test_transfer_requests(request_: tl.LoDataRequest, size: int) -> None:
    token = driver.SQ_LODATA()
    wire = packed(
        token, optype=request_.optype, lo_fd=request_.lo_fd, total_size=request_.total_size,
        chunk_size=request_.chunk_size, offset=request_.offset, send_data=request_.send_data,
    )
    assert wire == tl.LODATA_REQUEST.encode(request_)
    assert len(wire) == size
    decoded = tl.LODATA_REQUEST.decode_record(wire, send_data_size=len(request_.send_data))
    if request_.optype in (1, 2, 3):
        assert decoded == request_
    assert fields(token)["is_request"] is True


def test_read_request_bytes() -> None:
    wire = packed(driver.SQ_LODATA(), optype=1, lo_fd=5, total_size=100, chunk_size=32000)
    assert wire == bytes.fromhex("0061 0001 0005 00000064 7D00 0001 00000000 000000000000")
    wire = packed(driver.SQ_LODATA(), optype=2, total_size=70000, send_data=b"xyz")
    # The word after chunk_size is the low half of total_size, not the data length.
    assert wire[12:] == b"\x11\x70xyz\0"


def test_write_request_needs_its_bytes() -> None:
    with pytest.raises(TypeError):
        packed(driver.SQ_LODATA(), optype=2, send_data=None)


def read_reply(optype: int, pieces: list[bytes]) -> tl.LoDataReply:
    """A read reply whose amount is the number of bytes it carries."""
    return tl.LoDataReply(optype, sum(map(len, pieces)), pieces)


# Piece sizes that do not read like a closing token code (12 or 56).
PLAIN_SIZES = [n for n in (i * 7 % 61 for i in range(1, 80)) if n not in (12, 56)]

READ_REPLIES = {
    "two pieces": read_reply(1, [b"abc", b"defg"]),
    "no pieces": read_reply(0, []),
    "empty piece": read_reply(1, [b"", b"ab"]),
    # A last piece whose length prefix reads like a closing token code.
    "last piece of 12": read_reply(1, [b"a" * 5, b"b" * 12]),
    "only piece of 12": read_reply(1, [b"b" * 12]),
    "last piece of 56": read_reply(0, [b"z", b"w" * 56]),
    # Pieces whose length words read like closing codes before other pieces: a reply cut
    # right after such a word must still wait for the piece.
    "first piece of 12": read_reply(1, [b"b" * 12, b"tail"]),
    "first piece of 56": read_reply(1, [b"w" * 56, b"tail"]),
    "many pieces": read_reply(1, [bytes([n]) * n for n in PLAIN_SIZES] + [b"e" * 12]),
}


@pytest.mark.parametrize("closing", [EOT, EXIT])
@pytest.mark.parametrize("name", READ_REPLIES)
def test_read_replies_split_anywhere(name: str, closing: bytes) -> None:
    reply = READ_REPLIES[name]
    body = tl.LODATA_REPLY.encode(reply)[2:] + closing
    assert tl.LODATA_REPLY.decode_record(tl.LODATA_REPLY.encode(reply) + closing) == reply
    step = max(1, len(body) // 97)
    splits = [[body]] + [split_at(body, cut) for cut in range(1, len(body), step)]
    splits.append([body[i : i + 1] for i in range(len(body))])
    for chunks in splits:
        token, rest = read_token(driver.SQ_LODATA, chunks)
        got = fields(token)
        assert (got["optype"], got["total_size"]) == (reply.optype, reply.total_size)
        assert got["data"] == reply.data
        assert got["is_request"] is False
        assert rest == closing


def test_whole_reply_with_ambiguous_pieces_and_a_larger_amount() -> None:
    # Whatever amount the server reports, bytes received behind a word show it is a piece;
    # the closing token is the word that no longer fits in the amount.
    reply = tl.LoDataReply(1, 100, [b"q" * 12, b"a", b"r" * 56, b"s" * 20])
    body = tl.LODATA_REPLY.encode(reply)[2:] + EOT
    token, rest = read_token(driver.SQ_LODATA, [body])
    assert fields(token)["data"] == reply.data and rest == EOT


@pytest.mark.parametrize(
    ("total_size", "pieces"),
    [
        (10, [b"p" * 65534] * 3),
        (0, [b"q" * 12, b"a"]),
        (5, [b"abcde", b"f"]),
        (5, [b"abc", b"", b"def"]),
    ],
)
def test_pieces_beyond_the_reported_amount_are_refused(
    total_size: int, pieces: list[bytes]
) -> None:
    body = tl.LODATA_REPLY.encode(tl.LoDataReply(1, total_size, pieces))[2:] + EOT
    for chunks in ([body], [body[:9], body[9:]]):
        with pytest.raises(Error) as info:
            read_token(driver.SQ_LODATA, chunks)
        assert info.value.code == "ERR_INVALID_REPLY"


@pytest.mark.parametrize("optype", [2, 3])
def test_replies_without_data(optype: int) -> None:
    token, rest = read_token(driver.SQ_LODATA, [struct.pack(">HI", optype, 9) + EOT])
    assert fields(token)["data"] is None and rest == EOT
    assert str(token) == f"SQ_LODATA(97)\n        optype: {optype}\n        total_size: 9"


@pytest.mark.parametrize("optype", [4, 7, 0xFFFF])
def test_unknown_reply_operation(optype: int) -> None:
    with pytest.raises(Error) as info:
        read_token(driver.SQ_LODATA, [struct.pack(">HI", optype, 0) + EOT])
    assert info.value.code == "ERR_INVALID_REPLY"
    assert f"operation type {optype}, where only types 0 to 3 exist" in str(info.value)


def test_transfer_text_forms() -> None:
    token = driver.SQ_LODATA()
    packed(token, optype=1, lo_fd=5, total_size=100, chunk_size=32000)
    assert str(token) == (
        "SQ_LODATA(97)\n        optype: 1\n        lo_fd: 5\n        total_size: 100\n"
        "        chunk_size: 32000"
    )
    token, _ = read_token(driver.SQ_LODATA, [struct.pack(">HI", 0, 10) + EOT])
    assert fields(token)["data"] == b""
    assert str(token) == (
        "SQ_LODATA(97)\n        optype: 0\n        total_size: 10\n        read size: 10"
    )


FILE_REQUESTS = {
    "open, odd name": tl.File(0, file_name=b"/tmp/a.unl", mode=-1, flags=-2, offset=-3),
    "open, even name": tl.File(0, file_name=b"ab", mode=0o644, flags=1, offset=0),
    "close": tl.File(1),
    "read": tl.File(2, buffer_size=4096, read_amount=-1),
}


@pytest.mark.parametrize("name", FILE_REQUESTS)
def test_file_requests(name: str) -> None:
    request_ = FILE_REQUESTS[name]
    body = tl.FILE.encode(request_)[2:] + EOT
    assert tl.FILE.decode_record(tl.FILE.encode(request_)) == request_
    for cut in range(1, len(body)):
        token, rest = read_token(driver.SQ_FILE, split_at(body, cut))
        got = fields(token)
        assert got == {
            "optype": request_.optype,
            "file_name": request_.file_name if request_.optype == 0 else None,
            "mode": request_.mode,
            "flags": request_.flags,
            "offset": request_.offset,
            "buffer_size": request_.buffer_size,
            "read_amount": request_.read_amount,
        }
        assert rest == EOT


def test_file_request_text_forms() -> None:
    def text(name: str) -> str:
        return str(read_token(driver.SQ_FILE, [tl.FILE.encode(FILE_REQUESTS[name])[2:]])[0])

    assert text("open, odd name") == (
        "SQ_FILE(98)\n        optype: 0\n        file name: b'/tmp/a.unl'\n        mode: -1\n"
        "        flags: -2\n        offset: -3"
    )
    assert text("close") == "SQ_FILE(98)\n        optype: 1"
    assert text("read") == (
        "SQ_FILE(98)\n        optype: 2\n        buffer size: 4096\n        read amount: -1"
    )


def test_file_answers() -> None:
    token = driver.SQ_FILE_READ()
    size = packed(token)
    assert size == b"\x00\x6a" + bytes(4)
    assert str(token) == "SQ_FILE_READ(106)"
    assert packed(token, total_size=12345) == tl.FILE_READ.encode(tl.FileRead(12345))
    chunk = packed(token, buffer_size=3, data=b"xyz")
    assert chunk == tl.FILE_READ.encode(tl.FileRead(data=b"xyz"))
    assert chunk == b"\x00\x6a\x00\x03xyz\0"
    assert tl.FILE_READ.decode_record(chunk, is_size=False).data == b"xyz"
    assert str(token) == "SQ_FILE_READ(106)\n        total_size: 12345\n        buffer_size: 3"
    with pytest.raises(TypeError):
        packed(driver.SQ_FILE_READ(), buffer_size=1, data=None)


def test_constructors_take_no_arguments() -> None:
    for cls in (driver.SQ_LODATA, driver.SQ_FILE, driver.SQ_FILE_READ):
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(TypeError):
            cls(x=1)


@pytest.mark.parametrize("cut", [3, 6, 9, 12, 15, 16])
def test_reply_cut_short_is_a_closed_connection(cut: int) -> None:
    # Header, a piece cut inside its bytes, or the data without its closing token.
    body = tl.LODATA_REPLY.encode(read_reply(1, [b"abcdefg"]))[2:]
    assert len(body) == 16
    with pytest.raises(Error) as info:
        read_token(driver.SQ_LODATA, [body[:cut]])
    assert info.value.code == "ERR_CONNECTION_CLOSED"
