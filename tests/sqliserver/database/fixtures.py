"""pytest fixture of the database mode: `database_server`, a started server whose
sessions run their statements on the embedded engine (user and password as
`DatabaseConfig` gives them; each test's database names stay private to its server only
as long as the names differ between tests, so tests use their own names)."""

from __future__ import annotations

import pytest

from ..fixtures import ServerStarter
from ..server import SqliServer
from .session import DatabaseConfig, session_factory


@pytest.fixture
def database_server(start_server: ServerStarter) -> SqliServer:
    return start_server(session_factory=session_factory(DatabaseConfig()))
