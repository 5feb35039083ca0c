"""A short tour of the driver: its defaults and type objects, the text of a server error,
and the life of a connection to a server (by default the bundled test server that
scripts/demo.sh starts)."""

from __future__ import annotations

import argparse

import nivradb
from nivradb import driver


def show_defaults() -> None:
    d = nivradb.DEFAULTS
    print("Driver defaults:")
    print(f"  arraysize={d.arraysize} prefetchrows={d.prefetchrows} "
          f"fetch_lobs={d.fetch_lobs} fetch_decimals={d.fetch_decimals}")


def show_types() -> None:
    print("Database type objects and DB-API groups:")
    for name in ("DB_TYPE_VARCHAR", "DB_TYPE_NUMBER", "DB_TYPE_TIMESTAMP", "DB_TYPE_BLOB"):
        obj = getattr(driver, name)
        groups = [g for g in ("STRING", "NUMBER", "DATETIME", "BINARY")
                  if getattr(driver, g) == obj]
        print(f"  {obj.name} (number {obj.num}) belongs to {groups or 'no group'}")


def show_server_errors() -> None:
    print(f"Server message catalogue: {len(driver.ERR_MSG_FORMAT)} messages")
    for code, msg in ((-206, "orders"), (-268, "pk_orders"), (-99999, "x")):
        print(f"  {driver.SQLException(code, msg, 0, 0)}")


def show_connection(host: str, port: int) -> None:
    dsn = f"nivraxe:HOST={host};SERVICE={port};DATABASE=demo;CONNECT_TIMEOUT=5;READ_TIMEOUT=5;"
    print(f"Connecting with {dsn}")
    conn = nivradb.connect(dsn, "demo", "demo-password")
    print(f"  connected: server version {conn.server_version}, autocommit {conn.autocommit}")
    print(f"  transaction in progress: {conn.transaction_in_progress}")
    conn.ping()
    print("  ping: the server answers")
    conn.commit()
    print("  commit: done")
    conn.rollback()
    print("  rollback: done")
    conn.close()
    print("  closed")
    try:
        conn.ping()
    except nivradb.InterfaceError as err:
        print(f"  ping after close: {type(err).__name__}: {err}")

    with nivradb.connect(dsn, "demo", "demo-password") as conn:
        conn.ping()
    print("  a with block commits and closes the connection")

    try:
        nivradb.connect(f"nivraxe:HOST={host};SERVICE=1;CONNECT_TIMEOUT=2;", "demo", "pw")
    except (nivradb.Error, OSError) as err:
        print(f"  connecting to a closed port: {type(err).__name__}: {err}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, help="port of a server to connect to")
    args = parser.parse_args()
    print(f"nivradb {nivradb.apilevel} driver, native core {driver.__name__}")
    show_defaults()
    show_types()
    show_server_errors()
    if args.port:
        show_connection(args.host, args.port)
    else:
        print("No server given (--port): run scripts/demo.sh to start the test server.")


if __name__ == "__main__":
    main()
