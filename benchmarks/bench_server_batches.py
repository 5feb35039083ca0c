"""The test servers' own time for one large batch: executemany of the benchmark rows
(INTEGER, VARCHAR(32), DECIMAL(12,2), DATE, FLOAT) against the replay server, which only
reads and counts them, and against the database mode, which also inserts them.

Run after `bash scripts/test.sh`:
    python3 benchmarks/bench_server_batches.py [rows ...]     (default: 100000 1000000)
    python3 benchmarks/bench_server_batches.py --server-root DIR [rows ...]
Each server runs as its program, in a process of its own (from the checkout at
--server-root, the one of this file by default, to set one version against another). Each
line gives the batch's wall time, the client's CPU time and the server's CPU time (user and
system, read from /proc before and after). Nothing is asserted.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import nivradb

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))

import bench_data  # noqa: E402

USER, PASSWORD = "bench", "bench-only-password"
CREATE = (
    f"CREATE TABLE {bench_data.INSERT_TABLE} (id INTEGER, name VARCHAR(32), "
    "amount DECIMAL(12,2), day DATE, ratio FLOAT)"
)


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of process `pid` so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@contextmanager
def server(root: Path, command: list[str]) -> Iterator[tuple[int, int]]:
    """The server program until the block ends; gives its process id and port."""
    env = dict(os.environ, PYTHONPATH=str(root), NIVRADB_SERVER_PASSWORD=PASSWORD)
    proc = subprocess.Popen(
        [sys.executable, *command], cwd=root, env=env, stdout=subprocess.PIPE, text=True
    )
    try:
        assert proc.stdout is not None
        line = proc.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError(f"the server did not start (exit code {proc.wait()})")
        yield proc.pid, int(line.split()[1])
    finally:
        proc.terminate()
        proc.wait(30)


def batch(name: str, pid: int, dsn: str, rows: list[bench_data.Row], create: bool) -> None:
    with nivradb.connect(dsn, USER, PASSWORD) as conn:
        cur = conn.cursor()
        if create:
            cur.execute(CREATE)
        wall, cpu, served = time.perf_counter(), time.process_time(), cpu_seconds(pid)
        cur.executemany(bench_data.INSERT, rows)
        conn.commit()
        served = cpu_seconds(pid) - served
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(
        f"{name:<14} {len(rows):>9,} rows {wall:8.2f} s wall {cpu:7.2f} s client CPU "
        f"{served:8.2f} s server CPU",
        flush=True,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("rows", type=int, nargs="*", default=[100_000, 1_000_000])
    parser.add_argument("--server-root", type=Path, default=ROOT)
    parser.add_argument("--skip-database", action="store_true", help="the replay server only")
    args = parser.parse_args()
    root = args.server_root.resolve()
    replay = ["benchmarks/replay_server.py", "--rows", "1", "--port", "0"]
    database = ["-m", "tests.sqliserver.database", "--port", "0", "--user", USER]
    for count in args.rows:
        rows = bench_data.make_rows(count)
        with server(root, replay) as (pid, port):
            batch("replay", pid, f"nivraxe:HOST=127.0.0.1;SERVICE={port};", rows, False)
        if args.skip_database:
            continue
        with server(root, database) as (pid, port):
            dsn = f"nivraxe:HOST=127.0.0.1;SERVICE={port};DATABASE=batches;"
            batch("database mode", pid, dsn, rows, True)


if __name__ == "__main__":
    main()
