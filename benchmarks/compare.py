"""nivradb side by side with the drivers a user would pick instead, in one run:

    python3 benchmarks/compare.py [--rows N] [--rounds R] [--batch-rows N] [--round-trips N]

What it measures, with the same rows for everyone (bench_data.py):
- fetch all rows with fetchall, and streamed (iteration over a cursor that fetches
  ARRAYSIZE rows at a time);
- executemany of --batch-rows rows in one transaction;
- --round-trips executions of a one-row query with one parameter, each row fetched;
for these drivers:
- two floors: a C extension built here that hands out the same Python objects from a packed
  in-memory buffer (fetch workloads only), one making each Decimal from its text, the other
  writing it into the Decimal object the way nivradb does;
- psycopg 3 (text and binary cursors) and asyncpg, against a throw-away PostgreSQL cluster
  that this script creates in a temporary directory, owned by the `postgres` user and
  listening on 127.0.0.1 only, and removes at the end;
- nivradb against the replay server (benchmarks/replay_server.py, a process of its own that
  answers from rows encoded once), and against the test server's database mode on a smaller
  table (--db-rows).
Rounds are interleaved (round 1 of every driver, then round 2, ...). For each workload it
prints client CPU time (time.process_time; "sys" is the kernel's share of the round
with the least CPU) and wall time, min and median over the rounds,
and the ratios of CPU to each floor and of nivradb to each peer. A workload that nivradb
cannot run yet shows "n/a (not available)". Then the cost of `import nivradb` and the
resident memory growth while streaming --memory-rows rows.
Nothing here is a test: it asserts nothing and fails on no figure.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import pwd
import resource
import secrets
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import sysconfig
import tempfile
import time
import traceback
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import bench_data  # noqa: E402

ARRAYSIZE = 2000  # rows per fetch for every streaming driver
TUPLE_SIZE = 1 << 17  # nivradb's fetch buffer: room for ARRAYSIZE benchmark rows
PG_USER = "bench"
PG_DATABASE = "bench"
NA = "n/a (not available)"


# -- measuring ---------------------------------------------------------------------------


@dataclass
class Series:
    """The rounds of one driver on one workload."""

    cpu: list[float] = field(default_factory=list)
    wall: list[float] = field(default_factory=list)
    kernel: list[float] = field(default_factory=list)  # the system (kernel) share of cpu
    unavailable: str | None = None  # why the driver cannot run the workload

    def add(self, cpu: float, wall: float, kernel: float) -> None:
        self.cpu.append(cpu)
        self.wall.append(wall)
        self.kernel.append(kernel)

    def kernel_at_min(self) -> float:
        """The kernel share of the round with the least CPU."""
        return self.kernel[self.cpu.index(min(self.cpu))]


def timed(func: Callable[[], Any]) -> tuple[float, float, float, Any]:
    """CPU (user and system), wall and system seconds of one call."""
    gc.collect()
    kernel = resource.getrusage(resource.RUSAGE_SELF).ru_stime
    cpu, wall = time.process_time(), time.perf_counter()
    result = func()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    kernel = resource.getrusage(resource.RUSAGE_SELF).ru_stime - kernel
    return cpu, wall, kernel, result


# -- the floor ---------------------------------------------------------------------------


def build_floor(workdir: Path) -> Any:
    """Compiles floor.c into an extension module in `workdir` and imports it."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    target = workdir / f"bench_floor{suffix}"
    compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
    command = [
        compiler, "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
        str(HERE / "floor.c"), "-o", str(target),
    ]
    subprocess.run(command, check=True)
    sys.path.insert(0, str(workdir))
    import bench_floor  # type: ignore[import-not-found]

    return bench_floor


def pack_rows(rows: list[bench_data.Row]) -> bytes:
    out = bytearray()
    for ident, name, amount, day, ratio in rows:
        text, number = name.encode("utf-8"), str(amount).encode("ascii")
        out += struct.pack("=iB", ident, len(text)) + text + struct.pack("=B", len(number))
        out += number + struct.pack("=HBBd", day.year, day.month, day.day, ratio)
    return bytes(out)


FLOOR_TEXT = "floor (C), Decimal(text)"
FLOOR_DIRECT = "floor (C), Decimal as nivradb"


class Floor:
    """The floor: rows made from a packed buffer, each Decimal made from its text (the public
    way) or, with `direct`, written into the Decimal object as nivradb writes it."""

    def __init__(self, module: Any, rows: list[bench_data.Row], direct: bool) -> None:
        self.name = FLOOR_DIRECT if direct else FLOOR_TEXT
        self.make_rows = module.rows_direct if direct else module.rows
        self.buffer = pack_rows(rows)
        self.count = len(rows)

    def fetchall(self) -> list[Any]:
        rows, _ = self.make_rows(self.buffer, 0, self.count)
        return rows  # type: ignore[no-any-return]

    def stream(self) -> int:
        count, offset = 0, 0
        while True:
            chunk, offset = self.make_rows(self.buffer, offset, ARRAYSIZE)
            if not chunk:
                return count
            for _row in chunk:
                count += 1


# -- PostgreSQL and its drivers ----------------------------------------------------------


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def pg_bindir() -> Path:
    """The directory of initdb and pg_ctl; installs Debian's postgresql when missing."""
    for _attempt in range(2):
        versions = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"))
        if versions:
            return versions[-1].parent
        found = shutil.which("initdb")
        if found:
            return Path(found).resolve().parent
        if os.geteuid() != 0:
            break
        print("installing postgresql (apt-get) ...", flush=True)
        subprocess.run(["apt-get", "update", "-q"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-q", "postgresql"], check=True)
    raise SystemExit("PostgreSQL's initdb and pg_ctl are missing: apt-get install -y postgresql")


class PgCluster:
    """A throw-away cluster in a temporary directory, on 127.0.0.1 only."""

    def __init__(self) -> None:
        self.bindir = pg_bindir()
        self.port = free_port()
        self.directory = Path(tempfile.mkdtemp(prefix="nivradb-bench-pg-"))
        self.data = self.directory / "data"
        self._started = False
        # The server refuses to run as root: root hands the directory to `postgres`.
        self.owner = "postgres" if os.geteuid() == 0 else None
        if self.owner is not None:
            entry = pwd.getpwnam(self.owner)
            os.chown(self.directory, entry.pw_uid, entry.pw_gid)

    def _run(self, *args: str) -> None:
        command = [str(self.bindir / args[0]), *args[1:]]
        if self.owner is not None:
            command = ["runuser", "-u", self.owner, "--", *command]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

    def start(self) -> None:
        self._run("initdb", "-D", str(self.data), "-U", PG_USER, "-A", "trust",
                  "-E", "UTF8", "--no-sync")
        options = (
            f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.directory} "
            "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
            "-c shared_buffers=256MB"
        )
        self._run("pg_ctl", "-D", str(self.data), "-o", options, "-l",
                  str(self.directory / "server.log"), "-w", "start")
        self._started = True

    def stop(self) -> None:
        try:
            if self._started:
                self._run("pg_ctl", "-D", str(self.data), "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.directory, ignore_errors=True)

    def conninfo(self, database: str = PG_DATABASE) -> dict[str, Any]:
        return {"host": "127.0.0.1", "port": self.port, "user": PG_USER, "dbname": database}

    def load(self, rows: list[bench_data.Row]) -> None:
        import psycopg

        with psycopg.connect(**self.conninfo("postgres"), autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {PG_DATABASE}")
        columns = ", ".join(
            f"{name} {kind}" for name, kind in zip(bench_data.COLUMNS, bench_data.COLUMN_TYPES,
                                                   strict=True)
        )
        with psycopg.connect(**self.conninfo(), autocommit=True) as conn:
            conn.execute(f"CREATE TABLE {bench_data.TABLE} ({columns}, PRIMARY KEY (id))")
            conn.execute(f"CREATE TABLE {bench_data.INSERT_TABLE} ({columns})")
            with conn.cursor().copy(f"COPY {bench_data.TABLE} FROM STDIN") as copy:
                for row in rows:
                    copy.write_row(row)
            conn.execute(f"VACUUM ANALYZE {bench_data.TABLE}")


def pg_sql(text: str, marker: Callable[[int], str]) -> str:
    """A statement of bench_data with each "?" replaced by the driver's marker."""
    parts = text.split("?")
    return parts[0] + "".join(marker(i + 1) + part for i, part in enumerate(parts[1:]))


def repeated_pg_query(times: int) -> str:
    columns = ", ".join(f"b.{name}" for name in bench_data.COLUMNS)
    return f"SELECT {columns} FROM {bench_data.TABLE} b CROSS JOIN generate_series(1, {times})"


class Psycopg:
    def __init__(self, cluster: PgCluster, binary: bool) -> None:
        import psycopg

        self.name = f"psycopg 3 {'binary' if binary else 'text'}"
        self.binary = binary
        self.conn = psycopg.connect(**cluster.conninfo(), autocommit=True)
        self.select_one = pg_sql(bench_data.SELECT_ONE, lambda i: "%s")
        self.insert = pg_sql(bench_data.INSERT, lambda i: "%s")

    def fetchall(self) -> list[Any]:
        cur = self.conn.cursor(binary=self.binary)
        cur.execute(bench_data.SELECT_ALL)
        return cur.fetchall()

    def stream(self, query: str = bench_data.SELECT_ALL) -> int:
        count = 0
        with self.conn.transaction():
            cur = self.conn.cursor(name="bench_stream", binary=self.binary)
            cur.itersize = ARRAYSIZE
            cur.execute(query)
            for _row in cur:
                count += 1
            cur.close()
        return count

    def before_executemany(self) -> None:
        self.conn.execute(f"TRUNCATE {bench_data.INSERT_TABLE}")

    def executemany(self, rows: list[bench_data.Row]) -> None:
        with self.conn.transaction():
            self.conn.cursor(binary=self.binary).executemany(self.insert, rows)

    def round_trips(self, ids: list[int]) -> None:
        cur = self.conn.cursor(binary=self.binary)
        for ident in ids:
            cur.execute(self.select_one, (ident,))
            cur.fetchone()

    def close(self) -> None:
        self.conn.close()


class Asyncpg:
    name = "asyncpg"

    def __init__(self, cluster: PgCluster) -> None:
        import asyncpg

        self.loop = asyncio.new_event_loop()
        info = cluster.conninfo()
        self.conn = self.loop.run_until_complete(
            asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                            database=info["dbname"])
        )
        self.select_one = pg_sql(bench_data.SELECT_ONE, lambda i: f"${i}")
        self.insert = pg_sql(bench_data.INSERT, lambda i: f"${i}")

    def _run(self, coroutine: Any) -> Any:
        return self.loop.run_until_complete(coroutine)

    def fetchall(self) -> list[Any]:
        return self._run(self.conn.fetch(bench_data.SELECT_ALL))  # type: ignore[no-any-return]

    def stream(self, query: str = bench_data.SELECT_ALL) -> int:
        async def go() -> int:
            count = 0
            async with self.conn.transaction():
                async for _row in self.conn.cursor(query, prefetch=ARRAYSIZE):
                    count += 1
            return count

        return int(self._run(go()))

    def before_executemany(self) -> None:
        self._run(self.conn.execute(f"TRUNCATE {bench_data.INSERT_TABLE}"))

    def executemany(self, rows: list[bench_data.Row]) -> None:
        async def go() -> None:
            async with self.conn.transaction():
                await self.conn.executemany(self.insert, rows)

        self._run(go())

    def round_trips(self, ids: list[int]) -> None:
        async def go() -> None:
            for ident in ids:
                await self.conn.fetchrow(self.select_one, ident)

        self._run(go())

    def close(self) -> None:
        self._run(self.conn.close())
        self.loop.close()


# -- nivradb and its servers -------------------------------------------------------------


@contextmanager
def server_process(command: list[str], what: str,
                   extra_env: dict[str, str] | None = None) -> Iterator[int]:
    """Runs a test server program until the block ends; gives the port it prints."""
    env = dict(os.environ, PYTHONPATH=str(ROOT), **(extra_env or {}))
    proc = subprocess.Popen(command, cwd=ROOT, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        line = proc.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError(f"the {what} did not start (exit code {proc.wait()})")
        yield int(line.split()[1])
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Nivradb:
    """nivradb through its public API; `expected` checks the first row it returns."""

    def __init__(self, name: str, dsn: str, user: str, password: str,
                 expected: bench_data.Row) -> None:
        import nivradb

        # DECIMAL columns come as Decimal, as the peers give them.
        nivradb.DEFAULTS.fetch_decimals = True
        self.name = name
        self.expected = expected
        self.conn = nivradb.connect(dsn, user, password)

    def _cursor(self) -> Any:
        cur = self.conn.cursor()
        cur.arraysize = ARRAYSIZE
        return cur

    def _check(self, row: Any, expected: bench_data.Row | None = None) -> None:
        expected = expected or self.expected
        # A DATE column comes as a datetime at midnight.
        values = None if row is None else tuple(
            v.date() if isinstance(v, datetime) else v for v in row)
        if values != expected:
            raise RuntimeError(f"row {row!r}, expected {expected!r}")

    def fetchall(self) -> list[Any]:
        cur = self._cursor()
        cur.execute(bench_data.SELECT_ALL)
        rows: list[Any] = cur.fetchall()
        cur.close()
        if rows:
            self._check(rows[0])
        return rows

    def stream(self, query: str = bench_data.SELECT_ALL) -> int:
        cur = self._cursor()
        cur.execute(query)
        rows = iter(cur)
        first = next(rows, None)
        count = 0
        if first is not None:
            self._check(first)
            count = 1
            # The same loop as every other driver's: the check runs once, not per row.
            for _row in rows:
                count += 1
        cur.close()
        return count

    def before_executemany(self) -> None:
        pass

    def executemany(self, rows: list[bench_data.Row]) -> None:
        cur = self._cursor()
        cur.executemany(bench_data.INSERT, rows)
        cur.close()

    def round_trips(self, ids: list[int]) -> None:
        cur = self._cursor()
        for ident in ids:
            cur.execute(bench_data.SELECT_ONE, (ident,))
            row = cur.fetchone()
            if ident == ids[0]:
                self._check(row, bench_data.make_row(ident - 1))
        cur.close()

    def close(self) -> None:
        try:
            self.conn.close()
        except Exception as exc:  # noqa: BLE001 - a connection a failure ended already
            print(f"{self.name}: close: {short_reason(exc)}")


class NivradbPut(Nivradb):
    """nivradb's other batch path: every row in PUT tokens of one request (USE_PUT=1)."""

    fetchall = stream = round_trips = None  # type: ignore[assignment]


def replay_dsn(port: int, **settings: object) -> str:
    extra = "".join(f"{key}={value};" for key, value in settings.items())
    return (f"nivraxe:HOST=127.0.0.1;SERVICE={port};TUPLE_SIZE={TUPLE_SIZE};READ_TIMEOUT=120;"
            + extra)


DB_USER = "bench"  # the database mode's user; its password is made for each run


def make_database(path: Path, rows: list[bench_data.Row]) -> None:
    """A DuckDB file with the benchmark tables for the database mode (FLOAT is DOUBLE in
    the engine, which the server describes as FLOAT)."""
    import csv

    import duckdb

    types = [("DOUBLE" if t == "FLOAT" else t) for t in bench_data.COLUMN_TYPES]
    columns = ", ".join(f"{n} {t}" for n, t in zip(bench_data.COLUMNS, types, strict=True))
    data = path.with_suffix(".csv")
    with data.open("w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows(rows)
    conn = duckdb.connect(str(path))
    conn.execute(f"CREATE TABLE {bench_data.TABLE} ({columns}, PRIMARY KEY (id))")
    conn.execute(f"CREATE TABLE {bench_data.INSERT_TABLE} ({columns})")
    conn.execute(f"COPY {bench_data.TABLE} FROM '{data}' (HEADER false)")
    conn.close()
    data.unlink()


def short_reason(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}".splitlines()[0]
    return text if len(text) < 110 else text[:107] + "..."


# -- the run -----------------------------------------------------------------------------


WORKLOADS = ("fetchall", "stream", "executemany", "round trips")


@dataclass
class Run:
    args: argparse.Namespace
    rows: list[bench_data.Row]
    results: dict[tuple[str, str], Series] = field(default_factory=dict)
    counts: dict[str, int] = field(default_factory=dict)  # rows each driver's fetches read

    def series(self, driver: str, workload: str) -> Series:
        return self.results.setdefault((driver, workload), Series())

    def measure(self, driver: Any, workload: str) -> None:
        series = self.series(driver.name, workload)
        if series.unavailable is not None:
            return
        method = {"round trips": "round_trips"}.get(workload, workload)
        func = getattr(driver, method, None)
        if func is None:
            series.unavailable = "does not apply"
            return
        if workload == "executemany":
            driver.before_executemany()
            wanted = self.args.batch_rows
            batch = (self.rows[:wanted] if wanted <= len(self.rows)
                     else bench_data.make_rows(wanted))
            call: Callable[[], Any] = lambda: func(batch)  # noqa: E731
        elif workload == "round trips":
            ids = [(i * 7919) % len(self.rows) + 1 for i in range(self.args.round_trips)]
            call = lambda: func(ids)  # noqa: E731
        else:
            call = func
        try:
            cpu, wall, kernel, result = timed(call)
        except Exception as exc:  # noqa: BLE001 - a driver that cannot run it is reported
            series.unavailable = short_reason(exc)
            if self.args.verbose:
                traceback.print_exc()
            return
        # A fetchall's rows are freed after the clock stops: what the user does with them
        # is not the driver's cost.
        got = len(result) if isinstance(result, list) else result
        del result
        if workload in ("fetchall", "stream"):
            expected = self.counts.get(driver.name, len(self.rows))
            if got != expected:
                series.unavailable = f"read {got} rows, expected {expected}"
                return
        series.add(cpu, wall, kernel)


def print_table(run: Run, drivers: list[str]) -> None:
    a = run.args
    titles = {
        "fetchall": f"fetch {len(run.rows):,} rows with fetchall",
        "stream": f"fetch {len(run.rows):,} rows streamed ({ARRAYSIZE} per fetch)",
        "executemany": f"executemany of {a.batch_rows:,} rows",
        "round trips": f"{a.round_trips:,} round trips of a one-row query with one parameter",
    }
    peers = [d for d in drivers if d.startswith(("psycopg", "asyncpg"))]
    for workload in WORKLOADS:
        rows = [(d, run.results.get((d, workload))) for d in drivers]
        rows = [(d, s) for d, s in rows if s is not None and s.unavailable != "does not apply"]
        if not rows:
            continue
        print(f"\n{titles[workload]}  (client CPU and wall seconds over {a.rounds} rounds)")
        # Each floor's CPU minimum: the text floor's, then the direct one's.
        floors = [run.results.get((name, workload)) for name in (FLOOR_TEXT, FLOOR_DIRECT)]
        floor_cpu = [min(f.cpu) if f and f.cpu else None for f in floors]
        with_floors = any(floor_cpu)
        print(f"  {'driver':<34}{'CPU min':>9}{'sys':>7}{'CPU med':>9}{'wall min':>10}"
              f"{'wall med':>10}"
              + (f"{'x text fl.':>11}{'x direct fl.':>13}" if with_floors else ""))
        for driver, series in rows:
            if not series.cpu:
                print(f"  {driver:<34}{NA}: {series.unavailable}")
                continue
            ratios = "".join(
                f"{f'{min(series.cpu) / cpu:.2f}x' if cpu else '':>{width}}"
                for cpu, width in zip(floor_cpu, (11, 13), strict=True)
            ) if with_floors else ""
            print(f"  {driver:<34}{min(series.cpu):9.3f}{series.kernel_at_min():7.3f}"
                  f"{statistics.median(series.cpu):9.3f}"
                  f"{min(series.wall):10.3f}{statistics.median(series.wall):10.3f}{ratios}")
        for driver, series in rows:
            if not driver.startswith("nivradb") or not series.cpu:
                continue
            ratios = []
            for peer in peers:
                other = run.results.get((peer, workload))
                if other and other.cpu:
                    ratios.append(f"{peer} {min(series.cpu) / min(other.cpu):.2f}x")
            if ratios:
                print(f"  {driver} CPU / peers: " + ", ".join(ratios))


def database_mode(args: argparse.Namespace, rows: list[bench_data.Row], workdir: Path,
                  stack: ExitStack) -> None:
    """nivradb against the test server's database mode, on a table of --db-rows rows; the
    batch and the round trips shrink in the same proportion (its server is slow)."""
    name = "nivradb (database mode)"
    share = min(1.0, args.db_rows / max(1, len(rows)))
    db_args = argparse.Namespace(**vars(args))
    db_args.batch_rows = max(1, int(args.batch_rows * share))
    db_args.round_trips = max(1, int(args.round_trips * share))
    run = Run(db_args, rows[: args.db_rows])
    try:
        database = workdir / "bench.duckdb"
        make_database(database, run.rows)
        password = secrets.token_hex(16)
        port = stack.enter_context(server_process(
            [sys.executable, "-m", "tests.sqliserver.database", "--port", "0",
             "--database", str(database), "--user", DB_USER],
            "database mode", {"NIVRADB_SERVER_PASSWORD": password}))
        driver = Nivradb(name, replay_dsn(port), DB_USER, password, rows[0])
        stack.callback(driver.close)
    except Exception as exc:  # noqa: BLE001 - reported as not available
        for workload in WORKLOADS:
            run.series(name, workload).unavailable = short_reason(exc)
    else:
        for index in range(args.rounds):
            print(f"database mode, round {index + 1} of {args.rounds} ...", flush=True)
            for workload in WORKLOADS:
                run.measure(driver, workload)
    print(f"\n-- nivradb against the database mode: {len(run.rows):,} rows; its server's "
          "time is in the wall figures --")
    print_table(run, [name])


# -- import cost and memory --------------------------------------------------------------


IMPORT_PROBE = """
import json, sys, time, types
before = set(sys.modules)
start = time.process_time()
import nivradb
seconds = time.process_time() - start
# The interpreter modules the core keeps as attributes of its own: those it must import.
core = sorted({v.__name__ for v in vars(nivradb.driver).values()
               if isinstance(v, types.ModuleType) and v.__name__ in before ^ set(sys.modules)
               and not v.__name__.startswith("nivradb")})
print(json.dumps({"seconds": seconds, "modules": sorted(set(sys.modules) - before),
                  "core": core}))
"""

# The same modules loaded before the clock starts as in IMPORT_PROBE, and the built-in
# __import__: a module such as importlib, imported beforehand here but not there, would
# leave its cost (and that of what it imports) out of the baseline.
MODULES_PROBE = """
import json, sys, time, types
names = json.loads(sys.argv[1])
before = set(sys.modules)
start = time.process_time()
for name in names:
    __import__(name)
seconds = time.process_time() - start
print(json.dumps({"seconds": seconds, "modules": sorted(set(sys.modules) - before)}))
"""


def probe(code: str, *args: str) -> dict[str, Any]:
    out = subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True,
                         text=True, cwd=tempfile.gettempdir())
    return dict(json.loads(out.stdout.strip().splitlines()[-1]))


def import_cost(times: int) -> None:
    print(f"\nimport cost (client CPU in a fresh interpreter each time, min of {times} runs)")
    try:
        first = probe(IMPORT_PROBE)
    except subprocess.CalledProcessError as exc:
        print(f"  import nivradb: {NA}: {exc.stderr.strip().splitlines()[-1]}")
        return
    modules, core = first["modules"], first["core"]
    # Interleaved, so that a busy spell of the machine weighs on both alike.
    runs, baseline = [first], []
    for index in range(times):
        baseline.append(probe(MODULES_PROBE, json.dumps(core)))
        if index:
            runs.append(probe(IMPORT_PROBE))
    own = min(r["seconds"] for r in runs)
    alone = min(r["seconds"] for r in baseline)
    print(f"  import nivradb                                 {own * 1000:8.1f} ms")
    print(f"  the interpreter modules the core imports alone {alone * 1000:8.1f} ms")
    print(f"  the rest (target: at most 5 ms)                {(own - alone) * 1000:8.1f} ms")
    print(f"  the core's modules: {', '.join(core)}")
    extra = sorted(
        {m.split(".")[0] for m in set(modules) - set(baseline[0]["modules"])
         if not m.startswith(("_", "nivradb"))}
    )
    print(f"  imported beyond those: {', '.join(extra) or 'nothing'}")


MEMORY_PROBE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import compare
print(json.dumps(compare.stream_memory(json.loads(sys.argv[2]))))
"""


def rss_kib(field_name: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    return 0


def stream_memory(config: dict[str, Any]) -> dict[str, Any]:
    """In a fresh process: streams `config["rows"]` rows through one driver and gives the
    growth of the resident set's peak over its size before the stream."""
    kind = config["kind"]
    if kind == "nivradb":
        driver: Any = Nivradb("nivradb", replay_dsn(config["port"]), "bench", "bench",
                              bench_data.make_row(0))
        query = bench_data.SELECT_REPEATED
    else:
        cluster = PgCluster.__new__(PgCluster)
        cluster.port = config["port"]
        driver = Asyncpg(cluster) if kind == "asyncpg" else Psycopg(cluster, kind == "binary")
        query = repeated_pg_query(config["times"])
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the present size
    before = rss_kib("VmRSS")
    count = driver.stream(query)
    return {"rows": count, "growth_mib": (rss_kib("VmHWM") - before) / 1024}


def memory_growth(configs: list[tuple[str, dict[str, Any]]]) -> None:
    print("\nresident memory growth while streaming")
    for name, config in configs:
        try:
            out = probe(MEMORY_PROBE, str(HERE), json.dumps(config))
            print(f"  {name:<34}{out['growth_mib']:8.1f} MiB over {out['rows']:,} rows")
        except subprocess.CalledProcessError as exc:
            lines = exc.stderr.strip().splitlines() or ["failed"]
            print(f"  {name:<34}{NA}: {lines[-1][:100]}")


# -- main --------------------------------------------------------------------------------


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the fetches")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--batch-rows", type=int, default=100_000, help="rows of executemany")
    parser.add_argument("--round-trips", type=int, default=10_000)
    parser.add_argument("--memory-rows", type=int, default=10_000_000,
                        help="rows streamed for the memory growth (0: skip)")
    parser.add_argument("--memory-peers", action="store_true",
                        help="measure the peers' memory growth too")
    parser.add_argument("--db-rows", type=int, default=100_000,
                        help="rows of the database mode's table (0: skip the database mode)")
    parser.add_argument("--no-postgres", action="store_true", help="leave out the peers")
    parser.add_argument("--cache", type=Path, default=ROOT / "build" / "bench",
                        help="where the replay server keeps its encoded rows")
    parser.add_argument("--verbose", action="store_true", help="print the drivers' failures")
    return parser.parse_args()


def main() -> None:
    args = parse_args()
    print(f"preparing {args.rows:,} rows ...", flush=True)
    rows = bench_data.make_rows(args.rows)
    run = Run(args, rows)
    drivers: list[Any] = []
    with ExitStack() as stack:
        workdir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="nivradb-bench-")))
        floor = build_floor(workdir)
        drivers += [Floor(floor, rows, direct=False), Floor(floor, rows, direct=True)]
        if not floor.direct_decimals():
            print("the C Decimal's layout is not the one checked here: both floors make "
                  "Decimals from text", flush=True)

        cluster: PgCluster | None = None
        if not args.no_postgres:
            cluster = PgCluster()
            stack.callback(cluster.stop)
            print(f"starting PostgreSQL on 127.0.0.1:{cluster.port} and loading ...", flush=True)
            cluster.start()
            cluster.load(rows)
            for make in (lambda: Psycopg(cluster, False), lambda: Psycopg(cluster, True),
                         lambda: Asyncpg(cluster)):
                driver = make()
                stack.callback(driver.close)
                drivers.append(driver)

        print("starting the replay server (encodes the rows once, cached) ...", flush=True)
        repeat = max(1, args.memory_rows // max(1, args.rows))
        replay_port = stack.enter_context(server_process(
            [sys.executable, str(HERE / "replay_server.py"), "--rows", str(args.rows),
             "--repeat", str(repeat), "--cache", str(args.cache)],
            "replay server"))
        nivradb_names = ["nivradb (replay server)", "nivradb (replay server, USE_PUT=1)"]
        for kind, name, dsn in ((Nivradb, nivradb_names[0], replay_dsn(replay_port)),
                                (NivradbPut, nivradb_names[1], replay_dsn(replay_port, USE_PUT=1))):
            try:
                driver = kind(name, dsn, "bench", "bench", rows[0])
                stack.callback(driver.close)
                drivers.append(driver)
            except Exception as exc:  # noqa: BLE001 - reported as not available
                for workload in WORKLOADS if kind is Nivradb else ("executemany",):
                    run.series(name, workload).unavailable = short_reason(exc)

        names = [d.name for d in drivers] + [n for n in nivradb_names if
                                              n not in {d.name for d in drivers}]
        for index in range(args.rounds):
            print(f"round {index + 1} of {args.rounds} ...", flush=True)
            for workload in WORKLOADS:
                # A different driver goes first in each round.
                shift = index % len(drivers)
                for driver in drivers[shift:] + drivers[:shift]:
                    run.measure(driver, workload)
        print_table(run, names)

        if args.db_rows:
            database_mode(args, rows, workdir, stack)

        import_cost(15)
        if args.memory_rows:
            configs: list[tuple[str, dict[str, Any]]] = [
                ("nivradb (replay server)", {"kind": "nivradb", "port": replay_port})
            ]
            if args.memory_peers and cluster is not None:
                for kind, name in (("text", "psycopg 3 text"), ("binary", "psycopg 3 binary"),
                                   ("asyncpg", "asyncpg")):
                    configs.append((name, {"kind": kind, "port": cluster.port, "times": repeat}))
            memory_growth(configs)

if __name__ == "__main__":
    main()
