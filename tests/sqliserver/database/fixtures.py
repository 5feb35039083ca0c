"""pytest fixture of the database mode: `database_server`, a started server whose
sessions run their statements on the embedded engine and accept `TEST_USER` with
`TEST_PASSWORD`. Named in-memory databases live as long as the server's configuration
and are seen by every server of the process that opens the same name, so tests use
names of their own."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

from ..fixtures import ServerStarter
from ..server import SqliServer
from .session import DatabaseConfig, session_factory

TEST_USER = "nivra"
TEST_PASSWORD = "test-only-password"


@pytest.fixture
def database_server(start_server: ServerStarter) -> SqliServer:
    config = DatabaseConfig(user=TEST_USER, password=TEST_PASSWORD)
    return start_server(session_factory=session_factory(config))


# The checkout's root, from where `python -m tests.sqliserver.database` runs.
CHECKOUT = Path(__file__).resolve().parents[3]


@contextmanager
def database_program() -> Iterator[tuple[subprocess.Popen[str], str]]:
    """The database mode run as a program of its own (so that its memory and its end are
    its own), at its default settings, and a connection string to it without a database;
    stopped by SIGTERM on leaving."""
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT), NIVRADB_SERVER_PASSWORD=TEST_PASSWORD)
    command = [sys.executable, "-m", "tests.sqliserver.database", "--user", TEST_USER]
    proc = subprocess.Popen(command, cwd=CHECKOUT, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        port = int(proc.stdout.readline().split()[1])
        yield proc, f"nivraxe:HOST=127.0.0.1;SERVICE={port};"
    finally:
        proc.terminate()
        proc.wait(30)
