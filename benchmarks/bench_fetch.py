"""Fetch speed: rows of (INTEGER, VARCHAR(32), DECIMAL(12,2), DATE, FLOAT) fetched through
the package cursor from a server, and the fetch side alone without the network.

Run after `bash scripts/test.sh` (it needs the test-only module and the test server):
    python3 benchmarks/bench_fetch.py [rows] [arraysize]
The server runs in a process of its own and replays one pre-encoded reply of `arraysize`
rows for every fetch request, so it costs the client almost nothing; the client's CPU
time (time.process_time, this process only) and rows per second are printed for
fetchall, fetchmany and iteration. Then the fetch side alone (rows stored from their
images into fetch variables and handed out many at once, no network), with the DECIMAL
fetched as a float (the default) and as a Decimal, and plain row decoding as a yardstick.
Nothing is asserted.
"""

from __future__ import annotations

import socket
import struct
import sys
import time
from datetime import date
from decimal import Decimal

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests")

from bench_server import clients, requests, served  # noqa: E402
from describe_support import Col, describe  # noqa: E402
from sqliserver.rows import DATE, DECIMAL, FLOAT, INTEGER, VARCHAR, Column, encode_row  # noqa: E402
from sqliserver.rows import describe as describe_result  # noqa: E402
from sqliserver.scripted import EOT, xactstat  # noqa: E402
from sqliserver.tokens import REPLY, encode_all  # noqa: E402

import nivradb  # noqa: E402
from nivradb import _testing as t  # noqa: E402
from nivradb import driver  # noqa: E402

QUERY = "select id, name, amount, day, ratio from bench"
RESULT = [Column("id", INTEGER, 4), Column("name", VARCHAR, 32), Column("amount", DECIMAL, 0x0C02),
          Column("day", DATE, 4), Column("ratio", FLOAT, 8)]

# Request codes the replay server tells requests apart by.
SQ_PREPARE, SQ_ID, SQ_CURNAME, SQ_NFETCH, SQ_BEGIN, SQ_EXIT, SQ_INFO, SQ_PROTOCOLS = (
    2, 4, 3, 9, 35, 56, 81, 126)


def sample_row(i: int) -> tuple:
    return (i, f"customer {i:08d}", Decimal(i % 100000) / 100, date(2020, 1, 1 + i % 28),
            i * 0.25)


def replies(rows: int, arraysize: int) -> dict[str, bytes]:
    rows_reply = encode_all([("SQ_TUPLE", {"tuple_data": encode_row(RESULT, sample_row(i))})
                             for i in range(arraysize)] + [EOT], REPLY)
    return {
        "eot": encode_all([EOT], REPLY),
        "describe": encode_all([("SQ_DESCRIBE", describe_result(RESULT, 2, 1)), ("SQ_DONE", {}),
                                EOT], REPLY),
        "begin": encode_all([xactstat(1, 1, 0), EOT], REPLY),
        "end": encode_all([xactstat(3, 0, 1), EOT], REPLY),
        "exit": encode_all([("SQ_EXIT", {})], REPLY),
        "rows": rows_reply,
    }


def serve(listener: socket.socket, rows: int, arraysize: int) -> None:
    """Answers one client: the login, then each request by its codes, the rows from the
    reply encoded once, until `rows` rows went out (per cursor that opens)."""
    pre = replies(rows, arraysize)
    for sock in clients(listener):
        left = 0
        for code, second, request in requests(sock):
            if code == SQ_PROTOCOLS:
                reply = encode_all([("SQ_PROTOCOLS", {"protocols": request[4:-2]}), EOT],
                                   REPLY)
            elif code == SQ_PREPARE:
                reply = pre["describe"]
            elif code == SQ_BEGIN:
                reply = pre["begin"]
            elif code == SQ_EXIT:
                sock.sendall(pre["exit"])
                break
            elif code == SQ_ID and second == SQ_CURNAME:
                left, reply = rows, pre["eot"]
            elif code == SQ_ID and second == SQ_NFETCH:
                reply = pre["rows"] if left > 0 else pre["eot"]
                left -= arraysize
            elif code in (SQ_INFO, SQ_ID):
                reply = pre["eot"]
            else:  # rollback on close
                reply = pre["end"]
            sock.sendall(reply)


def network_fetch(rows: int, arraysize: int) -> None:
    with served(serve, rows, arraysize) as port:
        conn = nivradb.connect(f"nivraxe:HOST=127.0.0.1;SERVICE={port};", "bench", "bench")
        styles = {
            "fetchall": lambda cur: len(cur.fetchall()),
            "fetchmany": lambda cur: sum(len(b) for b in iter(lambda: cur.fetchmany(), [])),
            "iteration": lambda cur: sum(1 for _ in cur),
        }
        for name, fetch in styles.items():
            cur = conn.cursor()
            cur.arraysize = arraysize
            cur.execute(QUERY)
            wall, cpu = time.perf_counter(), time.process_time()
            got = fetch(cur)
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            print(f"{name:>9} over the network: {got:,} rows, client CPU {cpu:.2f} s "
                  f"({got / cpu:,.0f} rows/s), wall {wall:.2f} s ({got / wall:,.0f} rows/s)")
            cur.close()
        conn.close()


COLUMNS = [Col("id", 2, 4), Col("name", 13, 32), Col("amount", 5, 0x0C02), Col("day", 7, 4),
           Col("ratio", 3, 8)]
IMAGE = (struct.pack(">iH", 12345, 11) + b"hello world" + bytes.fromhex("C3010203042D00")
         + struct.pack(">id", 43844, 2.5))


def fetch_all(rows: int, per_reply: int) -> tuple[float, int]:
    state = t.FetchState()
    state.handle_describe(describe(COLUMNS), arraysize=per_reply)
    reply = [IMAGE] * per_reply
    left = rows

    def refill() -> None:
        nonlocal left
        n = min(left, per_reply)
        left -= n
        state.set_fetch_array_size(per_reply)
        state.store_rows(reply[:n] if n < per_reply else reply)

    start = time.process_time()
    got = len(state.fetch_rows(rows + 1, refill=refill))
    return time.process_time() - start, got


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    per_reply = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    network_fetch(rows, per_reply)
    for fetch_decimals in (False, True):
        driver.DEFAULTS.fetch_decimals = fetch_decimals
        seconds, got = fetch_all(rows, per_reply)
        kind = "Decimal" if fetch_decimals else "float"
        print(f"fetch side alone, DECIMAL as {kind}: {got:,} rows, {seconds:.2f} s CPU, "
              f"{got / seconds:,.0f} rows/s")
    driver.DEFAULTS.fetch_decimals = False
    cols = [(c.col_type, c.xid, c.length) for c in COLUMNS]
    start = time.process_time()
    t.decode_rows([IMAGE] * rows, cols)
    seconds = time.process_time() - start
    print(f"row decoding alone (Decimal): {seconds:.2f} s CPU, {rows / seconds:,.0f} rows/s")


if __name__ == "__main__":
    main()
