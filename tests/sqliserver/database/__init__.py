"""The test server's database mode: each client session runs its statements on an
embedded SQL engine, and rows go back in the server's own wire forms."""

from .session import DatabaseConfig, DatabaseSession, session_factory

__all__ = ["DatabaseConfig", "DatabaseSession", "session_factory"]
