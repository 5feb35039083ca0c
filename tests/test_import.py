"""The package imports, binds its native core and publishes its classes."""

import sys

import conftest
import pytest

import nivradb
from nivradb import driver


def test_classes_live_in_the_driver_module() -> None:
    for name in ("CyConnection", "Message", "Buffer", "SendBuffer", "Transport"):
        cls = getattr(driver, name)
        assert cls.__module__ == "nivradb.driver"
        assert cls.__qualname__ == name


def test_driver_errors_come_from_the_package() -> None:
    assert driver.errors is nivradb.errors


def test_the_suite_says_to_run_the_test_command_without_the_test_only_module(
    monkeypatch: pytest.MonkeyPatch, pytestconfig: pytest.Config
) -> None:
    # As a package installed by the demo or a plain pip install is.
    monkeypatch.delattr(nivradb, "_testing", raising=False)
    monkeypatch.setitem(sys.modules, "nivradb._testing", None)
    with pytest.raises(pytest.UsageError, match=r"`bash scripts/test\.sh`"):
        conftest.pytest_configure(pytestconfig)
