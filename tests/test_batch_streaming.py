"""The memory a NEW-BATCH request takes: every row is typed before the first byte leaves,
then the request streams out a send per MAX_BUFFER_SIZE bytes, its BYTE values read from
their files (or sliced from their byte strings) piece by piece as they are written. Its
peak does not follow the size of its values.

Each case runs the client in a child process under an address-space limit, so that a
fault cannot take the machine down; the child reports the growth of its peak resident
size across `executemany`, after its rows and files were made. The peak is read as VmHWM,
the peak of the process's own image: ru_maxrss would also count the peak of the forked
test process before the child's program replaced it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
from sqliserver.batches import BatchStatement, session_factory
from sqliserver.catalogue import Catalogue
from sqliserver.fixtures import ServerStarter
from sqliserver.rows import BYTE, INTEGER
from sqliserver.tokens_describe import InputField

USER, PASSWORD = "alice", "s3cret-pw"
MiB = 1 << 20
FLUSH_LIMIT = 1 * MiB  # the child's MAX_BUFFER_SIZE
ADDRESS_SPACE_LIMIT = 2048 * MiB
VALUE_SIZE = 2 * MiB
# Far below the values' 24 MiB, and above one flush of the send buffer (FLUSH_LIMIT) with
# room for its growth and the allocator.
GROWTH_LIMIT = 8 * MiB

CHILD = f"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_SPACE_LIMIT}, {ADDRESS_SPACE_LIMIT}))
import nivradb
from nivradb import driver

def peak_resident():
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024

dsn, sql, form, blobs, rows, size = sys.argv[1:7]
blobs, rows, size = int(blobs), int(rows), int(size)
driver.MAX_BUFFER_SIZE = {FLUSH_LIMIT}
conn = nivradb.connect(dsn, "{USER}", "{PASSWORD}")
cursor = conn.cursor()
cursor.executemany(sql, [(*[b"warm"] * blobs, -1)])  # prepared and described once
if form == "file":
    opened = [open(p, "rb") for p in sys.argv[7:]]
    values = iter(opened)
else:
    values = iter([bytes([65 + i]) * size for i in range(blobs * rows)])
data = [(*[next(values) for _ in range(blobs)], r) for r in range(rows)]
before = peak_resident()
cursor.executemany(sql, data)
print(peak_resident() - before)
conn.close()
"""


# Under the address sanitizer (scripts/test-sanitizers.sh preloads its runtime) no address
# space limit can be set, and its quarantine of freed memory makes resident sizes say
# nothing of the driver's.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="resident sizes mean nothing under the address sanitizer")
@pytest.mark.parametrize(
    ("form", "blobs", "rows"),
    [
        ("file", 1, 12),  # a file per row
        ("file", 2, 6),  # two files in each row
        ("bytes", 1, 12),  # byte strings: sliced, never copied whole into the request
    ],
)
def test_a_batch_of_large_values_streams_in_bounded_memory(
    start_server: ServerStarter, tmp_path: Path, form: str, blobs: int, rows: int
) -> None:
    sql = "update t set " + ", ".join(["b = ?"] * blobs) + " where n = ?"
    params = [InputField(data_type=BYTE, length=56)] * blobs
    stmt = BatchStatement(
        stmt_type=4, parameters=[*params, InputField(data_type=INTEGER, length=4)], rowcount=1
    )
    catalogue = Catalogue({sql: stmt})
    server = start_server(session_factory(catalogue))
    paths = []
    if form == "file":
        for i in range(blobs * rows):
            path = tmp_path / f"value{i}.bin"
            path.write_bytes(bytes([65 + i]) * VALUE_SIZE)
            paths.append(str(path))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, server.dsn(), sql, form, str(blobs), str(rows),
         str(VALUE_SIZE), *paths],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert (done.returncode, done.stderr) == (0, "")
    assert int(done.stdout) < GROWTH_LIMIT, f"grew {int(done.stdout) / MiB:.1f} MiB"
    # Every value arrived whole, in its row.
    received = catalogue.sessions[-1].rows_of(sql)[1:]
    assert [len(row) for row in received] == [blobs + 1] * rows
    for r, row in enumerate(received):
        for b, value in enumerate(row[:blobs]):
            assert value == bytes([65 + r * blobs + b]) * VALUE_SIZE
