"""Batch memory: the client's peak resident growth while `executemany` sends rows whose
BYTE value is a file (or a byte string), as one NEW-BATCH request and row by row.

Run after `bash scripts/test.sh` (it needs the test server's codecs):
    python3 benchmarks/bench_newbatch_memory.py [files] [MiB per file]
Each case runs in a fresh child process, so that one case's peak is not another's; the
figure is the growth of the child's peak resident size across `executemany`, after the
rows and files were made (VmHWM: the peak of the child's own image, where ru_maxrss would
also count the forked parent's). The server runs in a process of its own, reads every
request without keeping it and answers at once. Nothing is asserted.
"""

from __future__ import annotations

import select
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests")

from bench_executemany import serve  # noqa: E402
from bench_server import served  # noqa: E402
from sqliserver.rows import BYTE, INTEGER  # noqa: E402
from sqliserver.tokens_describe import InputField  # noqa: E402

UPDATE = "update bench set b = ? where n = ?"
PARAMETERS = [InputField(data_type=BYTE, length=56), InputField(data_type=INTEGER, length=4)]
STMT_UPDATE = 4

ENDS = (b"\x00\x0c", b"\x00\x38")  # SQ_EOT, SQ_EXIT
FILL = b"\xab"  # the files' bytes: never part of a token code


def read_request(sock: socket.socket) -> bytes:
    """The first bytes of one request, the rest read and dropped: bytes until they end with
    SQ_EOT or SQ_EXIT and nothing more is on the way."""
    head = b""
    tail = b""
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return head
        if len(head) < 64:
            head += chunk[: 64 - len(head)]
        tail = (tail + chunk)[-2:]
        if tail in ENDS:
            ready, _, _ = select.select([sock], [], [], 0.05)
            if not ready:
                return head


def peak_resident() -> int:
    """The peak resident size of this process's image, in bytes."""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


def child(port: int, pairs: str, form: str, directory: str, files: int, size: int) -> None:
    """One case, in a process of its own: prints the peak growth in MiB and the CPU."""
    import nivradb

    paths = [Path(directory) / f"value{i}.bin" for i in range(files)]
    conn = nivradb.connect(f"nivraxe:HOST=127.0.0.1;SERVICE={port};{pairs}", "bench", "bench")
    cur = conn.cursor()
    handles = [p.open("rb") for p in paths]
    values = handles if form == "file" else [FILL * size for _ in paths]
    rows = [(v, i) for i, v in enumerate(values)]
    before = peak_resident()
    cpu = time.process_time()
    cur.executemany(UPDATE, rows)
    cpu = time.process_time() - cpu
    grown = peak_resident() - before
    print(f"{grown / (1 << 20):.1f} {cpu:.2f}")
    for h in handles:
        h.close()
    conn.close()


def main() -> None:
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 4) << 20
    with (
        served(serve, STMT_UPDATE, PARAMETERS, read_request) as port,
        tempfile.TemporaryDirectory() as directory,
    ):
        for i in range(files):
            (Path(directory) / f"value{i}.bin").write_bytes(FILL * size)
        for name, pairs in (("NEW-BATCH", ""), ("row by row", "USE_NEWBATCH=0;")):
            for form in ("file", "bytes"):
                out = subprocess.run(
                    [
                        sys.executable,
                        __file__,
                        "--child",
                        str(port),
                        pairs,
                        form,
                        directory,
                        str(files),
                        str(size),
                    ],
                    capture_output=True,
                    text=True,
                    check=True,
                )
                grown, cpu = out.stdout.split()
                print(
                    f"executemany, {name:>10}, {files} {form} values of {size >> 20} MiB: "
                    f"peak resident +{grown} MiB, client CPU {cpu} s"
                )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        port, pairs, form, directory, files, size = sys.argv[2:8]
        child(int(port), pairs, form, directory, int(files), int(size))
    else:
        main()
