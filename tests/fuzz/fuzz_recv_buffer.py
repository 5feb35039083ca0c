"""Reads of a receive buffer whose bytes arrive in receives of any size. The input is a
short program of reads (each a one-byte operation and, for the byte-string reads, a
count), then a separator, then the reply the reads work on."""

from __future__ import annotations

import harness
from fake_socket import FakeSocket
from tokens_support import chunked_recv_buffer

from nivradb import _testing as t
from nivradb.exceptions import Error

FIXED = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float",
         "double", "serial8")  # fmt: skip
SEPARATOR = b"\xff\xff"
MAX_OPS = 64

# Error: a count beyond the reply limit, or a reply that ends early (a closed peer).
REFUSALS = (Error,)


# An operation byte: bits 0-2 the read, bit 3 the pad flag, bit 4 the little-endian or
# with-length flag, bits 5-6 how far the count byte is shifted (0, 8, 16 or 24 bits), so
# that the limit (8 MiB) and beyond are reachable.
PAD, FLAG = 0x08, 0x10


def run_op(buf: object, op: int, arg: int) -> None:
    kind, pad, flag = op & 7, bool(op & PAD), bool(op & FLAG)
    count = arg << 8 * (op >> 5 & 3)
    if kind in (0, 7):
        t.read(buf, FIXED[arg % len(FIXED)], 1 if flag and kind == 0 else 2)
    elif kind == 1:
        t.read_bytes(buf, count, pad)
    elif kind == 2:
        t.read_view(buf, count, pad)
    elif kind == 3:
        t.read_bytes_with_length(buf, (16, 32, 64)[arg % 3], flag, pad)
    elif kind == 4:
        t.skip_bytes(buf, count)
    elif kind == 5:
        t.check_and_recv(buf, count)
    else:
        t.wait_for_packets_sync(buf)


def one_input(data: bytes) -> None:
    program, _, reply = data.partition(SEPARATOR)
    if not program:
        return
    size = program[0] or len(reply) or 1
    chunks = [reply[i : i + size] for i in range(0, len(reply), size)]
    buf = chunked_recv_buffer(FakeSocket(chunks))
    ops = program[1 : 1 + 2 * MAX_OPS]
    for i in range(0, len(ops) - 1, 2):
        run_op(buf, ops[i], ops[i + 1])


def seeds() -> list[bytes]:
    import test_packet as packet

    program = bytearray()
    for call, _ in packet.REPLY_FIELDS:
        name, *args = call
        if name == "read":
            program += bytes([FLAG if args[1:] == [1] else 0, FIXED.index(args[0])])
        elif name == "read_bytes_with_length":
            flags = PAD | (FLAG if args[1:] == [True] else 0)
            program += bytes([3 | flags, (16, 32, 64).index(args[0])])
        else:
            kind = {"read_bytes": 1, "skip_bytes": 4}[name]
            program += bytes([kind | (0 if args[1:] == [False] else PAD), args[0]])
    return [bytes([size]) + program + SEPARATOR + packet.REPLY for size in (0, 1, 2, 7)]


SEEDS = seeds()
harness.main(__name__)
