"""A mixed soak of the database-mode server program at its default memory limit.

Run after `bash scripts/test.sh`:
    python3 benchmarks/soak_database_server.py [minutes]     (default: 20)
Six threads work on one database, four with connections of their own and two sharing one:
batches of inserts, updates, BLOB and CLOB values of 1 KiB to 4 MiB written and read back
(compared), updates rolled back, statements that fail on purpose, deletes that keep the
live data small. Every 30 s it prints the server's resident memory and the operations
done; at the end how long the server took to stop on SIGTERM. Exits 1 when any statement
failed that should not have (each one is printed).
"""

from __future__ import annotations

import os
import random
import subprocess
import sys
import threading
import time
from pathlib import Path

import nivradb

ROOT = Path(__file__).resolve().parent.parent
USER, PASSWORD = "soak", "soak-only-password"
THREADS, SHARING = 6, 2  # the last SHARING threads share one connection
LIVE_OBJECTS = 6  # large-object rows each thread keeps
LOB_SIZES = (1 << 10, 64 << 10, 1 << 20, 4 << 20)
OPERATIONS = ("batch", "update", "blob", "clob", "rollback", "error", "delete", "read")

failures: list[str] = []
counts: dict[str, int] = dict.fromkeys(OPERATIONS, 0)
lock = threading.Lock()
stop = threading.Event()


def resident_mib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    raise RuntimeError("no VmRSS")


class Worker:
    """One thread's operations on its own table."""

    def __init__(self, conn: nivradb.Connection, table: str, seed: int) -> None:
        self.conn, self.table = conn, table
        self.cur = conn.cursor()
        self.random = random.Random(seed)
        self.next_id = 0
        self.live: list[int] = []  # rows holding a large object, oldest first

    def run(self, op: str) -> None:
        getattr(self, op)()
        self.conn.commit()

    def batch(self) -> None:
        count = self.random.choice((10, 200, 2000))
        rows = [(self.next_id + i, f"row {i}") for i in range(count)]
        self.cur.executemany(f"insert into {self.table} (id, name) values (?, ?)", rows)
        self.next_id += count

    def _large_object(self, column: str) -> None:
        size = self.random.choice(LOB_SIZES)
        data = os.urandom(size)
        value: bytes | str = data if column == "b" else data.hex()[:size]
        row = self.next_id
        self.next_id += 1
        self.cur.execute(f"insert into {self.table} (id, {column}) values (?, ?)", (row, value))
        self.conn.commit()
        self.cur.execute(f"select {column} from {self.table} where id = ?", (row,))
        (lob,) = self.cur.fetchone()
        with lob:
            if lob.read() != value:
                with lock:
                    failures.append(f"{self.table}: row {row} read back differs")
        self.live.append(row)
        if len(self.live) > LIVE_OBJECTS:
            self.cur.execute(f"delete from {self.table} where id = ?", (self.live.pop(0),))

    def blob(self) -> None:
        self._large_object("b")

    def clob(self) -> None:
        self._large_object("c")

    def update(self) -> None:
        if self.live:
            value = os.urandom(self.random.choice((1 << 10, 1 << 20)))
            row = self.random.choice(self.live)
            sql = f"update {self.table} set b = ?, c = null where id = ?"
            self.cur.execute(sql, (value, row))

    def rollback(self) -> None:
        if self.live:
            row = self.random.choice(self.live)
            sql = f"update {self.table} set b = ? where id = ?"
            self.cur.execute(sql, (os.urandom(1 << 20), row))
            self.conn.rollback()

    def error(self) -> None:
        try:
            self.cur.execute("select * from no_such_table")
        except nivradb.DatabaseError:
            self.conn.rollback()
        else:
            with lock:
                failures.append(f"{self.table}: a missing table was not an error")

    def delete(self) -> None:
        sql = f"delete from {self.table} where id < ? and b is null and c is null"
        self.cur.execute(sql, (self.next_id - 1000,))

    def read(self) -> None:
        self.cur.execute(f"select count(*), sum(length(name)) from {self.table}")
        self.cur.fetchall()


def work(worker: Worker, turn: threading.Lock) -> None:
    while not stop.is_set():
        op = worker.random.choice(OPERATIONS)
        with turn:
            try:
                worker.run(op)
            except Exception as exc:  # noqa: BLE001 - counted and printed at the end
                with lock:
                    failures.append(f"{time.strftime('%X')} {worker.table} {op}: {exc!r}")
                try:
                    worker.conn.rollback()
                except nivradb.Error:
                    pass
        with lock:
            counts[op] += 1


def main() -> None:
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    env = dict(os.environ, PYTHONPATH=str(ROOT), NIVRADB_SERVER_PASSWORD=PASSWORD)
    command = [sys.executable, "-m", "tests.sqliserver.database", "--user", USER]
    proc = subprocess.Popen(command, cwd=ROOT, env=env, stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    port = int(proc.stdout.readline().split()[1])
    dsn = f"nivraxe:HOST=127.0.0.1;SERVICE={port};DATABASE=soak;"
    conns = [nivradb.connect(dsn, USER, PASSWORD) for _ in range(THREADS - SHARING + 1)]
    for k in range(THREADS):
        conns[0].cursor().execute(
            f"create table t{k} (id integer, name varchar(40), b blob, c clob)"
        )
    conns[0].commit()
    shared = threading.Lock()
    threads = []
    for k in range(THREADS):
        own = k < THREADS - SHARING
        worker = Worker(conns[min(k, THREADS - SHARING)], f"t{k}", k)
        turn = threading.Lock() if own else shared
        threads.append(threading.Thread(target=work, args=(worker, turn), daemon=True))
    for thread in threads:
        thread.start()
    start, peak = time.monotonic(), 0
    while time.monotonic() - start < minutes * 60:
        time.sleep(30)
        resident = resident_mib(proc.pid)
        peak = max(peak, resident)
        with lock:
            done, failed = sum(counts.values()), len(failures)
        elapsed = time.monotonic() - start
        print(f"{elapsed:6.0f} s  server {resident} MiB  {done} operations  {failed} failed")
    stop.set()
    for thread in threads:
        thread.join(120)
    print("operations:", counts)
    print(f"server resident memory at most {peak} MiB")
    for failure in failures[:20]:
        print("FAILED", failure)
    stopping = time.monotonic()
    proc.terminate()
    proc.wait(60)
    print(f"the server stopped {time.monotonic() - stopping:.2f} s after SIGTERM")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
