"""Fetching at the default settings: 100,000 rows by fetchall and by iteration with the
cursor's default arraysize (1), against the same with arraysize 2000.

Run after `bash scripts/test.sh`:
    python3 benchmarks/bench_fetch_defaults.py [rows] [rounds]
The rows come from the replay server (benchmarks/replay_server.py, a process of its own,
answering every fetch with pre-encoded rows, as many as the request asks for and its tuple
buffer holds). The connection string sets nothing but the address, so the tuple buffer is
the default one. Printed: the client's CPU time (time.process_time, this process only),
min and median over the rounds, the wall time, and the
ratio of the default arraysize to arraysize 2000. Nothing is asserted.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE)]

import bench_data  # noqa: E402

import nivradb  # noqa: E402


@contextmanager
def replay_server(rows: int) -> Iterator[int]:
    """The replay server in a process of its own; yields its port."""
    command = [
        sys.executable,
        str(HERE / "replay_server.py"),
        "--rows",
        str(rows),
        "--repeat",
        "1",
        "--cache",
        str(ROOT / "build" / "bench"),
    ]
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    proc = subprocess.Popen(command, cwd=ROOT, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        line = proc.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError(f"the replay server did not start (exit code {proc.wait()})")
        yield int(line.split()[1])
    finally:
        proc.terminate()
        proc.wait(10)


def fetchall(cur: nivradb.Cursor) -> int:
    return len(cur.fetchall())


def iteration(cur: nivradb.Cursor) -> int:
    count = 0
    for _ in cur:
        count += 1
    return count


def measure(
    conn: nivradb.Connection,
    arraysize: int | None,
    fetch: Callable[[nivradb.Cursor], int],
    rows: int,
) -> tuple[float, float]:
    cur = conn.cursor()
    if arraysize is not None:
        cur.arraysize = arraysize
    wall, cpu = time.perf_counter(), time.process_time()
    cur.execute(bench_data.SELECT_ALL)
    got = fetch(cur)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    assert got == rows, (got, rows)
    cur.close()
    return cpu, wall


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(
        f"encoding {rows:,} rows for the replay server (cached under build/bench) ...", flush=True
    )
    with replay_server(rows) as port:
        conn = nivradb.connect(f"nivraxe:HOST=127.0.0.1;SERVICE={port};", "bench", "bench")
        settings = [("default arraysize", None), ("arraysize = 2000", 2000)]
        for name, fetch in (("fetchall", fetchall), ("iteration", iteration)):
            results: dict[str, list[tuple[float, float]]] = {label: [] for label, _ in settings}
            for index in range(rounds):
                order = settings if index % 2 == 0 else settings[::-1]
                for label, arraysize in order:
                    results[label].append(measure(conn, arraysize, fetch, rows))
            best = {}
            for label, _ in settings:
                cpus = [c for c, _ in results[label]]
                walls = [w for _, w in results[label]]
                best[label] = min(cpus)
                print(
                    f"{name:9} {label:17}: CPU {min(cpus):.3f} s min, "
                    f"{statistics.median(cpus):.3f} s median; wall {min(walls):.3f} s min"
                )
            ratio = best["default arraysize"] / best["arraysize = 2000"]
            print(f"{name:9} default / arraysize 2000 (CPU, min): {ratio:.2f}x")
        conn.close()


if __name__ == "__main__":
    main()
