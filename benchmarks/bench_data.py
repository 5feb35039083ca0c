"""The rows every driver in the comparison reads and writes.

One row is (INTEGER, VARCHAR(32), DECIMAL(12,2), DATE, FLOAT). The rows are made from their
index alone, so every process (the benchmark, the replay server, the database loader) builds
the same ones without sharing a file: about one name in four carries non-ASCII text, the
decimals have from one to ten integer digits and both signs, the dates spread over 27 years.
"""

from __future__ import annotations

from datetime import date, timedelta
from decimal import Decimal

Row = tuple[int, str, Decimal, date, float]

TABLE = "bench_rows"
INSERT_TABLE = "bench_insert"
COLUMNS = ("id", "name", "amount", "day", "ratio")
# The SQL type of each column, as every server in the comparison declares it.
COLUMN_TYPES = ("INTEGER", "VARCHAR(32)", "DECIMAL(12,2)", "DATE", "FLOAT")

# nivradb's statements ("?" markers); the peers use the same texts in their own marker style.
_LIST = ", ".join(COLUMNS)
SELECT_ALL = f"SELECT {_LIST} FROM {TABLE}"
SELECT_ONE = f"SELECT {_LIST} FROM {TABLE} WHERE id = ?"
INSERT = f"INSERT INTO {INSERT_TABLE} ({_LIST}) VALUES (?, ?, ?, ?, ?)"
# The replay server's name for its rows served several times over (memory growth).
SELECT_REPEATED = f"SELECT {_LIST} FROM {TABLE}_repeated"

_NAMES = ("alpha", "Grüße", "beta", "naïve café", "gamma", "Ωμέγα", "delta", "日本語テキスト")
_EPOCH = date(2000, 1, 1)


def make_row(index: int) -> Row:
    """Row number `index` (0-based); its id is index + 1."""
    ident = index + 1
    name = f"{_NAMES[index % len(_NAMES)]} {ident}"
    # A well-spread pseudo-random cent count whose digit count varies from row to row.
    spread = (index * 2654435761) % 1_000_000_000_007
    digits = 3 + index % 10  # 1 to 10 integer digits after the two cents digits
    cents = spread % 10**digits
    amount = Decimal(-cents if index % 3 == 1 else cents).scaleb(-2)
    day = _EPOCH + timedelta(days=(index * 37) % 10_000)
    ratio = ((index * 7919) % 100_003) / 97.0 - 500.0
    return ident, name, amount, day, ratio


def make_rows(count: int) -> list[Row]:
    return [make_row(i) for i in range(count)]
