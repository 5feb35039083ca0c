"""The README's quick start runs as written against the database-mode server, so that what
a newcomer copies first stays true."""

from __future__ import annotations

import datetime
import io
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import nivradb
from nivradb import driver

pytest.importorskip("duckdb")

from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

README = Path(__file__).resolve().parent.parent / "README.md"


def quick_start() -> str:
    text = README.read_text(encoding="utf-8")
    section = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "the quick start has a Python example"
    return match[1]


def test_the_quick_start_runs_against_the_test_server(database_server: SqliServer) -> None:
    code = quick_start()
    assert len(code.splitlines()) <= 25
    # The example's server address is the one the README's command starts; here the
    # fixture's port stands in for it.
    assert "SERVICE=9088;" in code and f'"{TEST_USER}"' in code
    code = code.replace("SERVICE=9088;", f"SERVICE={database_server.port};")
    # A second run against the same server, whose database outlives the first, prints the
    # same.
    for _ in range(2):
        result = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
            env={**os.environ, "NIVRADB_PASSWORD": TEST_PASSWORD},
        )  # fmt: skip
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert lines[:2] == ["apple 1.25", "fig 2.5"]
        assert lines[2].startswith("refused: -268 ERROR: -268: Unique constraint")


def test_the_message_catalogue_figures_are_those_of_the_core() -> None:
    text = " ".join(README.read_text(encoding="utf-8").split())
    match = re.search(
        r"catalogue of ([\d,]+) server error codes, of which (\d+) have a text "
        r"of their own \((\d+) worded for their error, (\d+) naming the optical",
        text,
    )
    assert match, "the README gives the catalogue's figures"
    total, own, worded, optical = (int(g.replace(",", "")) for g in match.groups())
    templates = list(driver.ERR_MSG_FORMAT.values())
    neutral = "Server error (%s)."
    assert total == len(templates)
    assert own == sum(t != neutral for t in templates) == worded + optical
    assert optical == sum("from the optical subsystem" in t for t in templates)


def test_the_settings_file_limit_is_that_of_the_core() -> None:
    from nivradb import _testing

    text = " ".join(README.read_text(encoding="utf-8").split())
    match = re.search(r"regular files of at most (\d+) MiB", text)
    assert match, "the README gives the limit of a sqlhosts file"
    assert int(match[1]) << 20 == _testing.SETTINGS_FILE_LIMIT


def test_the_test_servers_memory_limit_is_that_of_the_server() -> None:
    from sqliserver.database.engine import DEFAULT_MEMORY_LIMIT

    text = " ".join(README.read_text(encoding="utf-8").split())
    match = re.search(r"at most `--memory-limit` in memory \((\S+) by default", text)
    assert match, "the README gives the test server's memory limit"
    assert match[1] == DEFAULT_MEMORY_LIMIT


def readme_text() -> str:
    return " ".join(README.read_text(encoding="utf-8").split())


def test_the_types_in_no_group_are_those_of_the_core() -> None:
    match = re.search(r"compare those with their own type \((.*?)\)\.", readme_text())
    assert match, "the README names the types that compare equal to no group"
    named = {name.strip("` ").removeprefix("nivradb.") for name in match[1].split(",")}
    groups = [driver.STRING, driver.BINARY, driver.NUMBER, driver.DATETIME, driver.ROWID]
    in_no_group = {
        name
        for name, value in vars(nivradb).items()
        if isinstance(value, driver.DbType) and all(value != group for group in groups)
    }
    assert named == in_no_group


def test_the_first_day_facts_hold(database_conn: nivradb.Connection) -> None:
    cur = database_conn.cursor()
    cur.execute("create table t (n integer, dt datetime year to fraction(5), b byte)")
    cur.execute("create table iv (n integer, iv interval day to fraction(5))")
    # DATETIME is cut to tens of microseconds, INTERVAL DAY TO FRACTION rounded.
    moment = datetime.datetime(2024, 1, 2, 12, 0, 0, 999996)
    cur.execute("insert into t (n, dt) values (?, ?)", (0, moment))
    spans = [datetime.timedelta(microseconds=123455), datetime.timedelta(microseconds=999996)]
    cur.executemany("insert into iv values (?, ?)", list(enumerate(spans)))
    cur.execute("select dt from t")
    assert cur.fetchall() == [(moment.replace(microsecond=999990),)]
    cur.execute("select iv from iv order by n")
    assert cur.fetchall() == [
        (datetime.timedelta(microseconds=123460),),
        (datetime.timedelta(seconds=1),),
    ]
    # A stream bound twice gives its bytes once.
    stream = io.BytesIO(b"abc")
    cur.execute("insert into t (n, b) values (?, ?)", (1, stream))
    cur.executemany("insert into t (n, b) values (?, ?)", [(2, stream)])
    stream.seek(0)
    cur.execute("insert into t (n, b) values (?, ?)", (3, stream))
    cur.execute("select b from t where n > 0 order by n")
    assert cur.fetchall() == [(b"abc",), (b"",), (b"abc",)]
    # A scrollable cursor's rowcount stays -1.
    scrolling = database_conn.cursor(scrollable=True)
    scrolling.execute("select n from t")
    assert len(scrolling.fetchall()) == 4 and scrolling.rowcount == -1
