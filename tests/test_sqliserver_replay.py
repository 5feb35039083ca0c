"""The replay session: fixed results answered from bytes encoded once."""

from __future__ import annotations

import struct
from typing import Any

import pytest

from tests.sqliserver.database.columns import ColumnType
from tests.sqliserver.replay import INSERT, ReplaySession, ReplayStatement, RowTokens
from tests.sqliserver.stream import StreamState
from tests.sqliserver.tokens import REPLY, decode_tokens
from tests.sqliserver.tokens_describe import IDESCRIBE
from tests.sqliserver.wire import Reader

INTEGER, VARCHAR = ColumnType(2, 4), ColumnType(13, 32)
COLUMNS = [("id", INTEGER), ("name", VARCHAR)]
ROWS = [(1, "a"), (2, "bé"), (3, "ccc")]
SELECT, ONE, REPEATED, ADD = "select", "select one", "select again", "insert"
EOT = ("SQ_EOT", {})


def image(ident: int, name: str) -> bytes:
    text = name.encode()
    return struct.pack(">iH", ident, len(text)) + text


@pytest.fixture
def session() -> ReplaySession:
    tokens = RowTokens([INTEGER, VARCHAR], ROWS)
    return ReplaySession({
        SELECT: ReplayStatement.query(COLUMNS, tokens),
        ONE: ReplayStatement.query(COLUMNS, tokens, params=[INTEGER], keyed=True),
        REPEATED: ReplayStatement.query(COLUMNS, tokens, repeated=2),
        ADD: ReplayStatement(INSERT, params=[INTEGER, VARCHAR]),
    })


def ask(session: ReplaySession, *requests: tuple[str, dict[str, Any]]) -> list[tuple[str, Any]]:
    reply = session.answer([*requests, EOT], StreamState())
    assert isinstance(reply, bytes)
    r, tokens = Reader(reply), []
    while not r.at_end():
        tokens += decode_tokens(r, REPLY)
    assert tokens[-1][0] == "SQ_EOT"
    return tokens[:-1]


def prepare(session: ReplaySession, text: str) -> int:
    reply = ask(session, ("SQ_PREPARE", {"statement": text.encode()}), ("SQ_NDESCRIBE", {}),
                ("SQ_WANTDONE", {}))
    assert [name for name, _ in reply] == ["SQ_DESCRIBE", "SQ_DONE"]
    return int(reply[0][1]["stmt_id"])


def open_cursor(session: ReplaySession, stmt_id: int, *before: tuple[str, dict[str, Any]]) -> None:
    assert ask(session, ("SQ_ID", {"stmt_id": stmt_id}), *before,
               ("SQ_CURNAME", {"name": b"c"}), ("SQ_OPEN", {})) == []


def fetch(session: ReplaySession, stmt_id: int, most: int, room: int = 4096) -> list[bytes]:
    reply = ask(session, ("SQ_ID", {"stmt_id": stmt_id}),
                ("SQ_NFETCH", {"tuple_buffer_size": room, "fetch_array_size": most}))
    assert {name for name, _ in reply} <= {"SQ_TUPLE"}
    return [fields["tuple_data"] for _, fields in reply]


def test_describe_names_the_columns_with_their_types_and_offsets(session: ReplaySession) -> None:
    reply = ask(session, ("SQ_PREPARE", {"statement": SELECT.encode()}))
    describe = reply[0][1]
    assert describe["stmt_type"] == 2
    assert describe["string_table"] == b"id\x00name\x00"
    fields = [(f["col_type"], f["length"], f["col_start_pos"]) for f in describe["output_fields"]]
    assert fields == [(2, 4, 0), (13, 32, 4)]


def test_fetches_follow_the_array_size_then_end_without_rows(session: ReplaySession) -> None:
    stmt_id = prepare(session, SELECT)
    open_cursor(session, stmt_id)
    assert fetch(session, stmt_id, 2) == [image(1, "a"), image(2, "bé")]
    assert fetch(session, stmt_id, 2) == [image(3, "ccc")]
    assert fetch(session, stmt_id, 2) == []
    open_cursor(session, stmt_id)  # opening again starts over
    assert fetch(session, stmt_id, 0) == [image(1, "a")]  # an array size of 0 is one row


@pytest.mark.parametrize(
    ("room", "rows"),
    [(1, 1), (len(image(1, "a")), 1), (len(image(1, "a")) + len(image(2, "bé")), 2), (4096, 3)],
)
def test_a_fetch_sends_the_rows_its_buffer_holds_and_at_least_one(
    session: ReplaySession, room: int, rows: int
) -> None:
    stmt_id = prepare(session, SELECT)
    open_cursor(session, stmt_id)
    assert len(fetch(session, stmt_id, 100, room)) == rows


def test_a_repeated_result_comes_round_again(session: ReplaySession) -> None:
    stmt_id = prepare(session, REPEATED)
    open_cursor(session, stmt_id)
    got: list[bytes] = []
    while batch := fetch(session, stmt_id, 2):
        got += batch
    assert got == [image(*row) for row in ROWS] * 2


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ({"type": 2, "value": 2}, [image(2, "bé")]),
        # An integer bound as a DECIMAL: exponent byte 0xC1, one digit pair.
        ({"type": 5, "precision": 0x100, "value": b"\xc1\x03"}, [image(3, "ccc")]),
        ({"type": 2, "value": 4}, []),
        ({"type": 2, "value": 0}, []),
        ({"type": 2, "value": None}, []),
    ],
)
def test_a_keyed_query_returns_the_row_of_its_bound_id(
    session: ReplaySession, value: dict[str, Any], expected: list[bytes]
) -> None:
    stmt_id = prepare(session, ONE)
    reply = ask(session, ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}))
    assert [f["data_type"] for f in reply[0][1]["input_fields"]] == [2]
    bind = ("SQ_BIND", {"count": 1, "values": [value]})
    open_cursor(session, stmt_id, bind)
    assert fetch(session, stmt_id, 10) == expected
    assert fetch(session, stmt_id, 10) == []


@pytest.mark.parametrize("outpar", [False, True])
def test_parameter_descriptions_carry_directions_when_negotiated(
    session: ReplaySession, outpar: bool
) -> None:
    stmt_id = prepare(session, ADD)
    features = bytes([0] * 8 + [0x04 if outpar else 0])
    state = StreamState(client_features=features, server_features=features)
    reply = session.answer([("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CIDESCRIBE", {}), EOT], state)
    assert isinstance(reply, bytes)
    described = IDESCRIBE.decode_record(reply, outpar=outpar)
    assert [(f.data_type, f.length) for f in described.input_fields] == [(2, 4), (13, 32)]
    assert reply.endswith(b"\x00\x0c") and len(reply) == len(IDESCRIBE.encode(
        described, outpar=outpar)) + 2


def test_batches_are_acknowledged_row_by_row(session: ReplaySession) -> None:
    stmt_id = prepare(session, ADD)
    statement = ("SQ_ID", {"stmt_id": stmt_id})
    put = ask(session, statement, ("SQ_OPEN", {}), ("SQ_PUT", {"count": 3, "rows": []}),
              ("SQ_PUT", {"count": 2, "rows": []}))
    assert put == [("SQ_DONE", {"warning_code": 0, "rows": 5, "row_id": 0, "serial_id": 0})]
    bind = ("SQ_BIND", {"count": 0, "values": []})
    batch = ask(session, statement, ("SQ_NEWBATCH", {}), bind, ("SQ_EXECUTE", {}), bind,
                ("SQ_EXECUTE", {}))
    assert batch == [("SQ_NEWBATCH_DONE", {"batch_count": 2, "counts": [1, 1], "rowcount": 2})]
    single = ask(session, statement, ("SQ_EXECUTE", {}))
    assert [(name, fields["rows"]) for name, fields in single] == [("SQ_DONE", 1)]


@pytest.mark.parametrize(
    "requests",
    [
        [("SQ_PREPARE", {"statement": b"select nothing"})],
        [("SQ_ID", {"stmt_id": 99}), ("SQ_CLOSE", {})],
        [("SQ_CURID", {"cur_id": 1})],
    ],
)
def test_what_is_not_replayed_gets_a_server_error(
    session: ReplaySession, requests: list[tuple[str, dict[str, Any]]]
) -> None:
    reply = ask(session, *requests)
    assert [name for name, _ in reply] == ["SQ_ERR"]
    assert reply[0][1]["code"] < 0


def test_released_statement_is_gone(session: ReplaySession) -> None:
    stmt_id = prepare(session, SELECT)
    assert ask(session, ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_RELEASE", {})) == []
    assert [n for n, _ in ask(session, ("SQ_ID", {"stmt_id": stmt_id}), ("SQ_CLOSE", {}))] == [
        "SQ_ERR"
    ]


def test_encoded_rows_survive_a_file(tmp_path: Any) -> None:
    tokens = RowTokens([INTEGER, VARCHAR], ROWS)
    tokens.save(str(tmp_path / "rows.bin"))
    loaded = RowTokens.load(str(tmp_path / "rows.bin"))
    assert loaded.tokens == tokens.tokens
    for first in range(4):
        assert loaded.take(first, 2, 4096) == tokens.take(first, 2, 4096)
