"""Fetch-side speed: rows stored from their images into fetch variables and handed to Python
many at once, as a cursor's fetchall does, without the network.

Run after `bash scripts/test.sh` (it needs the test-only module):
    python3 benchmarks/bench_fetch.py [rows] [rows per reply]
Prints the client CPU time and rows per second for rows of (INTEGER, VARCHAR(32),
DECIMAL(12,2), DATE, FLOAT), the DECIMAL fetched as a float (the default) and as a
Decimal, beside plain row decoding of the same images as a yardstick. Nothing is asserted.
"""

from __future__ import annotations

import struct
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests")

from describe_support import Col, describe  # noqa: E402

from nivradb import _testing as t  # noqa: E402
from nivradb import driver  # noqa: E402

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
    for fetch_decimals in (False, True):
        driver.DEFAULTS.fetch_decimals = fetch_decimals
        seconds, got = fetch_all(rows, per_reply)
        kind = "Decimal" if fetch_decimals else "float"
        print(f"fetchall, DECIMAL as {kind}: {got:,} rows, {seconds:.2f} s CPU, "
              f"{got / seconds:,.0f} rows/s")
    driver.DEFAULTS.fetch_decimals = False
    cols = [(c.col_type, c.xid, c.length) for c in COLUMNS]
    start = time.process_time()
    t.decode_rows([IMAGE] * rows, cols)
    seconds = time.process_time() - start
    print(f"row decoding alone (Decimal): {seconds:.2f} s CPU, {rows / seconds:,.0f} rows/s")


if __name__ == "__main__":
    main()
