"""The replay server of the comparison, as a program of its own (its CPU is not the client's):

    python3 benchmarks/replay_server.py --rows N [--repeat K] [--port P]

It encodes the benchmark rows once, prints "port P" when it listens on 127.0.0.1, and serves
until SIGTERM. Statements it answers (exact texts, see `bench_sql`): the full query, the same
rows K times over, the one-row query by id, and the insert.
"""

from __future__ import annotations

import argparse
import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "benchmarks")]

import bench_data  # noqa: E402

from tests.sqliserver.database.columns import ColumnType, column_type  # noqa: E402
from tests.sqliserver.program import serve  # noqa: E402
from tests.sqliserver.replay import (  # noqa: E402
    INSERT,
    ReplayServer,
    ReplaySession,
    ReplayStatement,
    RowTokens,
)

# The server forms of the benchmark columns (VARCHAR(32) keeps its declared length).
COLUMN_FORMS = {"VARCHAR(32)": ColumnType(13, 32), "FLOAT": column_type("DOUBLE")}


def server_columns() -> list[tuple[str, ColumnType]]:
    return [
        (name, COLUMN_FORMS.get(sql_type) or column_type(sql_type))
        for name, sql_type in zip(bench_data.COLUMNS, bench_data.COLUMN_TYPES, strict=True)
    ]


# Sources whose change changes the encoded rows.
ENCODING_SOURCES = (
    ROOT / "benchmarks" / "bench_data.py",
    ROOT / "tests" / "sqliserver" / "database" / "columns.py",
    ROOT / "tests" / "sqliserver" / "database" / "packed.py",
    ROOT / "tests" / "sqliserver" / "tokens_reply.py",
)


def encoded_rows(types: list[ColumnType], rows: int, cache: Path | None) -> RowTokens:
    """The rows' tokens; with `cache`, kept there across runs (encoding 1M rows in Python
    takes minutes)."""
    if cache is None:
        return RowTokens(types, bench_data.make_rows(rows))
    digest = hashlib.sha256(b"".join(p.read_bytes() for p in ENCODING_SOURCES)).hexdigest()
    path = cache / f"replay-rows-{rows}-{digest[:16]}.bin"
    if path.exists():
        return RowTokens.load(str(path))
    tokens = RowTokens(types, bench_data.make_rows(rows))
    cache.mkdir(parents=True, exist_ok=True)
    tokens.save(str(path) + ".tmp")
    Path(str(path) + ".tmp").replace(path)
    return tokens


def statements(rows: int, repeat: int, cache: Path | None = None) -> dict[str, ReplayStatement]:
    columns = server_columns()
    types = [kind for _, kind in columns]
    tokens = encoded_rows(types, rows, cache)
    integer = types[0]
    return {
        bench_data.SELECT_ALL: ReplayStatement.query(columns, tokens),
        bench_data.SELECT_REPEATED: ReplayStatement.query(columns, tokens, repeated=repeat),
        bench_data.SELECT_ONE: ReplayStatement.query(
            columns, tokens, params=[integer], keyed=True
        ),
        bench_data.INSERT: ReplayStatement(INSERT, params=types),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=10, help="rounds of the repeated query")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cache", type=Path, help="directory that keeps the encoded rows")
    args = parser.parse_args()
    known = statements(args.rows, args.repeat, args.cache)
    serve(ReplayServer(lambda: ReplaySession(known), port=args.port))


if __name__ == "__main__":
    main()
