"""The database mode run as a program stays in bounded memory and usable whatever its
clients do: large values updated and rolled back, values replaced while another session
holds a transaction open, hundreds of databases made and dropped; and it ends promptly on
SIGTERM.

Slow: selected with `pytest -m leaks` (left out otherwise)."""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path

import pytest
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER, database_program

import nivradb

pytestmark = [
    pytest.mark.leaks,
    pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc"),
]

MIB = 1 << 20
WARMUP = 100  # cycles before the resident memory is taken as the base
# What the server may grow by after its warm-up: the allocator's pages and the
# interpreter's free lists move, a value per cycle kept would be hundreds of MiB.
GROWTH_MIB = 64


def resident_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def connect(dsn: str, database: str) -> nivradb.Connection:
    return nivradb.connect(f"{dsn}DATABASE={database};", TEST_USER, TEST_PASSWORD)


def churn(pid: int, cycles: int, cycle: Callable[[int], None]) -> tuple[float, float]:
    """Runs `cycle` `cycles` times: the server's resident memory after the warm-up and at
    the end."""
    for i in range(WARMUP):
        cycle(i)
    base = resident_mib(pid)
    for i in range(WARMUP, cycles):
        cycle(i)
    end = resident_mib(pid)
    print(f"server resident memory: {base:.0f} MiB after {WARMUP} cycles, {end:.0f} at {cycles}")
    return base, end


def test_updates_of_a_large_value_rolled_back_give_their_storage_back() -> None:
    # Each rolled-back value stayed in the engine until the database's memory limit was
    # full and every statement failed (near cycle 500 of 1 MiB values).
    with database_program() as (proc, dsn), connect(dsn, "rollbacks") as conn:
        cur = conn.cursor()
        cur.execute("create table t (id integer, b blob)")
        cur.execute("insert into t values (1, ?)", (os.urandom(MIB),))
        conn.commit()
        value = os.urandom(MIB)

        def cycle(i: int) -> None:
            cur.execute("update t set b = ? where id = 1", (value,))
            conn.rollback()

        base, end = churn(proc.pid, 1000, cycle)
        cur.execute("select octet_length(b) from t")
        assert cur.fetchall() == [(MIB,)]
        assert end - base < GROWTH_MIB, (base, end)


def test_values_replaced_while_another_session_holds_a_transaction_are_given_back() -> None:
    # A reader's open transaction kept every replaced value until the memory limit was
    # full, and it stayed full after the reader rolled back.
    with (
        database_program() as (proc, dsn),
        connect(dsn, "held") as writer,
        connect(dsn, "held") as reader,
    ):
        cur = writer.cursor()
        cur.execute("create table t (id integer, b blob)")
        cur.execute("insert into t values (1, ?)", (os.urandom(MIB),))
        writer.commit()
        reading = reader.cursor()
        reading.execute("select count(*) from t")
        assert reading.fetchall() == [(1,)]
        assert reader.transaction_in_progress

        def cycle(i: int) -> None:
            cur.execute("update t set b = ? where id = 1", (os.urandom(MIB),))
            writer.commit()

        base, end = churn(proc.pid, 800, cycle)
        assert end - base < GROWTH_MIB, (base, end)
        reader.rollback()
        cur.execute("select count(*) from t")
        assert cur.fetchall() == [(1,)]


def test_hundreds_of_databases_share_one_bound_and_can_be_dropped() -> None:
    # Each database was an engine of its own (about 4 MiB each, never given back): 600
    # of them took the server from 40 to 2,578 MiB.
    with database_program() as (proc, dsn):
        for i in range(600):
            with connect(dsn, f"db_{i}") as conn:
                cur = conn.cursor()
                cur.execute("create table t (id integer, name varchar(20))")
                cur.execute("insert into t values (?, ?)", (i, f"name {i}"))
                conn.commit()
        held = resident_mib(proc.pid)
        print(f"server resident memory with 600 databases: {held:.0f} MiB")
        assert held < 800
        with connect(dsn, "db_7") as conn:
            cur = conn.cursor()
            cur.execute("select id, name from t")
            assert cur.fetchall() == [(7, "name 7")]
            # Not while a session (this one) has it open.
            with pytest.raises(nivradb.DatabaseError) as caught:
                cur.execute("drop database db_7")
            assert caught.value.code == -425
        with connect(dsn, "db_8") as conn:
            cur = conn.cursor()
            cur.execute("drop database db_7")
            with pytest.raises(nivradb.DatabaseError) as caught:
                cur.execute("drop database db_7")
            assert caught.value.code == -329
        with connect(dsn, "db_7") as conn:  # a new, empty one
            cur = conn.cursor()
            with pytest.raises(nivradb.DatabaseError):
                cur.execute("select id from t")
        # SIGTERM ends it as it stands, holding 600 databases' worth, with the status of a
        # clean stop (before, it went on for minutes after saying it had stopped).
        proc.terminate()
        assert proc.wait(30) == 0
