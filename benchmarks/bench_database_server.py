"""The test server's database mode under load: executemany of rows of (INTEGER,
VARCHAR(20), DECIMAL(12,2), DATE) on each batch path (NEW-BATCH requests and PUT rows
through an insert cursor), then fetchall of them all.

Run after `bash scripts/test.sh`:
    python3 benchmarks/bench_database_server.py [rows]
The server runs as its program, in a process of its own. Each line gives the wall time of
the step (what a user of the server waits for: the server's work, the engine's and the
client's) and the client's CPU time (time.process_time, this process only). Nothing is
asserted.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from datetime import date, timedelta
from decimal import Decimal
from functools import partial
from pathlib import Path

import nivradb

ROOT = Path(__file__).resolve().parent.parent
USER, PASSWORD = "bench", "bench-only-password"
PATHS = {"new-batch": "", "put": "USE_PUT=1;"}


@contextmanager
def database_server() -> Iterator[int]:
    """The database-mode server program until the block ends; gives its port."""
    env = dict(os.environ, PYTHONPATH=str(ROOT), NIVRADB_SERVER_PASSWORD=PASSWORD)
    command = [sys.executable, "-m", "tests.sqliserver.database", "--port", "0", "--user", USER]
    proc = subprocess.Popen(command, cwd=ROOT, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        line = proc.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError(f"the server did not start (exit code {proc.wait()})")
        yield int(line.split()[1])
    finally:
        proc.terminate()
        proc.wait(10)


def sample_rows(count: int) -> list[tuple[int, str, Decimal, date]]:
    first = date(2020, 1, 1)
    return [
        (i, f"customer {i:08d}", Decimal(i % 10_000_000) / 100, first + timedelta(days=i % 3650))
        for i in range(count)
    ]


def timed(step: str, work: object) -> object:
    wall, cpu = time.perf_counter(), time.process_time()
    result = work()  # type: ignore[operator]
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(f"{step:<28} {wall:8.2f} s wall {cpu:8.2f} s client CPU", flush=True)
    return result


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rows = sample_rows(count)
    print(f"{count} rows of (INTEGER, VARCHAR(20), DECIMAL(12,2), DATE)")
    with database_server() as port:
        for path, settings in PATHS.items():
            dsn = f"nivraxe:HOST=127.0.0.1;SERVICE={port};DATABASE=bench_{path[0]};{settings}"
            with nivradb.connect(dsn, USER, PASSWORD) as conn:
                cur = conn.cursor()
                cur.execute(
                    "create table t (id integer, name varchar(20), amount decimal(12,2), day date)"
                )
                insert = "insert into t values (?, ?, ?, ?)"
                timed(f"executemany ({path})", partial(cur.executemany, insert, rows))
                conn.commit()
                cur.arraysize = 1000
                cur.execute("select id, name, amount, day from t")
                fetched = timed(f"fetchall ({path})", cur.fetchall)
                assert len(fetched) == count  # type: ignore[arg-type]


if __name__ == "__main__":
    main()
