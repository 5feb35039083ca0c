"""Row decoding speed: rows of mixed column types decoded by the native core.

Run after `bash scripts/test.sh` (it needs the test-only module):
    python3 benchmarks/bench_rows.py
Prints rows per second for the native decoder, which resolves the description once and then
decodes every row, beside a pure-Python struct decoder of the same integer and text columns
as a yardstick. Nothing here is asserted.
"""

from __future__ import annotations

import struct
import timeit

from nivradb import _testing as t

ROWS = 100_000

# INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(5,2)
MIXED_COLUMNS = [(2, 0, 4), (52, 0, 8), (3, 0, 8), (13, 0, 20), (7, 0, 4), (5, 0, 0x0502)]
MIXED_IMAGE = (
    struct.pack(">iqdH", 12345, -(2**40), 2.5, 11)
    + b"hello world"
    + struct.pack(">i", 43844)
    + bytes.fromhex("3D624C37")
)

SIMPLE_COLUMNS = [(2, 0, 4), (52, 0, 8), (13, 0, 20)]
SIMPLE_IMAGE = struct.pack(">iqH", 7, 8, 5) + b"abcde"


def python_decode(images: list[bytes]) -> list[tuple[int, int, str]]:
    rows = []
    for image in images:
        a, b, n = struct.unpack_from(">iqH", image)
        rows.append((a, b, image[14 : 14 + n].decode()))
    return rows


def rows_per_second(func: object) -> float:
    seconds = min(timeit.repeat(func, number=1, repeat=5))  # type: ignore[arg-type]
    return ROWS / seconds


def main() -> None:
    mixed = [MIXED_IMAGE] * ROWS
    simple = [SIMPLE_IMAGE] * ROWS
    mixed_rate = rows_per_second(lambda: t.decode_rows(mixed, MIXED_COLUMNS))
    print(f"mixed row, 6 columns: {mixed_rate:,.0f} rows/s")
    native = rows_per_second(lambda: t.decode_rows(simple, SIMPLE_COLUMNS))
    python = rows_per_second(lambda: python_decode(simple))
    print(f"int, bigint, varchar: native {native:,.0f} rows/s, pure Python {python:,.0f} rows/s")


if __name__ == "__main__":
    main()
