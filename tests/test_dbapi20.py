"""The public DB-API 2.0 compliance suite (tests/dbapi20.py, public domain, kept as
published) against the test server's database mode.

Left out on purpose: closing twice raising (closing twice is harmless here) and the
stored-procedure test (the driver has no callproc); nextset and setoutputsize get the
driver's own checks."""

from __future__ import annotations

import itertools
from typing import Any

import pytest

pytest.importorskip("duckdb")

import dbapi20  # noqa: E402
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402

import nivradb  # noqa: E402

_names = itertools.count()


class TestCompliance(dbapi20.DatabaseAPI20Test):
    driver = nivradb
    connect_args: tuple[Any, ...] = ()

    @pytest.fixture(autouse=True)
    def _server(self, database_server: SqliServer) -> None:
        dsn = database_server.dsn(DATABASE=f"dbapi20_{next(_names)}")
        self.connect_args = (dsn, TEST_USER, TEST_PASSWORD)

    def test_non_idempotent_close(self) -> None:
        pytest.skip("closing twice is harmless on purpose")

    def test_callproc(self) -> None:
        pytest.skip("stored procedures: the driver has no callproc")

    def test_nextset(self) -> None:
        con = self._connect()
        try:
            with pytest.raises(nivradb.NotSupportedError):
                con.cursor().nextset()
        finally:
            con.close()

    def test_setoutputsize(self) -> None:
        con = self._connect()
        try:
            cur = con.cursor()
            cur.setoutputsize(10, 0)  # accepted and without effect: values come whole
            self.executeDDL1(cur)
            cur.execute(f"insert into {self.table_prefix}booze values ('Victoria Bitter')")
            cur.execute(f"select name from {self.table_prefix}booze")
            assert cur.fetchall() == [("Victoria Bitter",)]
        finally:
            con.close()
