"""BYTE value fetch cost: one row whose BYTE column holds a value of 8, 32 and 64 MiB (or the
sizes given), fetched through the package cursor from a server.

Run after `bash scripts/test.sh` (it needs the test server's codecs):
    python3 benchmarks/bench_byte_values.py [MiB ...]
The server runs in a process of its own and sends each value in pieces of 65,534 bytes, as
servers do, from replies encoded before the client connects. Printed per size: the client's
CPU time (time.process_time, this process only), its CPU time per MiB, which stays flat when
joining the pieces costs time linear in the value's size, and the wall time. Nothing is
asserted.
"""

from __future__ import annotations

import socket
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests")

from bench_server import clients, requests, served  # noqa: E402
from sqliserver.rows import BLOB_DESCRIPTOR_SIZE, BYTE, Column, encode_row  # noqa: E402
from sqliserver.rows import describe as describe_result  # noqa: E402
from sqliserver.scripted import EOT, xactstat  # noqa: E402
from sqliserver.tokens import REPLY, encode_all  # noqa: E402

import nivradb  # noqa: E402

QUERY = "select b from bench"
RESULT = [Column("b", BYTE, BLOB_DESCRIPTOR_SIZE)]
PIECE = 65534
MiB = 1 << 20

# Request codes the server tells requests apart by.
SQ_PREPARE, SQ_ID, SQ_CURNAME, SQ_NFETCH, SQ_FETCHBLOB = 2, 4, 3, 9, 38
SQ_BEGIN, SQ_EXIT, SQ_INFO, SQ_PROTOCOLS = 35, 56, 81, 126


def descriptor(round_: int) -> bytes:
    return f"BYTE-{round_}".encode().ljust(BLOB_DESCRIPTOR_SIZE, b"\x01")


def value_reply(size: int) -> bytes:
    value = bytes(range(256)) * (size // 256) + bytes(size % 256)
    pieces = [("SQ_BLOB", {"data": value[i : i + PIECE]}) for i in range(0, size, PIECE)]
    return encode_all([*pieces, EOT], REPLY)


def serve(listener: socket.socket, sizes: list[int]) -> None:
    """Answers one client at a time: each cursor that opens gets one row whose BYTE value
    is the next of `sizes`."""
    eot = encode_all([EOT], REPLY)
    described = encode_all(
        [("SQ_DESCRIBE", describe_result(RESULT, 2, 1)), ("SQ_DONE", {}), EOT], REPLY
    )
    rows = [
        encode_all([("SQ_TUPLE", {"tuple_data": encode_row(RESULT, (descriptor(i),))}), EOT], REPLY)
        for i in range(len(sizes))
    ]
    values = [value_reply(size) for size in sizes]
    for sock in clients(listener):
        round_, fetched = -1, False
        for code, second, request in requests(sock):
            if code == SQ_PROTOCOLS:
                reply = encode_all([("SQ_PROTOCOLS", {"protocols": request[4:-2]}), EOT], REPLY)
            elif code == SQ_PREPARE:
                reply = described
            elif code == SQ_BEGIN:
                reply = encode_all([xactstat(1, 1, 0), EOT], REPLY)
            elif code == SQ_EXIT:
                sock.sendall(encode_all([("SQ_EXIT", {})], REPLY))
                break
            elif code == SQ_ID and second == SQ_CURNAME:
                round_, fetched, reply = round_ + 1, False, eot
            elif code == SQ_ID and second == SQ_NFETCH:
                reply = eot if fetched else rows[round_]
                fetched = True
            elif code == SQ_ID and second == SQ_FETCHBLOB:
                reply = values[int(request[6:70].split(b"-")[1].split(b"\x01")[0])]
            elif code in (SQ_INFO, SQ_ID):
                reply = eot
            else:  # rollback on close
                reply = encode_all([xactstat(3, 0, 1), EOT], REPLY)
            sock.sendall(reply)


def main() -> None:
    sizes = [int(arg) * MiB for arg in sys.argv[1:]] or [8 * MiB, 32 * MiB, 64 * MiB]
    with served(serve, sizes) as port:
        conn = nivradb.connect(f"nivraxe:HOST=127.0.0.1;SERVICE={port};", "bench", "bench")
        for size in sizes:
            cur = conn.cursor()
            cur.execute(QUERY)
            wall, cpu = time.perf_counter(), time.process_time()
            ((value,),) = cur.fetchall()
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            assert len(value) == size
            mib = size / MiB
            print(
                f"BYTE value of {mib:g} MiB in {PIECE:,}-byte pieces: client CPU {cpu:.3f} s "
                f"({cpu / mib * 1000:.2f} ms per MiB), wall {wall:.3f} s"
            )
            cur.close()
        conn.close()


if __name__ == "__main__":
    main()
