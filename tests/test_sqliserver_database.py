"""The test server's database mode, driven by request token lists: describes, row images,
bound values, batches, transactions and the server errors of engine faults.

Requests are written with the server's own codecs and read back as the server reads them;
bound values and expected row images are spelled out here byte by byte."""

from __future__ import annotations

import contextlib
import os
import struct
import subprocess
import sys
from collections.abc import Iterator
from decimal import Decimal
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

import nivradb

duckdb = pytest.importorskip("duckdb")

from sqliserver.database import (  # noqa: E402
    DatabaseConfig,
    DatabaseSession,
    packed,
    session_factory,
)
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER, database_program  # noqa: E402
from sqliserver.server import SqliServer  # noqa: E402
from sqliserver.stream import StreamState  # noqa: E402
from sqliserver.tokens import REQUEST, decode_tokens, encode_all  # noqa: E402

Token = tuple[str, dict[str, Any]]
EOT: Token = ("SQ_EOT", {})
CONFIG = DatabaseConfig(user=TEST_USER, password=TEST_PASSWORD)


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def b16(data: bytes) -> bytes:
    return struct.pack(">H", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


# Bind frames: type code, indicator, precision, then the value.
def int_frame(value: int) -> bytes:
    return struct.pack(">HHHi", 2, 0, 0x0A00, value)


def char_frame(text: str) -> bytes:
    return struct.pack(">HHH", 0, 0, 0) + b16(text.encode())


def packed_frame(code: int, precision: int, image: bytes) -> bytes:
    return struct.pack(">HHH", code, 0, precision) + b16(image)


def float_frame(value: float) -> bytes:
    return struct.pack(">HHHd", 3, 0, 0, value)


def date_frame(day: int) -> bytes:
    return struct.pack(">HHHi", 7, 0, 0x0A00, day)


def byte_frame(size: int) -> bytes:
    return struct.pack(">HI", 11, 64) + bytes(16) + struct.pack(">q", size) + bytes(40)


def null_frame(code: int) -> bytes:
    return struct.pack(">H", code) + h("FFFF0000")


class Client:
    """Sends request lists to one session as the server hands them over."""

    def __init__(self, session: DatabaseSession | None = None) -> None:
        self.session = session or DatabaseSession(CONFIG)
        self.state = StreamState()

    def send(self, *tokens: Token) -> list[Token]:
        data = encode_all([*tokens, EOT], REQUEST)
        return self.session.answer(decode_tokens(data, REQUEST, self.state), self.state)

    def prepare(self, sql: str) -> list[Token]:
        return self.send(
            ("SQ_PREPARE", {"statement": sql.encode()}), ("SQ_NDESCRIBE", {}), ("SQ_WANTDONE", {})
        )

    def stmt(self, sql: str) -> int:
        reply = self.prepare(sql)
        assert reply[0][0] == "SQ_DESCRIBE", reply
        return int(reply[0][1]["stmt_id"])

    def run(self, sql: str, *frames: bytes, blobs: tuple[bytes, ...] = ()) -> list[Token]:
        stmt_id = self.stmt(sql)
        if frames:
            self.bind(stmt_id, *frames, blobs=blobs)
        return self.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_EXECUTE", {}))

    def bind(self, stmt_id: int, *frames: bytes, blobs: tuple[bytes, ...] = ()) -> None:
        tokens: list[Token] = [("SQ_ID", {"stmt_id": stmt_id}), *bind_tokens(frames, blobs)]
        assert self.send(*tokens) == [EOT]

    def open(self, sql: str, *frames: bytes) -> int:
        stmt_id = self.stmt(sql)
        if frames:
            self.bind(stmt_id, *frames)
        reply = self.send(
            ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CURNAME", {"name": b"_c1"}), ("SQ_OPEN", {})
        )
        assert reply == [EOT], reply
        return stmt_id

    def fetch(self, stmt_id: int, rows: int = 100, buffer: int = 4096) -> list[bytes]:
        reply = self.send(
            ("SQ_ID", {"stmt_id": stmt_id}),
            ("SQ_NFETCH", {"tuple_buffer_size": buffer, "fetch_array_size": rows}),
        )
        assert reply[-1] == EOT
        return [f["tuple_data"] for name, f in reply if name == "SQ_TUPLE"]

    def query(self, sql: str, *frames: bytes) -> list[bytes]:
        return self.fetch(self.open(sql, *frames))


def bind_tokens(frames: tuple[bytes, ...], blobs: tuple[bytes, ...] = ()) -> list[Token]:
    tokens: list[Token] = [("SQ_BIND", {"values": list(frames)})]
    if blobs:
        tokens.append(("SQ_BBIND", {"count": len(blobs)}))
        for blob in blobs:
            pieces = [blob[i : i + 1024] for i in range(0, len(blob), 1024)]
            tokens += [("SQ_BLOB", {"data": p}) for p in [*pieces, b""]]
    return tokens


def error_of(reply: list[Token]) -> tuple[int, bytes, int]:
    assert reply[-1] == EOT
    errs = [f for name, f in reply if name == "SQ_ERR"]
    assert len(errs) == 1, reply
    return errs[0]["code"], errs[0]["error_info"], errs[0]["offset"]


@pytest.fixture
def client() -> Client:
    return Client()


def login(session: DatabaseSession, user: str, password: str, **env: str) -> Any:
    return session.login(SimpleNamespace(username=user, password=password, env=env))


def test_login_checks_user_and_password_and_takes_a_database_name_only_as_a_name() -> None:
    config = DatabaseConfig(user="u", password="p")
    assert login(DatabaseSession(config), "u", "p").kind == "accept"
    for user, password, env in (("u", "x", {}), ("x", "p", {}), ("u", "p", {"DATABASE": "../etc"})):
        answer = login(DatabaseSession(config), user, password, **env)
        assert answer.kind == "reject"
    assert login(DatabaseSession(config), "u", "x").error_code == -951


def test_sessions_naming_one_database_share_it_and_others_do_not() -> None:
    config = DatabaseConfig(user=TEST_USER, password=TEST_PASSWORD)
    first, second, third = (DatabaseSession(config) for _ in range(3))
    login(first, TEST_USER, TEST_PASSWORD, DATABASE="shared_test_db")
    login(second, TEST_USER, TEST_PASSWORD, DATABASE="shared_test_db")
    login(third, TEST_USER, TEST_PASSWORD)
    Client(first).run("create table shared_t (i integer)")
    assert Client(second).prepare("select * from shared_t")[0][0] == "SQ_DESCRIBE"
    assert error_of(Client(third).prepare("select * from shared_t"))[0] == -206
    first.close()
    second.close()
    later = DatabaseSession(config)  # the data outlives the sessions that made it
    login(later, TEST_USER, TEST_PASSWORD, DATABASE="shared_test_db")
    assert Client(later).prepare("select * from shared_t")[0][0] == "SQ_DESCRIBE"


@pytest.mark.parametrize(
    ("sql", "stmt_type"),
    [
        ("select 1", 2),
        ("insert into t values (1)", 6),
        ("update t set i = 2", 4),
        ("delete from t", 5),
        ("create table u (i integer)", 8),
        ("drop table t", 9),
        ("begin", 35),
    ],
)
def test_statement_types(client: Client, sql: str, stmt_type: int) -> None:
    client.run("create table t (i integer)")
    reply = client.prepare(sql)
    assert [name for name, _ in reply] == ["SQ_DESCRIBE", "SQ_DONE", "SQ_EOT"]
    assert reply[0][1]["stmt_type"] == stmt_type


def test_describe_gives_each_engine_type_its_server_type_and_names_in_the_string_table(
    client: Client,
) -> None:
    columns = [
        ("a", "smallint", 1, 2),
        ("b", "integer", 2, 4),
        ("c", "bigint", 52, 8),
        ("d", "decimal(10,2)", 5, 0x0A02),
        ("e", "double", 3, 8),
        ("f", "real", 4, 4),
        ("g", "varchar", 13, 255),
        ("h", "bytea", 11, 56),
        ("i", "boolean", 41, 1),
        ("j", "date", 7, 4),
        ("k", "timestamp", 10, 0x130F),
        ("l", "timestamptz", 65, 0x130F),
        ("m", "interval", 14, 0x144F),
        ("n", "uuid", 13, 255),
    ]
    client.run("create table t (" + ", ".join(f"{n} {t}" for n, t, _, _ in columns) + ")")
    describe = client.prepare("select * from t")[0][1]
    assert describe["stmt_type"] == 2
    assert describe["string_table"] == b"".join(n.encode() + b"\x00" for n, *_ in columns)
    fields = describe["output_fields"]
    assert [(f["col_type"], f["length"]) for f in fields] == [(c, n) for *_, c, n in columns]
    table = describe["string_table"]
    assert [table[f["field_index"] :].split(b"\x00")[0] for f in fields] == [
        n.encode() for n, *_ in columns
    ]


def test_parameters_are_described_by_the_columns_they_meet(client: Client) -> None:
    client.run("create table t (a integer, b decimal(8,3), c timestamp, d varchar)")
    stmt_id = client.stmt("insert into t (c, a) values (?, ?)")
    fields = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))[0][1]
    assert [(f["data_type"], f["length"]) for f in fields["input_fields"]] == [
        (10, 0x130F),
        (2, 4),
    ]
    stmt_id = client.stmt("select d from t where b > ? and ? = a and d like ?")
    fields = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))[0][1]
    assert [f["data_type"] for f in fields["input_fields"]] == [5, 2, 13]


# 2020-01-15 12:34:56.78901 as a DATETIME YEAR TO FRACTION(5) image, and bound.
MOMENT = h("C71414010F0C22384E5A0A")
MOMENT_FRAME = packed_frame(10, 0x130F, MOMENT)

# (column type, bound frame, row image of the value read back)
ROUND_TRIPS = [
    ("integer", int_frame(-7), h("FFFFFFF9")),
    ("bigint", struct.pack(">HHHq", 52, 0, 0x0A00, 2**40), struct.pack(">q", 2**40)),
    ("smallint", int_frame(-2), h("FFFE")),
    ("varchar", char_frame("ab"), h("0002 6162")),
    ("varchar", char_frame(""), h("0000")),
    ("varchar", char_frame("é"), h("0002 C3A9")),
    ("decimal(10,2)", packed_frame(5, 0x0502, h("C201172D")), h("C201172D 0000")),
    ("decimal(10,2)", packed_frame(5, 0x0502, h("3D624C37")), h("3D624C37 0000")),
    ("decimal(5,3)", packed_frame(5, 0x0103, h("C0000A")), h("C0000A 00")),
    ("double", float_frame(2.5), struct.pack(">d", 2.5)),
    ("real", float_frame(-0.5), struct.pack(">f", -0.5)),
    ("date", date_frame(43844), h("0000AB44")),
    ("boolean", int_frame(1), h("00 00000001 01")),
    ("boolean", char_frame("f"), h("00 00000001 00")),
    ("timestamp", MOMENT_FRAME, MOMENT),
    (
        "timestamptz",
        packed_frame(65, 0x130F, h("C71414010F0C22384E5A0A 231E")),
        h("C71414010F1004384E5A0A 0000"),  # the same moment in UTC
    ),
    (
        "interval",
        packed_frame(14, 0x0D4F, h("C401020304384E5A")),
        h("C401020304384E5A 00000000"),
    ),
]


@pytest.mark.parametrize(("col_type", "frame", "image"), ROUND_TRIPS)
def test_bound_values_come_back_in_the_row_image_of_their_column(
    client: Client, col_type: str, frame: bytes, image: bytes
) -> None:
    client.run(f"create table t (v {col_type})")
    assert client.run("insert into t values (?)", frame)[0] == ("SQ_DONE", {"rows": 1})
    assert client.query("select v from t") == [image]


def test_nulls_have_the_null_image_of_each_column(client: Client) -> None:
    types = ["integer", "smallint", "bigint", "double", "real", "decimal(4,1)", "date"]
    types += ["timestamp", "varchar", "boolean", "byte", "interval", "timestamptz"]
    client.run("create table t (" + ", ".join(f"c{i} {t}" for i, t in enumerate(types)) + ")")
    client.run("insert into t (c0) values (null)")
    expected = h("80000000 8000 8000000000000000") + b"\xff" * 12 + bytes(4) + h("80000000")
    expected += bytes(11) + h("0001 00") + h("01 00000000") + bytes(56) + bytes(12) + bytes(13)
    assert client.query("select * from t") == [expected]


def test_text_and_bytes_beyond_one_blob_piece_travel_as_blob_values(client: Client) -> None:
    client.run("create table t (i integer, b byte)")
    data = bytes(range(256)) * 10  # 2560 bytes: pieces of 1024, 1024 and 512
    client.run("insert into t values (?, ?)", int_frame(1), byte_frame(len(data)), blobs=(data,))
    client.run("insert into t values (?, ?)", int_frame(2), null_frame(11))
    stmt_id = client.open("select b from t order by i")
    first, second = client.fetch(stmt_id)
    assert second == bytes(56)
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_FETCHBLOB", {"blob_descriptor": first})
    )
    pieces = [f["data"] for name, f in reply if name == "SQ_BLOB"]
    assert [len(p) for p in pieces] == [1024, 1024, 512]
    assert b"".join(pieces) == data


def test_fetches_give_the_rows_asked_for_as_far_as_the_buffer_holds_them(client: Client) -> None:
    client.run("create table t (i integer)")
    client.run("insert into t select range from range(5)")
    stmt_id = client.open("select i from t order by i")
    counts = [len(client.fetch(stmt_id, rows=2)) for _ in range(4)]
    assert counts == [2, 2, 1, 0]
    stmt_id = client.open("select i from t order by i")
    assert len(client.fetch(stmt_id, rows=5, buffer=10)) == 2  # 4-byte rows, 10-byte buffer
    assert len(client.fetch(stmt_id, rows=5, buffer=1)) == 1  # at least one row a reply


def test_scroll_fetches_start_at_the_absolute_position_asked(client: Client) -> None:
    client.run("create table t (i integer)")
    client.run("insert into t select range from range(5)")
    stmt_id = client.open("select i from t order by i")

    def at(position: int) -> list[bytes]:
        reply = client.send(
            ("SQ_ID", {"stmt_id": stmt_id}),
            ("SQ_SFETCH", {"scrolltype": 6, "offset": position, "tuple_buffer_size": 8}),
        )
        return [f["tuple_data"] for name, f in reply if name == "SQ_TUPLE"]

    assert at(4) == [struct.pack(">i", 3), struct.pack(">i", 4)]
    assert at(1) == [struct.pack(">i", 0), struct.pack(">i", 1)]
    assert at(6) == []


def test_a_new_batch_executes_each_row_and_reports_the_rows_before_a_failure(
    client: Client,
) -> None:
    client.run("create table t (i integer primary key)")
    stmt_id = client.stmt("insert into t values (?)")
    rows = [bind_tokens((int_frame(n),)) + [("SQ_EXECUTE", {})] for n in (1, 2, 1, 3)]
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}),
        ("SQ_NEWBATCH", {"row_count": 4}),
        *[t for row in rows for t in row],
    )
    assert reply[0] == ("SQ_NEWBATCH_DONE", {"counts": [1, 1]})
    assert error_of(reply)[:2] == (-268, b"i: 1")
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_NEWBATCH", {"row_count": 1}), *rows[3]
    )
    assert reply == [("SQ_NEWBATCH_DONE", {"counts": [1]}), EOT]


def test_put_rows_go_through_an_insert_cursor(client: Client) -> None:
    client.run("create table t (i integer primary key, d decimal(6,2), v varchar)")
    stmt_id = client.stmt("insert into t values (?, ?, ?)")
    client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))
    image = [
        struct.pack(">i", n) + h("C1013200") + struct.pack(">H", len(t)) + t
        for n, t in ((1, b"a"), (2, b"bc"), (1, b"x"))
    ]
    put = ("SQ_PUT", {"rows": image[:2], "fixed_size": False, "support_newbatch": True})
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}),
        ("SQ_OPEN", {}),
        ("SQ_NEWBATCH", {"row_count": 2, "data_type": 2, "batch_type": 2}),
        put,
    )
    assert reply == [("SQ_DONE", {"rows": 2}), EOT]
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_OPEN", {}), ("SQ_PUT", {"rows": [image[2]]})
    )
    assert [name for name, _ in reply] == ["SQ_PUTERR", "SQ_EOT"]
    assert reply[0][1]["rows_inserted"] == 0 and reply[0][1]["code"] == -268
    assert client.query("select d, v from t order by i") == [
        h("C101 3200 0001 61"),
        h("C101 3200") + h("0002") + b"bc",
    ]


@pytest.mark.parametrize(
    ("sql", "code"),
    [("select (-32768)::smallint", -1214), ("select (-2147483648)::integer", -1215)],
)
def test_a_fetched_integer_that_its_image_cannot_carry_is_refused(
    client: Client, sql: str, code: int
) -> None:
    stmt_id = client.open(sql)
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}),
        ("SQ_NFETCH", {"tuple_buffer_size": 4096, "fetch_array_size": 10}),
    )
    assert error_of(reply)[0] == code


def smallint_frame(value: int) -> bytes:
    return struct.pack(">HHHh", 1, 0, 0x0500, value)


# How a batch of four rows fails at its third: a duplicate key found by the engine, or a
# value that the server refuses as it reads the row (the NULL image of SMALLINT).
BATCH_FAULTS = [
    ("new-batch", (1, 9), -268),
    ("new-batch", (3, -(2**15)), -1214),
    ("put", (1, 9), -268),
]


@pytest.mark.parametrize(("path", "bad", "code"), BATCH_FAULTS)
def test_a_failing_batch_keeps_and_counts_the_rows_before_the_failing_one(
    client: Client, path: str, bad: tuple[int, int], code: int
) -> None:
    client.run("create table t (i integer primary key, s smallint)")
    stmt_id = client.stmt("insert into t values (?, ?)")
    rows = [(1, 1), (2, 2), bad, (4, 4)]
    if path == "new-batch":
        tokens = [
            token
            for i, n in rows
            for token in [*bind_tokens((int_frame(i), smallint_frame(n))), ("SQ_EXECUTE", {})]
        ]
        reply = client.send(
            ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_NEWBATCH", {"row_count": 4}), *tokens
        )
        assert reply[0] == ("SQ_NEWBATCH_DONE", {"counts": [1, 1]})
        assert error_of(reply)[0] == code
    else:
        images = [struct.pack(">ih", i, n) for i, n in rows]
        reply = client.send(
            ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_OPEN", {}), ("SQ_PUT", {"rows": images})
        )
        assert [name for name, _ in reply] == ["SQ_PUTERR", "SQ_EOT"]
        assert (reply[0][1]["rows_inserted"], reply[0][1]["code"]) == (2, code)
    assert client.query("select i, s from t order by i") == [
        h("00000001 0001"),
        h("00000002 0002"),
    ]


def test_batch_values_are_rounded_once_into_their_column(client: Client) -> None:
    # The largest DECIMAL(32,10) and a value of 20 fraction digits: no one decimal type of
    # the engine holds both, and a value rounded twice (to 16 places, then to 10) would
    # become 1E-10 instead of 0.
    client.run("create table t (i integer, d decimal(32,10))")
    stmt_id = client.stmt("insert into t values (?, ?)")
    largest = packed_frame(5, 0x200A, h("CB" + "63" * 16))
    tiny = packed_frame(5, 0x0514, h("BB 31 63 63 63 63"))  # 0.00000000004999999999
    rows = [t for i, d in ((1, largest), (2, tiny)) for t in
            [*bind_tokens((int_frame(i), d)), ("SQ_EXECUTE", {})]]  # fmt: skip
    reply = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_NEWBATCH", {"row_count": 2}), *rows)
    assert reply == [("SQ_NEWBATCH_DONE", {"counts": [1, 1]}), EOT]
    assert client.query("select d from t order by i") == [
        h("CB" + "63" * 16),
        h("C0" + "00" * 16),
    ]


def test_a_batch_in_a_transaction_goes_in_whole_or_fails_the_transaction(client: Client) -> None:
    client.run("create table t (i integer primary key)")
    stmt_id = client.stmt("insert into t values (?)")

    def batch(*keys: int) -> list[Token]:
        rows = [t for k in keys for t in [*bind_tokens((int_frame(k),)), ("SQ_EXECUTE", {})]]
        return client.send(
            ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_NEWBATCH", {"row_count": len(keys)}), *rows
        )

    client.send(("SQ_BEGIN", {}))
    assert batch(1, 2, 3)[0] == ("SQ_NEWBATCH_DONE", {"counts": [1, 1, 1]})
    assert error_of(batch(4, 1, 5))[0] == -268
    assert error_of(client.send(("SQ_COMMIT", {})))[0] == -746  # rolled back instead
    assert client.query("select count(*) from t") == [h("00000000 00000000")]


@pytest.mark.parametrize(
    ("sql", "code", "info", "offset"),
    [
        ("selec * from t", -201, b"", 1),
        ("select * from t where )", -201, b"", 23),
        ("select * from nosuch", -206, b"nosuch", 15),
        ("insert into nosuch values (1)", -206, b"nosuch", 13),
        ("select nocol from t", -217, b"nocol", 8),
        ("select i from t where nocol = 1 or nocol = 2", -217, b"nocol", 0),  # not one place
    ],
)
def test_faults_found_at_prepare(
    client: Client, sql: str, code: int, info: bytes, offset: int
) -> None:
    client.run("create table t (i integer)")
    assert error_of(client.prepare(sql)) == (code, info, offset)


@pytest.mark.parametrize(
    ("sql", "code", "info"),
    [
        ("insert into t (i, u) values (1, 'x')", -268, b"i: 1"),
        ("insert into t (i, u) values (2, 'y')", -268, b"u: y"),
        ("insert into t (i, u) values (null, 'z')", -391, b"t.i"),
        ("update t set nocol = 1", -217, b"nocol"),
        ("insert into t (i, nocol) values (3, 'x')", -217, b"nocol"),
        ("insert into t (i, u) values (3, 'a'::integer)", -1213, b"Could not convert string"),
        ("insert into t (i, u) values (-1, 'z')", -530, b"(i > 0)"),
        ("insert into t (i, u) values (3000000000, 'z')", -1215, b"out of range"),
        ("insert into t (i, s) values (3, 40000)", -1214, b"out of range"),
        ("insert into t (i, d) values (3, 1234.5)", -1226, b"DECIMAL(5,2)"),
        ("update t set i = i / 0", -1202, b"Division by zero"),
        ("update t set i = mod(i, i - i)", -1202, b"Division by zero"),
        ("update t set d = 1.5 / 0", -1202, b"Division by zero"),
        ("insert into t (i, s) values (4, 32767::smallint + 1::smallint)", -1214, b"Overflow"),
        ("insert into t (i, u) values (5, cast('2024-13-01' as date))", -1218, b"date"),
    ],
)
def test_faults_found_at_execute(client: Client, sql: str, code: int, info: bytes) -> None:
    client.run(
        "create table t (i integer primary key check (i > 0), u varchar unique, s smallint,"
        " d decimal(5,2))"
    )
    client.run("insert into t (i, u) values (1, 'y')")
    found = error_of(client.run(sql))
    assert found[0] == code
    assert info in found[1] and b"LINE" not in found[1]


@pytest.mark.parametrize(
    ("column", "frame", "code"),
    [
        # The smallest value of each integer type is its NULL image: no value of a column.
        ("integer", int_frame(-(2**31)), -1215),
        ("smallint", struct.pack(">HHHh", 1, 0, 0x0500, -(2**15)), -1214),
        ("bigint", struct.pack(">HHHq", 52, 0, 0x1300, -(2**63)), -1215),
        ("smallint", int_frame(40000), -1214),
        ("integer", packed_frame(5, 0x0A00, h("C5 152F 3024 30")), -1215),  # 2147483648
        ("integer", packed_frame(5, 0x0B01, h("3A 4E34 333F 3432")), -1215),  # -2147483647.5
    ],
)
def test_integers_beyond_their_column_are_refused(
    client: Client, column: str, frame: bytes, code: int
) -> None:
    client.run(f"create table t (v {column})")
    stmt_id = client.stmt("insert into t values (?)")

    def execute(frame: bytes) -> list[Token]:
        return client.send(("SQ_ID", {"stmt_id": stmt_id}), *bind_tokens((frame,)),
                           ("SQ_EXECUTE", {}))  # fmt: skip

    assert error_of(execute(frame))[0] == code
    limit = {"smallint": 2**15 - 1, "integer": 2**31 - 1, "bigint": 2**63 - 1}[column]
    assert execute(struct.pack(">HHHq", 52, 0, 0x1300, -limit))[0][0] == "SQ_DONE"
    assert client.query("select count(*) from t") == [h("00000000 00000001")]


def test_transactions_begin_commit_and_roll_back(client: Client) -> None:
    client.run("create table t (i integer)")
    assert client.send(("SQ_TXSTATE", {}))[0] == ("SQ_TXSTATE", {"tx_state": 0})
    assert client.send(("SQ_BEGIN", {}))[0][1] == {"event": 1, "new_level": 1, "old_level": 0}
    assert client.send(("SQ_TXSTATE", {}))[0] == ("SQ_TXSTATE", {"tx_state": 1})
    client.run("insert into t values (1)")
    assert client.send(("SQ_ROLLBACK", {}))[0][1] == {"event": 3, "new_level": 0, "old_level": 1}
    assert client.query("select i from t") == []
    client.send(("SQ_BEGIN", {}))
    client.run("insert into t values (2)")
    assert client.send(("SQ_COMMIT", {}))[0][1] == {"event": 2, "new_level": 0, "old_level": 1}
    assert client.query("select i from t") == [struct.pack(">i", 2)]
    # With nothing open, COMMIT and ROLLBACK report level 0 and no error.
    assert client.send(("SQ_COMMIT", {}))[0][1]["new_level"] == 0


def test_transaction_statements_report_the_new_level(client: Client) -> None:
    reply = client.run("begin transaction")
    assert reply[1] == ("SQ_XACTSTAT", {"event": 1, "new_level": 1, "old_level": 0})
    reply = client.run("rollback")
    assert reply[1] == ("SQ_XACTSTAT", {"event": 3, "new_level": 0, "old_level": 1})


def test_a_failed_commit_ends_the_transaction(client: Client) -> None:
    client.run("create table t (i integer primary key)")
    client.send(("SQ_BEGIN", {}))
    client.run("insert into t values (1)")
    assert error_of(client.run("insert into t values (1)"))[0] == -268
    reply = client.send(("SQ_COMMIT", {}))
    assert reply[0][1]["new_level"] == 0 and error_of(reply)[0] == -746
    assert client.query("select i from t") == []


def test_requests_for_statements_that_are_not_there_are_refused(client: Client) -> None:
    assert error_of(client.send(("SQ_ID", {"stmt_id": 9}), ("SQ_EXECUTE", {})))[0] == -746
    stmt_id = client.stmt("select 1")
    client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_RELEASE", {}))
    assert error_of(client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CLOSE", {})))[0] == -746
    reply = client.send(
        ("SQ_ID", {"stmt_id": client.stmt("select 1")}),
        ("SQ_NFETCH", {"tuple_buffer_size": 4096, "fetch_array_size": 1}),
    )
    assert error_of(reply)[0] == -746  # fetch before open


@pytest.mark.parametrize(
    ("value", "word", "image"),
    [
        (Decimal("0"), 0x0100, "C100"),
        (Decimal("-1"), 0x0100, "3E63"),
        (Decimal("123.45"), 0x0502, "C201172D"),
        (Decimal("-123.45"), 0x0502, "3D624C37"),
        (Decimal("0.001"), 0x0103, "C0000A"),
        (Decimal("-0.001"), 0x0103, "3F635A"),
        (Decimal("1.0"), 0x0201, "C10100"),
        (Decimal("1E+2"), 0x0300, "C20100"),
    ],
)
def test_packed_decimals(value: Decimal, word: int, image: str) -> None:
    assert packed.pack_decimal(value) == (h(image), word)
    assert packed.unpack_decimal(h(image)) == value


# (encoded length, value): small fractions, negatives, zero and the 32-digit limits.
DECIMAL_VALUES = [
    (0x1007, "0.0148241"),
    (0x0503, "-0.001"),
    (0x0C02, "-0.05"),
    (0x0502, "0.00"),
    (0x0C02, "1234567890.12"),
    (0x2000, "9" * 32),
    (0x2000, "-" + "9" * 32),
    (0x200A, "-9999999999999999999999.9999999999"),
    (0x200A, "0.0000000001"),
    (0x2020, "0." + "0" * 31 + "1"),
    (0x10FF, "0.0148241"),
    (0x10FF, "-1.5E+10"),
]


@pytest.mark.parametrize(("length", "text"), DECIMAL_VALUES)
def test_both_decimal_encoders_write_what_the_driver_reads(length: int, text: str) -> None:
    from sqliserver.database import columns
    from sqliserver.rows import decimal_image

    from nivradb import _testing

    value = Decimal(text)
    column = columns.ColumnType(columns.DECIMAL, length)
    served = columns.row_encoder([column], id)((value,))  # what the database mode sends
    for image in (decimal_image(value, length), served):
        decoded = _testing.decode_row(image, [(5, 0, length)])[0]
        assert decoded == value and (length & 0xFF == 0xFF or str(decoded) == str(value))


# The server's own column types that the engine stores in one of its own.
DIALECT_COLUMNS = [
    # declared type, (type code, encoded length), bound frame, row image read back
    ("char(5) not null", (0, 5), char_frame("ab"), b"ab   "),
    ("nchar(3)", (15, 3), char_frame("ab"), b"ab "),
    ("lvarchar", (40, 2048), char_frame("xyz"), h("00 00000003") + b"xyz"),
    ("varchar(20)", (13, 20), char_frame("ab"), h("0002") + b"ab"),
    ("nvarchar(8)", (16, 8), char_frame("ü"), h("0002 C3BC")),
    ("float", (3, 8), float_frame(0.1), struct.pack(">d", 0.1)),
    ("smallfloat", (4, 4), float_frame(0.5), struct.pack(">f", 0.5)),
    ("decimal(6)", (5, 0x06FF), packed_frame(5, 0x0202, h("C10132")), h("C10132 0000")),
    ("datetime year to second", (10, 0x0E0A), MOMENT_FRAME, h("C71414010F0C2238")),
    (
        "datetime year to day",
        (10, 0x0804),
        packed_frame(10, 0x130F, h("C71414010F000000000000")),
        h("C71414010F"),
    ),
    # Qualifiers not starting at YEAR: the fields from the first unit on, the point still
    # after the second.
    ("datetime hour to second", (10, 0x066A), MOMENT_FRAME, h("C30C2238")),
    ("datetime month to day", (10, 0x0424), MOMENT_FRAME, h("C5010F")),
    ("datetime day to fraction(3)", (10, 0x0B4D), MOMENT_FRAME, h("C40F0C22384E5A")),
    ("money", (5, 0x1002), packed_frame(5, 0x0302, h("C10119")), h("C10119") + bytes(6)),
    ("money(8,3)", (5, 0x0803), packed_frame(5, 0x0302, h("C10119")), h("C10119") + bytes(3)),
    ("serial", (6, 4), int_frame(7), h("00000007")),
    (
        "serial8",
        (18, 10),
        struct.pack(">HHHhII", 17, 0, 0x1300, -1, 7, 1),  # -(2**32 + 7)
        h("FFFF 00000007 00000001"),
    ),
    ("bigserial", (53, 8), struct.pack(">HHHq", 52, 0, 0x0A00, 7), struct.pack(">q", 7)),
    (
        "interval year(4) to month",
        (14, 0x0602),
        packed_frame(14, 0x0602, h("C6010200")),  # 1 year 2 months
        h("C6010200"),
    ),
    (
        "interval year(4) to month",
        (14, 0x0602),
        packed_frame(14, 0x0602, h("39626100000000000000")),  # -1 year -3 months
        h("39626100"),
    ),
]


@pytest.mark.parametrize(("declared", "described", "frame", "image"), DIALECT_COLUMNS)
def test_declared_types_are_described_and_read_back_as_declared(
    client: Client, declared: str, described: tuple[int, int], frame: bytes, image: bytes
) -> None:
    client.run(f"create table t (v {declared})")
    field = client.prepare("select v from t")[0][1]["output_fields"][0]
    assert (field["col_type"], field["length"]) == described
    assert field["nullable"] == ("not null" not in declared)
    assert client.run("insert into t values (?)", frame)[0] == ("SQ_DONE", {"rows": 1})
    assert client.query("select v from t") == [image]
    stmt_id = client.stmt("select v from t where v = ?")
    inputs = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))[0][1]
    assert [(f["data_type"], f["length"]) for f in inputs["input_fields"]] == [described]


def test_numbered_columns_give_0_the_next_number_and_report_the_last(client: Client) -> None:
    client.run("create table t (id serial(5), b bigserial, x integer)")
    reply = client.run(
        "insert into t (id, x) values (0, 1), (0, 2), (50, 3), (0, 4), (20, 5), (0, 6)"
    )
    assert reply == [
        ("SQ_INSERTDONE", {"rowcount": 6, "serial8": 0, "bigserial": 6}),
        ("SQ_DONE", {"rows": 6, "serial_id": 52}),
        EOT,
    ]
    numbers = [(5, 1), (6, 2), (50, 3), (51, 4), (20, 5), (52, 6)]
    assert client.query("select id, b from t order by x") == [
        struct.pack(">iq", *pair) for pair in numbers
    ]
    # A fault of the statement is placed in the client's text.
    sql = "insert into t (id, x) values ('one', 7)"
    code, _, offset = error_of(client.run(sql))
    assert (code, sql[offset - 1 :]) == (-1213, "'one', 7)")


def test_text_columns_hold_their_value_apart_from_the_row(client: Client) -> None:
    client.run("create table t (v text)")
    stmt_id = client.stmt("insert into t values (?)")
    inputs = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))[0][1]
    assert inputs["input_fields"][0]["data_type"] == 12
    text = "ünïcode " * 200
    client.bind(stmt_id, byte_frame(len(text.encode())), blobs=(text.encode(),))
    client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_EXECUTE", {}))
    query = client.open("select v from t")
    (descriptor,) = client.fetch(query)
    reply = client.send(
        ("SQ_ID", {"stmt_id": query}), ("SQ_FETCHBLOB", {"blob_descriptor": descriptor})
    )
    assert b"".join(f["data"] for name, f in reply if name == "SQ_BLOB").decode() == text


@pytest.mark.parametrize(
    "sql",
    [
        "select * from read_text('{file}')",
        "copy (select 1) to '{target}'",
        "attach '{target}' as other",
        "install httpfs",
        "set enable_external_access = true",
        "set memory_limit = '100GB'",
    ],
)
def test_clients_reach_no_files_network_or_settings_of_the_server(
    client: Client, tmp_path: Path, sql: str
) -> None:
    secret = tmp_path / "secret.txt"
    secret.write_text("server-only")
    target = tmp_path / "written"
    reply = client.prepare(sql.format(file=secret, target=target))  # a query fails here
    if reply[0][0] == "SQ_DESCRIBE":
        reply = client.send(("SQ_ID", {"stmt_id": reply[0][1]["stmt_id"]}), ("SQ_EXECUTE", {}))
    code, info, _ = error_of(reply)
    assert code == -13 and b"server-only" not in info
    assert not target.exists()


def test_names_that_are_also_type_words_name_tables_and_columns(client: Client) -> None:
    client.run("create table date (id integer, data byte, blob decimal(8,2))")
    stmt_id = client.stmt("insert into date (id, data, blob) values (?, ?, ?)")
    inputs = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))[0][1]
    assert [f["data_type"] for f in inputs["input_fields"]] == [2, 11, 5]
    stmt_id = client.stmt("select id from date where data is not null and blob > ?")
    inputs = client.send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))[0][1]
    assert [f["data_type"] for f in inputs["input_fields"]] == [5]


def test_a_declared_type_survives_in_a_database_file(tmp_path: Any) -> None:
    config = DatabaseConfig(TEST_USER, TEST_PASSWORD, database=str(tmp_path / "kept.db"))
    first = Client(DatabaseSession(config))
    first.run("create table t (c char(4))")
    first.session.close()
    second = Client(DatabaseSession(config))
    field = second.prepare("select c from t")[0][1]["output_fields"][0]
    assert (field["col_type"], field["length"]) == (0, 4)


def test_an_aborted_transaction_refuses_statements_until_rolled_back(client: Client) -> None:
    client.run("create table t (i integer primary key)")
    client.send(("SQ_BEGIN", {}))
    client.run("insert into t values (1)")
    client.run("insert into t values (1)")
    code, text, _ = error_of(client.prepare("select * from t where i = ?"))
    assert code == -746 and b"aborted" in text
    client.send(("SQ_ROLLBACK", {}))
    assert client.query("select i from t") == []


def test_a_value_without_a_wire_form_of_its_column_is_a_server_error(client: Client) -> None:
    client.run("create table t (v varchar)")
    client.run("insert into t values (repeat('x', 70000))")
    stmt_id = client.open("select v from t")
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}),
        ("SQ_NFETCH", {"tuple_buffer_size": 4096, "fetch_array_size": 1}),
    )
    code, text, _ = error_of(reply)
    assert code == -746 and b"65535" in text


CREATE_SIGNATURE = b"function nivrasys.qzx_lo_create(qzx_lo_spec,integer,blob)"
OPEN_SIGNATURE = b"function nivrasys.qzx_lo_open(blob ,integer)"
STAT_SIGNATURE = b"function nivrasys.qzx_lo_stat(int, qzx_lo_stat)"
TRUNCATE_SIGNATURE = b"function nivrasys.qzx_lo_truncate(integer, int8)"
CLOSE_SIGNATURE = b"function nivrasys.qzx_lo_close(integer)"


def udt_frame(name: bytes, value: bytes) -> bytes:
    """A server-defined type's value: type 44, UDT word, type name, indicator, precision,
    then the value, which carries its own 32-bit length."""
    body = struct.pack(">HH", 44, 0) + b16(name) + struct.pack(">HH", 0, 0) + value
    return body + (b"\x00" if len(value) % 2 else b"")


def int8_frame(value: int) -> bytes:
    return struct.pack(">HHHhII", 17, 0, 0x1300, 1, value & 0xFFFFFFFF, value >> 32)


def routine(client: Client, signature: bytes, *frames: bytes) -> list[Token]:
    reply = client.send(("SQ_GETROUTINE", {"signature": signature}))
    found = reply[0][1]
    assert reply[0][0] == "SQ_GETROUTINE", reply
    call = {"dbname": found["dbname"], "handle": found["handle"], "params_count": len(frames)}
    return client.send(("SQ_EXFPROUTINE", call), ("SQ_BIND", {"values": list(frames)}))


def results(reply: list[Token]) -> list[bytes]:
    assert reply[0][0] == "SQ_FPROUTINE" and reply[-1] == EOT, reply
    return [v.value for v in reply[0][1]["return_values"]]


def lodata(optype: int, fd: int, total: int, offset: int = 0) -> bytes:
    return struct.pack(">HHHIHHI", 97, optype, fd, total, 32000, 1, offset) + bytes(6)


def test_large_objects_are_created_written_bound_fetched_read_trimmed_and_closed(
    client: Client,
) -> None:
    client.run("create table t (i integer, b blob, c clob)")
    spec = struct.pack(">i", 212) + h("EDFEDADA") + bytes(208)
    empty = struct.pack(">I", 72) + bytes(72)
    locator_value, fd_value = results(
        routine(
            client,
            CREATE_SIGNATURE,
            udt_frame(b"qzx_lo_spec", spec),
            int_frame(8),
            udt_frame(b"blob", empty),
        )
    )
    assert locator_value[:5] == h("00 00000048")
    locator = locator_value[1:]  # as the client keeps it: length word and 72 bytes
    (fd,) = struct.unpack(">i", fd_value)
    data = bytes(range(256)) * 274 + b"odd"  # 70147 bytes: three pieces, the last odd
    pieces = [data[i : i + 32000] for i in range(0, len(data), 32000)]
    raw = lodata(3, fd, len(data)) + b"".join(b16(p) for p in pieces) + h("000C")
    reply = client.session.answer(decode_tokens(raw, REQUEST, client.state), client.state)
    assert reply == [EOT]
    assert results(routine(client, CLOSE_SIGNATURE, int_frame(fd))) == [h("00000000")]

    reply = client.run(
        "insert into t values (1, ?, ?)", udt_frame(b"blob", locator), char_frame("çlob")
    )
    assert reply[0] == ("SQ_DONE", {"rows": 1})
    described = client.prepare("select b, c from t")[0][1]["output_fields"]
    assert [(f["col_type"], f["col_extended_builtin_id"]) for f in described] == [
        (41, 10),
        (41, 11),
    ]
    ((row),) = client.query("select b, c from t")
    assert row[:5] == h("00 00000048") and row[77:82] == h("00 00000048")
    blob_locator, clob_locator = row[1:77], row[78:]

    def open_fd(loc: bytes) -> int:
        (value,) = results(routine(client, OPEN_SIGNATURE, udt_frame(b"blob", loc), int_frame(8)))
        return int(struct.unpack(">i", value)[0])

    def size(fd: int) -> int:
        (stat,) = results(
            routine(
                client, STAT_SIGNATURE, int_frame(fd), udt_frame(b"qzx_lo_stat", h("000000020000"))
            )
        )
        return int(struct.unpack("<I", stat[1:][8:12])[0])

    def read(fd: int, offset: int, amount: int) -> tuple[list[int], bytes]:
        reply = client.session.answer(
            decode_tokens(lodata(1, fd, amount, offset) + h("000C"), REQUEST, client.state),
            client.state,
        )
        (token, fields), eot = reply
        assert (
            token == "SQ_LODATA"
            and eot == EOT
            and fields["total_size"]
            == len(fields["pieces"][0]) + sum(len(p) for p in fields["pieces"][1:])
        )
        return [len(p) for p in fields["pieces"]], b"".join(fields["pieces"])

    blob_fd = open_fd(blob_locator)
    assert size(blob_fd) == len(data)
    assert read(blob_fd, 0, 100000) == ([32000, 32000, 6147], data)
    assert read(blob_fd, 70000, 10)[1] == data[70000:70010]
    assert results(routine(client, TRUNCATE_SIGNATURE, int_frame(blob_fd), int8_frame(10)))
    assert size(blob_fd) == 10
    clob_fd = open_fd(clob_locator)
    assert read(clob_fd, 0, 100)[1] == "çlob".encode()
    results(routine(client, CLOSE_SIGNATURE, int_frame(blob_fd)))
    assert error_of(
        routine(
            client, STAT_SIGNATURE, int_frame(blob_fd), udt_frame(b"qzx_lo_stat", h("000000020000"))
        )
    )[:2] == (-9802, f"descriptor {blob_fd} is not open".encode())
    assert error_of(client.send(("SQ_GETROUTINE", {"signature": b"function nosuch()"})))[0] == -674


def test_fetches_that_announce_return_types_read_alike_for_every_statement(
    client: Client,
) -> None:
    client.run("create table t (i integer, b boolean, v lvarchar)")
    client.run("insert into t values (1, true, 'x')")
    stmt_id = client.open("select i, b, v from t")
    client.stmt("select true, 'y'")  # prepared later: the fetch names an older statement
    cols = [
        {"type": 2, "coltype": 2, "length": 4},
        {"type": 45, "coltype": 41, "owner_name": b"", "extend_type_name": b"", "length": 1},
        {"type": 43, "coltype": 40, "owner_name": b"", "extend_type_name": b"", "length": 2048},
    ]
    reply = client.send(
        ("SQ_ID", {"stmt_id": stmt_id}),
        ("SQ_RET_TYPE", {"cols_desc": cols}),
        ("SQ_NFETCH", {"tuple_buffer_size": 4096, "fetch_array_size": 10}),
    )
    assert reply == [("SQ_TUPLE", {"tuple_data": h("00000001 00 00000001 01 00 00000001 78")}), EOT]


def test_the_database_server_answers_over_its_socket(database_server: Any) -> None:
    import socket

    from sqliserver.tokens import REPLY
    from test_sqliserver import login_packet, recv_exactly

    refused = socket.create_connection(database_server.address, timeout=5)
    with refused:
        refused.sendall(login_packet(TEST_USER.encode(), b"wrong"))
        assert recv_exactly(refused, 4)[2] != 2  # not an accepting answer
    sock = socket.create_connection(database_server.address, timeout=5)
    with sock:
        credentials = TEST_USER.encode(), TEST_PASSWORD.encode()
        sock.sendall(login_packet(*credentials, env=((b"DATABASE", b"socket_test"),)))
        assert recv_exactly(sock, 6) == struct.pack(">HBBH", 6, 2, 61, 0)

        def send(*tokens: Token) -> list[Token]:
            sock.sendall(encode_all([*tokens, EOT], REQUEST))
            data = b""
            while not data.endswith(b"\x00\x0c"):
                data += sock.recv(65536)
            return decode_tokens(data, REPLY)

        reply = send(("SQ_PREPARE", {"statement": b"select 42 as answer"}), ("SQ_NDESCRIBE", {}))
        stmt_id = reply[0][1]["stmt_id"]
        assert reply[0][1]["string_table"] == b"answer\x00"
        send(("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CURNAME", {"name": b"c"}), ("SQ_OPEN", {}))
        reply = send(
            ("SQ_ID", {"stmt_id": stmt_id}),
            ("SQ_NFETCH", {"tuple_buffer_size": 4096, "fetch_array_size": 1}),
        )
        assert reply == [("SQ_TUPLE", {"warning": 0, "tuple_data": struct.pack(">i", 42)}), EOT]


def test_text_that_is_not_utf8_for_a_text_parameter_is_a_server_error(client: Client) -> None:
    client.run("create table t (v varchar)")
    stmt_id = client.stmt("insert into t values (?)")
    frame = struct.pack(">HHH", 0, 0, 0) + b16(b"\xff\xfe")
    code, text, _ = error_of(client.send(("SQ_ID", {"stmt_id": stmt_id}), *bind_tokens((frame,))))
    assert code == -746 and b"not UTF-8" in text
    assert client.query("select v from t") == []


ROOT = Path(__file__).resolve().parent.parent


def run_program(*args: str, password: str | None = None) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k != "NIVRADB_SERVER_PASSWORD"}
    if password is not None:
        env["NIVRADB_SERVER_PASSWORD"] = password
    command = [sys.executable, "-m", "tests.sqliserver.database", *args]
    return subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    ("args", "password", "complaint"),
    [
        (("--user", "u"), None, "NIVRADB_SERVER_PASSWORD"),
        (("--user", "u", "--memory-limit", "lots"), "p", "--memory-limit"),
        (("--user", "u", "--memory-limit", "512"), "p", "--memory-limit"),
    ],
)
def test_the_program_refuses_to_start_without_a_password_or_with_a_bad_memory_limit(
    args: tuple[str, ...], password: str | None, complaint: str
) -> None:
    found = run_program(*args, password=password)
    assert found.returncode == 2 and complaint in found.stderr


def resident_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def server_threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


@contextlib.contextmanager
def program_server() -> Iterator[tuple[subprocess.Popen[str], str]]:
    """The database mode run as a program, and a connection string to a database of its."""
    with database_program() as (proc, dsn):
        yield proc, f"{dsn}DATABASE=churn;"


@pytest.mark.leaks
@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
def test_the_program_stays_in_bounded_memory_under_byte_value_churn() -> None:
    with program_server() as (proc, dsn), nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("create table t (id integer, b byte)")
        value = os.urandom(1 << 20)
        cur.execute("insert into t values (?, ?)", (0, value))
        cur.execute("delete from t")
        start = resident_mib(proc.pid)
        for i in range(300):
            cur.execute("insert into t values (?, ?)", (i, value))
            cur.execute("delete from t")
        # It grew by over 1,000 MiB when it kept every request and the deleted values.
        assert resident_mib(proc.pid) - start < 256


@pytest.mark.leaks
@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
@pytest.mark.parametrize("autocommit", [False, True], ids=["transactions", "autocommit"])
def test_the_program_levels_off_under_large_object_churn(autocommit: bool) -> None:
    # Every value of a BLOB column travels as a large object of the session, 1 MiB here:
    # each round inserts one (and rolls one back), replaces it, reads it back and deletes
    # it.
    values = [os.urandom(1 << 20) for _ in range(2)]
    with program_server() as (proc, dsn), nivradb.connect(dsn, TEST_USER, TEST_PASSWORD) as conn:
        conn.autocommit = autocommit
        cur = conn.cursor()
        cur.execute("create table t (id integer, b blob)")
        end = conn.commit if not autocommit else (lambda: None)

        def churn(rounds: int) -> None:
            for i in range(rounds):
                if not autocommit:
                    cur.execute("insert into t values (?, ?)", (i, values[1]))
                    conn.rollback()
                cur.execute("insert into t values (?, ?)", (i, values[0]))
                end()
                cur.execute("update t set b = ? where id = ?", (values[1], i))
                end()
                cur.execute("select b from t where id = ?", (i,))
                with cur.fetchone()[0] as fetched:
                    assert fetched.read() == values[1]
                cur.execute("delete from t")
                end()

        churn(16)  # what the session keeps of closed objects fills up
        start = resident_mib(proc.pid)
        churn(30)
        # The server kept every object (1 MiB each, 2 or 3 a round) and a record of each
        # call: it grew by 60 to 90 MiB here, and by 1 GiB in 1,000 rounds.
        assert resident_mib(proc.pid) - start < 20
        # The main thread, the listener's and the session's: no pool of the engine's.
        assert server_threads(proc.pid) <= 4


def engine_memory(session: DatabaseSession) -> int:
    [(used,)] = session.engine.execute(
        "select sum(memory_usage_bytes) from duckdb_memory()"
    ).fetchall()
    return int(used)


def test_each_database_holds_at_most_its_memory_limit_and_spills_to_a_temporary_directory() -> None:
    import tempfile

    config = DatabaseConfig(TEST_USER, TEST_PASSWORD, memory_limit="48MiB")
    session = DatabaseSession(config)
    login(session, TEST_USER, TEST_PASSWORD, DATABASE="memory_limit_test_db")
    [(limit, spill)] = session.engine.execute(
        "select current_setting('memory_limit'), current_setting('temp_directory')"
    ).fetchall()
    assert limit == "48.0 MiB"
    assert Path(spill).is_dir() and Path(spill).parent == Path(tempfile.gettempdir())
    # Rows beyond the limit go to the spill directory and come back whole.
    client = Client(session)
    client.run("create table t as select range as i, repeat('x', 200) as s from range(400000)")
    assert engine_memory(session) <= 48 << 20
    assert client.query("select count(*)::integer from t where length(s) = 200") == [
        struct.pack(">i", 400000)
    ]


def own_client(config: DatabaseConfig, database: str | None = None) -> Client:
    """A session of `config` (on `database`, else a private one) that has logged in."""
    client = Client(DatabaseSession(config))
    env = {"DATABASE": database} if database else {}
    assert login(client.session, TEST_USER, TEST_PASSWORD, **env).kind == "accept"
    return client


def update_value(client: Client, value: bytes) -> None:
    client.run("update t set b = ? where id = 0", byte_frame(len(value)), blobs=(value,))


@pytest.mark.parametrize("autocommit", [True, False])
def test_deleted_and_replaced_values_give_their_memory_back(autocommit: bool) -> None:
    # An engine of its own: the one of CONFIG holds the other tests' databases too.
    client = own_client(DatabaseConfig(TEST_USER, TEST_PASSWORD))
    client.run("create table t (id integer, b byte)")
    value = os.urandom(1 << 20)
    for i in range(12):
        client.run("insert into t values (?, ?)", int_frame(i), byte_frame(1 << 20), blobs=(value,))
        if not autocommit:  # changes to committed rows, committed together
            client.send(("SQ_BEGIN", {}))
        client.run("update t set b = ?", byte_frame(1 << 20), blobs=(value[::-1],))
        client.run("delete from t")
        if not autocommit:
            client.send(("SQ_COMMIT", {}))
    # Without a checkpoint every value stays in the engine's memory: over 40 MiB here.
    assert engine_memory(client.session) < 4 << 20


def test_values_of_rolled_back_updates_give_their_memory_back() -> None:
    client = own_client(DatabaseConfig(TEST_USER, TEST_PASSWORD))
    client.run("create table t (id integer, b byte, s varchar(10))")
    value = os.urandom(1 << 20)
    client.run("insert into t values (0, ?, 'kept')", byte_frame(len(value)), blobs=(value,))
    for _ in range(12):
        client.send(("SQ_BEGIN", {}))
        update_value(client, os.urandom(1 << 20))
        client.send(("SQ_ROLLBACK", {}))
    # The engine kept every rolled-back value until the memory limit was full.
    assert engine_memory(client.session) < 4 << 20
    [(kept, text)] = client.session.engine.execute("select b, s from t").fetchall()
    assert (kept, text) == (value, "kept")


def test_values_replaced_while_another_transaction_writes_are_freed_when_it_ends() -> None:
    config = DatabaseConfig(TEST_USER, TEST_PASSWORD)
    writer, other = own_client(config, "held_db"), own_client(config, "held_db")
    writer.run("create table t (id integer, b byte)")
    writer.run("create table u (n integer)")
    writer.run("insert into t values (0, ?)", byte_frame(1 << 20), blobs=(bytes(1 << 20),))
    other.send(("SQ_BEGIN", {}))
    assert other.query("select count(*)::integer from t") == [struct.pack(">i", 1)]
    # A transaction that has only read holds nothing back.
    for _ in range(6):
        update_value(writer, os.urandom(1 << 20))
    assert engine_memory(writer.session) < 4 << 20
    # One that writes does, until it ends (a rollback here).
    other.run("insert into u values (1)")
    for _ in range(6):
        update_value(writer, os.urandom(1 << 20))
    assert engine_memory(writer.session) > 6 << 20
    other.send(("SQ_ROLLBACK", {}))
    assert engine_memory(writer.session) < 4 << 20


def test_databases_share_one_engine_by_name_and_a_client_drops_one_no_session_has_open() -> None:
    config = DatabaseConfig(TEST_USER, TEST_PASSWORD)
    first = own_client(config, "shared_db")
    first.run("create table t (n integer)")
    first.run("insert into t values (7)")
    second = own_client(config, "shared_db")
    assert second.query("select n from t") == [struct.pack(">i", 7)]
    # A session without a database has a private one, gone when the session ends.
    private = own_client(config)
    private.run("create table t (n integer)")
    attached = "select count(*) from duckdb_databases() where not internal"
    [(before,)] = first.session.engine.execute(attached).fetchall()
    private.session.close()
    assert first.session.engine.execute(attached).fetchall() == [(before - 1,)]
    # Refused while a session has it open, the dropping one included.
    assert error_of(first.run("drop database shared_db"))[0] == -425
    first.session.close()
    second.session.close()
    other = own_client(config, "other_db")
    assert other.run("drop database shared_db")[-2:] == [("SQ_DONE", {"rows": 0}), EOT]
    assert error_of(other.run("drop database shared_db"))[0] == -329
    again = own_client(config, "shared_db")
    assert error_of(again.prepare("select n from t"))[0] == -206
    # The engine's own statements that switch or attach databases are the server's.
    for sql in ("attach ':memory:' as x", "detach db_other_db", "use memory"):
        assert error_of(other.prepare(sql))[0] == -13


def test_a_server_that_records_nothing_forgets_each_connection_when_it_ends() -> None:
    config = DatabaseConfig(TEST_USER, TEST_PASSWORD)
    with SqliServer(session_factory(config), record=False) as server:
        with nivradb.connect(
            server.dsn(DATABASE="unrecorded_db"), TEST_USER, TEST_PASSWORD
        ) as conn:
            conn.cursor().execute("select 1").fetchall()
        assert server.wait_idle()
        assert (server.connections, server.requests, server.replies, server.logins) == (
            [],
            [],
            [],
            [],
        )
