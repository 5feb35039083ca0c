"""pytest fixture of the database mode: `database_server`, a started server whose
sessions run their statements on the embedded engine and accept `TEST_USER` with
`TEST_PASSWORD`. Named in-memory databases live as long as the server's configuration
and are seen by every server of the process that opens the same name, so tests use
names of their own."""

from __future__ import annotations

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
