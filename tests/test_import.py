"""The package imports, binds its native core and publishes its classes."""

import nivradb
from nivradb import driver


def test_classes_live_in_the_driver_module() -> None:
    for name in ("CyConnection", "Message", "Buffer", "SendBuffer", "Transport"):
        cls = getattr(driver, name)
        assert cls.__module__ == "nivradb.driver"
        assert cls.__qualname__ == name


def test_driver_errors_come_from_the_package() -> None:
    assert driver.errors is nivradb.errors
