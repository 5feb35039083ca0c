"""A short tour of what the driver offers today: its defaults, its type objects, the text of
a server error, and what happens when you try to connect."""

from __future__ import annotations

import nivradb
from nivradb import driver


def show_defaults() -> None:
    d = nivradb.DEFAULTS
    print("Driver defaults:")
    print(f"  arraysize={d.arraysize} prefetchrows={d.prefetchrows} "
          f"fetch_lobs={d.fetch_lobs} fetch_decimals={d.fetch_decimals}")


def show_types() -> None:
    if not hasattr(driver, "DB_TYPE_VARCHAR"):
        print("Database type objects: not in this build yet")
        return
    print("Database type objects and DB-API groups:")
    for name in ("DB_TYPE_VARCHAR", "DB_TYPE_NUMBER", "DB_TYPE_TIMESTAMP", "DB_TYPE_BLOB"):
        obj = getattr(driver, name)
        groups = [g for g in ("STRING", "NUMBER", "DATETIME", "BINARY")
                  if getattr(driver, g) == obj]
        print(f"  {obj.name} (number {obj.num}) belongs to {groups or 'no group'}")


def show_server_errors() -> None:
    print(f"Server message catalogue: {len(driver.ERR_MSG_FORMAT)} messages")
    for code, msg in ((-206, "orders"), (-268, "pk_orders"), (-201, ""), (-99999, "x")):
        error = driver.SQLException(code, msg, 0, 0)
        print(f"  {error}")


def try_to_connect() -> None:
    try:
        nivradb.connect("nivraxe:HOST=localhost;SERVICE=9088;", "demo", "not-a-real-password")
    except nivradb.Error as err:
        print(f"Connecting: {type(err).__name__}: {err}")


def main() -> None:
    print(f"nivradb {nivradb.apilevel} driver, native core {driver.__name__}")
    show_defaults()
    show_types()
    show_server_errors()
    try_to_connect()


if __name__ == "__main__":
    main()
