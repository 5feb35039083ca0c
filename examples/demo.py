"""A short session with nivradb: connect, create a table, insert rows, query them in the
usual ways, roll a transaction back, catch a server error and keep a large object.

scripts/demo.sh starts the bundled test server in its database mode and runs this file;
to run it against another server give --host, --port, --user and the password in the
environment variable NIVRADB_DEMO_PASSWORD."""

from __future__ import annotations

import argparse
import datetime as dt
import os
from decimal import Decimal

import nivradb

CREATE = """create table fruit (
    id integer primary key, name varchar(20) not null, price decimal(8,2),
    weight float, picked date, checked datetime year to fraction(5), fresh boolean,
    shelf_life interval day to fraction(5), note text, photo blob)"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", default="demo")
    parser.add_argument("--database", default="demo")
    args = parser.parse_args()
    password = os.environ.get("NIVRADB_DEMO_PASSWORD")
    if not password:
        parser.error("give the password in the environment variable NIVRADB_DEMO_PASSWORD")
    nivradb.DEFAULTS.fetch_decimals = True  # DECIMAL columns as Decimal, not float

    dsn = f"nivraxe:HOST={args.host};SERVICE={args.port};DATABASE={args.database};"
    conn = nivradb.connect(dsn, args.user, password)
    print(f"connected to {args.host}:{args.port}, server version {conn.server_version}")
    cur = conn.cursor()
    cur.execute("drop table if exists fruit")  # left by an earlier run on this server
    cur.execute(CREATE)

    # One row with parameters ("?" markers), then several in one batch.
    checked = dt.datetime(2024, 6, 1, 9, 30, 15, 250000)
    cur.execute(
        "insert into fruit values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (1, "apple", Decimal("1.25"), 0.2, dt.date(2024, 5, 30), checked, True,
         dt.timedelta(days=14), "crisp, from the north orchard", b"\x89PNG..."),
    )  # fmt: skip
    cur.executemany(
        "insert into fruit (id, name, price, weight, picked, fresh) values (?, ?, ?, ?, ?, ?)",
        [(2, "pear", Decimal("0.90"), 0.18, dt.date(2024, 5, 31), True),
         (3, "cherry", Decimal("7.50"), 0.01, dt.date(2024, 6, 1), False),
         (4, "grüne Feige", None, None, None, None)],
    )  # fmt: skip
    print(f"inserted 1 row, then {cur.rowcount} in one batch")
    conn.commit()

    (row,) = cur.execute("select * from fruit where id = ?", [1]).fetchall()
    print("row 1, column by column:")
    for column, value in zip(cur.description or [], row, strict=True):
        shown = value.read() if isinstance(value, nivradb.LOB) else value
        print(f"  {column.name:<10} {shown!r}")

    cur.arraysize = 2
    cur.execute("select id, name, price from fruit order by id")
    print("fetchone: ", cur.fetchone())
    print("fetchmany:", cur.fetchmany())
    print("fetchall: ", cur.fetchall())
    print("iterating:", [name for _, name, _ in cur.execute("select id, name, price from fruit")])

    scroll = conn.cursor(scrollable=True)
    scroll.execute("select name from fruit order by id")
    scroll.fetchall()
    scroll.scroll(1, mode="absolute")  # offsets count from 0: the second row
    print("scrolled to the second row:", scroll.fetchone())

    cur.execute("delete from fruit where price > ?", [Decimal(1)])
    print(f"deleted {cur.rowcount} rows, then rolled back:", end=" ")
    conn.rollback()
    ((count,),) = cur.execute("select count(*) from fruit").fetchall()
    print(count, "rows again")

    try:
        cur.execute("insert into fruit (id, name) values (?, ?)", [2, "another pear"])
    except nivradb.DatabaseError as err:
        print(f"server error caught: {err}")
        conn.rollback()
    try:
        cur.execute("select colour from fruit")
    except nivradb.DatabaseError as err:
        print(f"server error caught: {err}")
        conn.rollback()

    lob = conn.createlob(nivradb.DB_TYPE_BLOB)
    lob.write(bytes(range(256)) * 400)
    cur.execute("update fruit set photo = ? where id = ?", [lob, 2])
    lob.close()
    conn.commit()
    ((photo,),) = cur.execute("select photo from fruit where id = 2").fetchall()
    print(f"a large object of {photo.size()} bytes, starting {photo.read(1, 4)!r}")
    photo.close()

    conn.close()
    print("closed")


if __name__ == "__main__":
    main()
