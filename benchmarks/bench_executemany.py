"""Batch speed: executemany of rows of (INTEGER, VARCHAR(32), DECIMAL(12,2), DATE, FLOAT)
through the package cursor, as one NEW-BATCH request and as PUT batches.

Run after `bash scripts/test.sh` (it needs the test server's codecs):
    python3 benchmarks/bench_executemany.py [rows]
The server runs in a process of its own and answers every request at once from replies
encoded beforehand, without reading the rows, so it costs the client nothing; the client's
CPU time (time.process_time, this process only) covers binding the rows into variables,
encoding them into the request and sending it. Nothing is asserted.
"""

from __future__ import annotations

import select
import socket
import sys
import time
from collections.abc import Callable
from datetime import date
from decimal import Decimal

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests")

from bench_server import clients, requests, served  # noqa: E402
from sqliserver.rows import DATE, DECIMAL, FLOAT, INTEGER, VARCHAR, describe  # noqa: E402
from sqliserver.scripted import EOT, xactstat  # noqa: E402
from sqliserver.tokens import REPLY, encode_all  # noqa: E402
from sqliserver.tokens_describe import IDESCRIBE, IDescribe, InputField  # noqa: E402

import nivradb  # noqa: E402

INSERT = "insert into bench values (?, ?, ?, ?, ?)"
PARAMETERS = [InputField(data_type=INTEGER, length=4), InputField(data_type=VARCHAR, length=32),
              InputField(data_type=DECIMAL, length=0x0C02), InputField(data_type=DATE, length=4),
              InputField(data_type=FLOAT, length=8)]
STMT_INSERT = 6

# Request codes the server tells requests apart by.
SQ_COMMIT, SQ_PREPARE, SQ_ID, SQ_BEGIN, SQ_EXIT, SQ_INFO, SQ_PROTOCOLS = 19, 2, 4, 35, 56, 81, 126
SQ_CIDESCRIBE, SQ_NEWBATCH, SQ_OPEN, SQ_EXECUTE = 124, 149, 6, 7
OUTPAR_BYTE, OUTPAR_BIT = 8, 0x04


def sample_row(i: int) -> tuple:
    return (i, f"customer {i:08d}", Decimal(i % 100000) / 100, date(2020, 1, 1 + i % 28),
            i * 0.25)


def read_request(sock: socket.socket) -> bytes:
    """One request: bytes until they end with SQ_EOT or SQ_EXIT and nothing more is on the
    way (a batch's values may end a receive with those bytes too)."""
    request = b""
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return request
        request += chunk
        if request.endswith((b"\x00\x0c", b"\x00\x38")):
            ready, _, _ = select.select([sock], [], [], 0.01)
            if not ready:
                return request


def serve(listener: socket.socket, stmt_type: int = STMT_INSERT,
          parameters: list[InputField] = PARAMETERS,
          read: Callable[[socket.socket], bytes] = read_request) -> None:
    """Answers a statement of `stmt_type` with `parameters` on every connection: prepared,
    described, run as a batch, row by row or through PUT; `read` takes one request."""
    eot = encode_all([EOT], REPLY)
    prepared = encode_all([("SQ_DESCRIBE", describe([], stmt_type, 1)), ("SQ_DONE", {}), EOT],
                          REPLY)
    begin = encode_all([xactstat(1, 1, 0), EOT], REPLY)
    end = encode_all([xactstat(3, 0, 1), EOT], REPLY)
    for sock in clients(listener):
        outpar = False
        for code, second, request in requests(sock, read):
            if code == SQ_PROTOCOLS:
                features = request[4:-2]
                outpar = len(features) > OUTPAR_BYTE and bool(
                    features[OUTPAR_BYTE] & OUTPAR_BIT)
                reply = encode_all([("SQ_PROTOCOLS", {"protocols": features}), EOT], REPLY)
            elif code == SQ_PREPARE:
                reply = prepared
            elif code == SQ_BEGIN:
                reply = begin
            elif code == SQ_COMMIT:
                reply = end
            elif code == SQ_EXIT:
                sock.sendall(encode_all([("SQ_EXIT", {})], REPLY))
                break
            elif second == SQ_CIDESCRIBE:
                described = IDescribe(input_fields=parameters)
                reply = IDESCRIBE.encode(described, outpar=outpar) + eot
            elif second == SQ_NEWBATCH:
                rows = int.from_bytes(request[6:10], "big")
                reply = encode_all([("SQ_NEWBATCH_DONE", {"counts": [1] * rows}), EOT], REPLY)
            elif second == SQ_OPEN:
                reply = encode_all([("SQ_DONE", {"rows": 0}), EOT], REPLY)
            elif second == SQ_EXECUTE:
                reply = encode_all([("SQ_DONE", {"rows": 1}), EOT], REPLY)
            elif code in (SQ_INFO, SQ_ID):
                reply = eot
            else:  # rollback on close
                reply = end
            sock.sendall(reply)


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    data = [sample_row(i) for i in range(rows)]
    with served(serve) as port:
        for name, pairs in (("NEW-BATCH", ""), ("PUT", "USE_PUT=1;")):
            dsn = f"nivraxe:HOST=127.0.0.1;SERVICE={port};{pairs}"
            conn = nivradb.connect(dsn, "bench", "bench")
            cur = conn.cursor()
            wall, cpu = time.perf_counter(), time.process_time()
            cur.executemany(INSERT, data)
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            print(f"executemany, {name:>9}: {rows:,} rows, client CPU {cpu:.2f} s "
                  f"({rows / cpu:,.0f} rows/s), wall {wall:.2f} s")
            cur.close()
            conn.close()


if __name__ == "__main__":
    main()
