"""Bind-side speed: the rows of a batch stored into bind variables (each value checked for
its variable's type) and then written into one send buffer in their bind forms through one
codec resolved per parameter, as a NEW-BATCH request does, without the network.

Run after `bash scripts/test.sh` (it needs the test-only module):
    python3 benchmarks/bench_bind.py [rows]
Prints the client CPU time of each step for rows of (INTEGER, VARCHAR(32), DECIMAL(12,2),
DATE, FLOAT). Nothing is asserted.
"""

from __future__ import annotations

import sys
import time
from datetime import date
from decimal import Decimal

from nivradb import _testing as t
from nivradb import driver

# Parameter type codes: INTEGER, VARCHAR, DECIMAL, DATE, FLOAT.
PARAMETER_TYPES = (2, 13, 5, 7, 3)


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    conn = driver.CyConnection("nivraxe:HOST=localhost;SERVICE=9088;", "user", "secret")
    data = [(i, f"name {i:08d}", Decimal(i) / 100, date(2020, 1, 1 + i % 28), i / 7)
            for i in range(rows)]  # fmt: skip
    fields = []
    for code in PARAMETER_TYPES:
        field = driver.InputField()
        t.set_wire_fields(field, data_type=code)
        fields.append(field)

    start = time.process_time()
    bind_vars = t.bind_rows(None, data, conn)
    bound = time.process_time() - start
    start = time.process_time()
    size = t.encode_bound_rows(bind_vars, fields, rows)
    encoded = time.process_time() - start
    print(f"bind {rows:,} rows: {bound:.3f} s CPU, {rows / bound:,.0f} rows/s")
    print(f"encode {rows:,} rows ({size:,} bytes): {encoded:.3f} s CPU, "
          f"{rows / encoded:,.0f} rows/s")


if __name__ == "__main__":
    main()
