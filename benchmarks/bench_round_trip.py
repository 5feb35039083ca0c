"""Round-trip cost: the one-row query by id (one parameter, its row fetched) run many times
against the replay server, and the client CPU each statement takes on each socket path.

Run after `bash scripts/test.sh` (it needs the test-only module and the test server):
    python3 benchmarks/bench_round_trip.py [statements] [rounds]
The replay server runs as a program of its own (benchmarks/replay_server.py), so its CPU is
not the client's. A plain socket is sent to and received from on its descriptor; a socket
of any other class goes through its own send and recv_into methods, as a TLS socket does.
The same connection is measured both ways by handing its transport the same descriptor in
a socket subclass, on a blocking socket (the default) and with a read time-out, rounds
interleaved. Client CPU (time.process_time) per statement is printed, min and median over
the rounds. Nothing is asserted.
"""

from __future__ import annotations

import socket
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE)]

import bench_data  # noqa: E402
from compare import server_process  # noqa: E402

import nivradb  # noqa: E402
from nivradb import _testing as t  # noqa: E402


class MethodSocket(socket.socket):
    """A plain socket that the transport reaches only through its methods."""


def with_socket(conn: nivradb.Connection, cls: type[socket.socket], timeout: float | None) -> None:
    """Gives the connection's transport its own descriptor in a socket of class `cls` with
    the read time-out `timeout`."""
    transport = t.protocol_transport(conn._impl)
    old = t.connection_state(conn._impl)["socket"]
    if type(old) is not cls:
        new = cls(old.family, old.type, old.proto, fileno=old.detach())
        t.set_from_socket(transport, new)
        old = new
    old.settimeout(timeout)


def statements(conn: nivradb.Connection, ids: list[int]) -> float:
    cur = conn.cursor()
    start = time.process_time()
    for ident in ids:
        cur.execute(bench_data.SELECT_ONE, (ident,))
        if cur.fetchone() is None:
            raise RuntimeError(f"no row for id {ident}")
    seconds = time.process_time() - start
    cur.close()
    return seconds


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rows = 1000
    ids = [1 + i % rows for i in range(count)]
    command = [sys.executable, str(HERE / "replay_server.py"), "--rows", str(rows)]
    with server_process(command, "replay server") as port:
        conn = nivradb.connect(f"nivraxe:HOST=127.0.0.1;SERVICE={port};", "bench", "bench")
        paths = {"descriptor": socket.socket, "socket methods": MethodSocket}
        timeouts = {"blocking": None, "time-out": 60.0}
        cpu: dict[tuple[str, str], list[float]] = {
            (path, kind): [] for kind in timeouts for path in paths
        }
        statements(conn, ids[:1000])  # warm up
        for _ in range(rounds):
            for path, kind in cpu:
                with_socket(conn, paths[path], timeouts[kind])
                cpu[path, kind].append(statements(conn, ids))
        conn.close()
    print(f"{count:,} one-row statements per round, {rounds} rounds; client CPU per statement:")
    for (path, kind), series in cpu.items():
        print(
            f"  {path:>14}, {kind:>8}: min {min(series) / count * 1e6:6.1f} us, "
            f"median {statistics.median(series) / count * 1e6:6.1f} us"
        )


if __name__ == "__main__":
    main()
