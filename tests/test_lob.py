"""Large-object handles against a test server that keeps large objects: contents written
and read back exactly, the open state, size and trim, the routine and transfer requests
each operation sends, and the errors raised before anything is sent."""

from __future__ import annotations

import struct
from collections.abc import Iterator
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest
from lob_support import lob_server, login
from sqliserver.lobs import (
    INTEGER,
    LobStore,
    int_result,
    locator_image,
    status_structure,
    udt_result,
)
from sqliserver.scripted import EOT
from sqliserver.server import SqliServer
from sqliserver.tokens_routine import ReturnValue

from nivradb import _testing as t
from nivradb import driver
from nivradb import exceptions as exc

BLOB, CLOB, NCLOB = driver.DB_TYPE_BLOB, driver.DB_TYPE_CLOB, driver.DB_TYPE_NCLOB


@pytest.fixture
def served() -> Iterator[tuple[SqliServer, LobStore, Any]]:
    with lob_server() as (server, store):
        yield server, store, login(server)


def requests_sent(server: SqliServer) -> int:
    return len(server.requests)


def test_contents_round_trip(served: tuple[SqliServer, LobStore, Any], tmp_path: Path) -> None:
    server, store, conn = served
    blob = conn.create_temp_lob_impl(BLOB)
    blob.write(b"hello world", 1)
    blob.write(b"W", 7)  # inside
    blob.write(b"!!", 12)  # right after the end
    blob.write(b"end", 20)  # beyond the end: the gap reads as zero bytes
    expected = b"hello World!!" + bytes(6) + b"end"
    assert blob.get_size() == len(expected)
    assert store.contents(blob_locator(blob)) == expected
    cases = [
        # offset, amount, bytes read
        (1, len(expected), expected),
        (1, 10**9, expected),  # an amount beyond the end
        (1, 2**40, expected),  # ... even one that no transfer could carry
        (7, 5, b"World"),
        (20, 100, b"end"),
        (1, 0, b""),
        (len(expected) + 5, 10, b""),
    ]
    assert [blob.read(offset, amount) for offset, amount, _ in cases] == [c[2] for c in cases]

    clob = conn.create_temp_lob_impl(CLOB)
    clob.write("grüße, 世界", 1)
    assert clob.read(1, 100) == "grüße, 世界"
    assert clob.read(1, 4) == "grü"  # sizes and offsets count bytes
    with pytest.raises(exc.DataError) as info:
        clob.read(1, 3)  # ... so a range can cut a character
    assert info.value.code == "ERR_UNDECODABLE_TEXT"
    assert clob.read(1, 4) == "grü"  # and the session goes on
    blob.write("ü", 1)  # text into a binary object: encoded with the locale
    assert blob.read(1, 3) == "ü".encode() + b"l"

    path = tmp_path / "data.bin"
    path.write_bytes(b"0123456789")
    with path.open("rb") as f:
        f.seek(4)  # a file is written from where it stands
        blob.write(f, 1)
    assert blob.read(1, 6) == b"456789"


def blob_locator(lob: Any) -> bytes:
    return t.lob_state(lob)["locator"]


@pytest.mark.parametrize(
    "offset, amount, requested",
    [(1, 100, 10), (1, 4, 4), (6, 100, 10), (6, 3, 3), (1, 0, 0), (11, 5, 5)],
)
def test_a_read_asks_for_at_most_the_whole_size(
    served: tuple[SqliServer, LobStore, Any], offset: int, amount: int, requested: int
) -> None:
    server, store, conn = served
    lob = conn._create_lob_impl(BLOB, store.add(b"0123456789"))
    assert lob.read(offset, amount) == b"0123456789"[offset - 1 : offset - 1 + amount]
    assert store.calls[-1][0] == "read"
    assert store.calls[-1][2:] == (offset - 1, requested)


def test_a_value_of_megabytes_travels_in_pieces(served: tuple[SqliServer, LobStore, Any]) -> None:
    server, store, conn = served
    data = bytes((i * 7) % 256 for i in range(3_000_001))
    lob = conn.create_temp_lob_impl(BLOB)
    lob.write(data, 1)
    write = next(call for call in store.calls if call[0] == "write")
    assert write[3] == len(data)
    assert write[4] == [32000] * 93 + [24001]
    assert lob.get_size() == len(data)
    assert lob.read(1, len(data)) == data
    assert lob.read(2_999_999, 10) == data[-3:]


def test_open_state_size_and_trim(served: tuple[SqliServer, LobStore, Any]) -> None:
    server, store, conn = served
    image = store.add(b"0123456789")
    lob = conn._create_lob_impl(BLOB, image)  # as a fetched column gives it
    assert (lob.get_is_open(), lob.dbtype, lob.client_locale) == (False, BLOB, None)

    assert lob.get_size() == 10  # opens first
    assert lob.get_is_open()
    assert t.lob_state(lob)["has_metadata"] is True
    lob.trim(4)
    assert t.lob_state(lob)["has_metadata"] is False
    assert lob.read(1, 100) == b"0123"
    lob.close()
    assert not lob.get_is_open()

    lob.trim(2)  # a closed handle is opened to be trimmed
    assert lob.get_is_open()
    assert store.contents(image) == b"01"
    calls = [c[0] for c in store.calls if c[0] != "lookup"]
    assert calls == ["open", "stat", "truncate", "stat", "read", "close", "open", "truncate"]
    stale_fd = store.calls[-6][1]
    assert stale_fd not in store.open_descriptors()


def test_sizes_and_offsets_take_any_object_with_an_integer_conversion(
    served: tuple[SqliServer, LobStore, Any],
) -> None:
    server, store, conn = served
    image = store.add(b"0123456789")
    lob = conn._create_lob_impl(BLOB, image)
    assert lob.read(2.9, 3.5) == b"123"  # floats are cut toward zero
    lob.write(b"X", 1.0)
    lob.trim(Decimal("4.7"))
    assert store.contents(image) == b"X123"
    for call in (lambda: lob.read(object(), 1), lambda: lob.write(b"x", "1"),
                 lambda: lob.trim(None)):
        with pytest.raises(TypeError, match="^an integer is required$"):
            call()


def test_each_routine_is_looked_up_again_for_every_call(
    served: tuple[SqliServer, LobStore, Any],
) -> None:
    server, store, conn = served
    lob = conn.create_temp_lob_impl(CLOB)
    before = requests_sent(server)
    lob.get_size()
    lob.get_size()
    names = [[n for n, _ in r] for r in server.requests[before:]]
    assert names == [["SQ_GETROUTINE", "SQ_EOT"], ["SQ_EXFPROUTINE", "SQ_BIND", "SQ_EOT"]] * 2


@pytest.mark.parametrize(
    "operation, error",
    [
        (lambda lob: lob.open(), "ERR_LOB_ALREADY_OPEN"),
        (lambda lob: (lob.close(), lob.close()), "ERR_LOB_ALREADY_CLOSE"),
        (lambda lob: lob.read(0, 1), "ERR_LOB_OFFSET_OUT_OF_RANGE"),
        (lambda lob: lob.read(2**32 + 2, 1), "ERR_LOB_OFFSET_OUT_OF_RANGE"),
        (lambda lob: lob.write(b"x", 0), "ERR_LOB_OFFSET_OUT_OF_RANGE"),
        (lambda lob: lob.write(bytearray(b"x"), 1), "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"),
        (lambda lob: lob.write(12, 1), "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"),
    ],
)
def test_refused_operations_send_nothing(
    served: tuple[SqliServer, LobStore, Any], operation: Any, error: str
) -> None:
    server, store, conn = served
    lob = conn.create_temp_lob_impl(BLOB)
    expected = requests_sent(server)
    if error == "ERR_LOB_ALREADY_CLOSE":
        expected += 2  # the first close
    with pytest.raises(exc.Error) as info:
        operation(lob)
    assert info.value.code == error
    assert requests_sent(server) == expected


def test_a_value_is_examined_before_a_closed_handle_is_opened(
    served: tuple[SqliServer, LobStore, Any], tmp_path: Path
) -> None:
    server, store, conn = served
    lob = conn._create_lob_impl(BLOB, store.add(b"abc"))
    path = tmp_path / "text.txt"
    path.write_text("abc")
    before = requests_sent(server)
    with pytest.raises(exc.NotSupportedError) as info:
        lob.write(bytearray(b"x"), 1)
    assert info.value.details == {"py_type_name": "bytearray", "db_type_name": "LOB"}
    with path.open("r") as f, pytest.raises(exc.ProgrammingError, match="binary reading"):
        lob.write(f, 1)
    with pytest.raises(exc.DataError):
        conn._create_lob_impl(CLOB, None).write("\udcff", 1)
    assert requests_sent(server) == before
    assert not lob.get_is_open()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda lob: lob.read(-1, 1), OverflowError),
        (lambda lob: lob.read(1, -1), OverflowError),
        (lambda lob: lob.read(1), TypeError),
        (lambda lob: lob.read(1, 2, 3), TypeError),
        (lambda lob: lob.write(b"x"), TypeError),
        (lambda lob: lob.write(b"x", offset="1"), TypeError),
        (lambda lob: lob.trim(-1), OverflowError),
        (lambda lob: lob.trim(size=1), TypeError),
        (lambda lob: lob.open(1), TypeError),
        (lambda lob: lob.get_size(x=1), TypeError),
    ],
)
def test_argument_errors_send_nothing(
    served: tuple[SqliServer, LobStore, Any], call: Any, error: type[Exception]
) -> None:
    server, store, conn = served
    lob = conn._create_lob_impl(BLOB, store.add(b"abc"))
    with pytest.raises(error):
        call(lob)
    assert requests_sent(server) == 0


def test_a_freed_handle_keeps_its_local_answers_and_sends_nothing(
    served: tuple[SqliServer, LobStore, Any],
) -> None:
    server, store, conn = served
    lob = conn.create_temp_lob_impl(BLOB)
    lob.free_lob()
    before = requests_sent(server)
    for operation in (lob.create_temp, lob.open, lob.close, lob.get_size, lambda: lob.trim(0),
                      lambda: lob.read(1, 1), lambda: lob.write(b"x", 1)):  # fmt: skip
        with pytest.raises(exc.InterfaceError) as info:
            operation()
        assert info.value.code == "ERR_LOB_NO_CONNECTION"
    assert requests_sent(server) == before
    assert (lob.get_is_open(), lob.get_chunk_size(), lob.get_max_amount()) == (
        True, 32000, 4294967295)  # fmt: skip
    # A handle made without a type cannot tell bytes from text.
    with pytest.raises(exc.InterfaceError, match="no database type"):
        conn._create_lob_impl(None, store.add(b"x")).read(1, 1)
    assert requests_sent(server) == before


def test_server_answers_that_leave_nothing_to_use(
    served: tuple[SqliServer, LobStore, Any],
) -> None:
    server, store, conn = served
    blob, clob = conn.create_temp_lob_impl(BLOB), conn.create_temp_lob_impl(CLOB)
    # An empty object reads as the empty value of its kind, and so does a read from
    # beyond the end of one that holds something.
    assert (blob.read(1, 10), clob.read(1, 10)) == (b"", "")
    blob.write(b"abc", 1)
    assert (blob.read(4, 10), blob.read(9, 10)) == (b"", b"")
    # A status structure too short to hold the size is a malformed reply.
    short = [("SQ_FPROUTINE", {"return_values": [udt_result(status_structure(0)[:8])]}), EOT]
    server.script(lambda reqs: reqs[0][0] == "SQ_EXFPROUTINE", short)
    with pytest.raises(exc.OperationalError) as info:
        blob.get_size()
    assert info.value.code == "ERR_INVALID_REPLY"
    # A server error is raised after its reply, and the session goes on.
    server.script("SQ_GETROUTINE", [("SQ_ERR", {"code": -674, "isam_code": 0, "offset": 0,
                                                "error_info": b"qzx_lo_close"}), EOT])  # fmt: skip
    with pytest.raises(exc.DatabaseError):
        blob.close()
    assert blob.get_is_open()
    blob.close()


def test_sizes_beyond_what_a_transfer_carries_are_refused_before_it_is_sent(
    served: tuple[SqliServer, LobStore, Any], tmp_path: Path
) -> None:
    server, store, conn = served
    lob = conn.create_temp_lob_impl(BLOB)
    huge = tmp_path / "huge.bin"
    with huge.open("wb") as f:
        f.truncate(2**32)  # sparse: nothing is stored
    before = requests_sent(server)
    with huge.open("rb") as f, pytest.raises(exc.DataError) as info:
        lob.write(f, 1)
    assert info.value.code == "ERR_LOB_TOO_LARGE"
    assert requests_sent(server) == before

    big = [("SQ_FPROUTINE", {"return_values": [udt_result(status_structure(2**33))]}), EOT]
    server.script(lambda reqs: reqs[0][0] == "SQ_EXFPROUTINE", big)
    with pytest.raises(exc.DataError) as info:
        lob.read(1, 2**33)
    assert info.value.code == "ERR_LOB_TOO_LARGE"
    assert t.lob_state(lob)["size"] == 2**33  # the size is read in full
    assert [n for n, _ in server.requests[-1]] == ["SQ_EXFPROUTINE", "SQ_BIND", "SQ_EOT"]


def test_descriptors_and_handles_that_travel_in_narrower_fields() -> None:
    store = LobStore(first_descriptor=65536)
    store.handles["open"] = 0x80000001  # a routine handle with the top bit set
    with lob_server(store) as (server, _):
        conn = login(server)
        lob = conn._create_lob_impl(BLOB, store.add(b"abc"))
        lob.open()  # the handle goes back as the same 32 bits
        before = requests_sent(server)
        with pytest.raises(exc.InterfaceError) as info:
            lob.write(b"x", 1)  # the transfer carries the descriptor in 16 bits
        assert info.value.code == "ERR_LOB_FIELD_OUT_OF_RANGE"
        assert requests_sent(server) == before
        assert not server.errors


def test_temporary_objects_of_bound_values(
    served: tuple[SqliServer, LobStore, Any], tmp_path: Path
) -> None:
    server, store, conn = served
    path = tmp_path / "value.bin"
    path.write_bytes(b"\x00\x01")
    with path.open("rb") as f:
        made = [t.create_temp_lob_with_value(conn, CLOB, "bound text"),
                t.create_temp_lob_with_value(conn, BLOB, f)]  # fmt: skip
    assert [store.contents(t.lob_locator(lob)) for lob in made] == [b"bound text", b"\x00\x01"]
    assert [lob.client_locale for lob in made] == ["utf-8", "utf-8"]
    wrapped = t.wrap_lob(conn, made[0])
    assert (type(wrapped).__name__, wrapped._cyobj) == ("LOB", made[0])
    assert len(store.open_descriptors()) == 2
    made[0].close()  # closing skips what is closed already
    t.close_temp_lobs(made)
    assert store.open_descriptors() == {}

    # A value the object cannot take: the object made for it is closed again.
    with pytest.raises(exc.NotSupportedError):
        t.create_temp_lob_with_value(conn, BLOB, 3.5)
    assert store.open_descriptors() == {}

    # Closing tries every object and raises the first error; discarding drops errors.
    lobs = [conn.create_temp_lob_impl(BLOB) for _ in range(2)]
    server.script(lambda reqs: reqs[0][0] == "SQ_EXFPROUTINE",
                  [("SQ_ERR", {"code": -9802, "isam_code": 0, "offset": 0,
                               "error_info": b""}), EOT])  # fmt: skip
    with pytest.raises(exc.DatabaseError):
        t.close_temp_lobs(lobs)
    assert [lob.get_is_open() for lob in lobs] == [True, False]
    server.script(lambda reqs: reqs[0][0] == "SQ_EXFPROUTINE",
                  [("SQ_ERR", {"code": -9802, "isam_code": 0, "offset": 0,
                               "error_info": b""}), EOT])  # fmt: skip
    t.discard_temp_lobs(lobs)
    assert lobs[0].get_is_open()


def test_the_connection_factories(served: tuple[SqliServer, LobStore, Any]) -> None:
    server, store, conn = served
    with pytest.raises(TypeError, match="dbtype"):
        conn.create_temp_lob_impl("BLOB")
    assert requests_sent(server) == 0
    image = locator_image(b"L" * 72)
    lob = conn._create_lob_impl(NCLOB, image)
    assert (t.lob_state(lob)["locator"], t.lob_state(lob)["conn_impl"]) == (image, conn)
    assert requests_sent(server) == 0
    with pytest.raises(exc.DatabaseError):
        lob.open()  # a locator the server does not know
    assert not lob.get_is_open()


def test_operations_on_a_connection_that_is_not_logged_in() -> None:
    conn = driver.CyConnection("nivraxe:HOST=h;SERVICE=1;", "u", "p")
    with pytest.raises(exc.InterfaceError) as info:
        conn.create_temp_lob_impl(BLOB)
    assert info.value.code == "ERR_NOT_CONNECTED"
    lob = conn._create_lob_impl(BLOB, b"\x00\x00\x00\x00")
    for operation in (lob.open, lob.get_size, lambda: lob.read(1, 1), lambda: lob.trim(1)):
        with pytest.raises(exc.InterfaceError, match="not connected"):
            operation()
        assert t.lob_state(lob)["is_opened"] is False


# Routine results that are not what the routine returns: a malformed reply, never a
# descriptor taken from them. (routine, its results, what the message names)
NULL_INTEGER = ReturnValue(INTEGER, 0, 0x0A00, struct.pack(">i", -(2**31)))
FLOAT_RESULT = ReturnValue(3, 0, 0, struct.pack(">d", 3.0))
WRONG_RESULTS = [
    ("open", [int_result(-1)], "the descriptor -1"),
    ("open", [NULL_INTEGER], "a NULL descriptor"),
    ("open", [FLOAT_RESULT], "a descriptor of type float"),
    ("open", [udt_result(b"\x00\x01")], "a descriptor of type bytes"),
    ("stat", [int_result(5)], "a status of type int"),
    ("create", [int_result(7), int_result(1)], "a locator of type int"),
    ("create", [udt_result(bytes(72)), NULL_INTEGER], "a NULL descriptor"),
]


@pytest.mark.parametrize(("routine", "results", "named"), WRONG_RESULTS)
def test_routine_results_of_the_wrong_kind_are_a_malformed_reply(
    served: tuple[SqliServer, LobStore, Any], routine: str, results: list[Any], named: str
) -> None:
    server, store, conn = served
    lob = conn._create_lob_impl(BLOB, store.add(b"abc"))
    if routine == "stat":
        lob.open()
    reply = [("SQ_FPROUTINE", {"return_values": results}), EOT]
    server.script(lambda reqs: reqs[0][0] == "SQ_EXFPROUTINE", reply)
    run = {"open": lob.open, "stat": lob.get_size,
           "create": lambda: conn.create_temp_lob_impl(BLOB)}[routine]  # fmt: skip
    with pytest.raises(exc.OperationalError) as info:
        run()
    assert info.value.code == "ERR_INVALID_REPLY"
    assert f"the {routine} routine returned {named}" in str(info.value)
    if routine == "open":
        assert not lob.get_is_open()
        lob.open()  # the session goes on
        assert lob.read(1, 3) == b"abc"


# Answers that carry something else than what the operation returns: the token handlers
# of other requests set the reply's result too, which is never taken for the operation's.
# (operation, the request it sends that the answer replaces, the answer, what the message
# names)
LOOKUP_ANSWER = ("SQ_GETROUTINE", {"dbname": b"db", "handle": 1})
TXSTATE_ANSWER = ("SQ_TXSTATE", {"tx_state": 1})
LVARCHAR_RESULT = ReturnValue(43, 0, 0, struct.pack(">bI", 0, 3) + b"abc")
READ_REQUEST = "SQ_LODATA"
READ_ANSWER = ("SQ_LODATA", {"optype": 1, "total_size": 3, "pieces": [b"abc"]})
ROUTINE_CALL = "SQ_EXFPROUTINE"
WRONG_ANSWERS = [
    ("read", READ_REQUEST, ("SQ_FPROUTINE", {"return_values": [int_result(1)]}),
     "a large-object read was answered with a routine answer of 1 result(s)"),
    ("read", READ_REQUEST, ("SQ_FPROUTINE", {"return_values": [LVARCHAR_RESULT]}),
     "a large-object read was answered with a routine answer"),
    ("read", READ_REQUEST, TXSTATE_ANSWER, "read was answered with a transaction-state answer"),
    ("read", READ_REQUEST, LOOKUP_ANSWER, "read was answered with a routine look-up answer"),
    ("read text", READ_REQUEST, ("SQ_FPROUTINE", {"return_values": [int_result(1)]}),
     "a large-object read was answered with a routine answer"),
    # Answers that carry no read data, or data that is not the range asked for.
    ("read", READ_REQUEST, ("SQ_LODATA", {"optype": 2, "total_size": 3}),
     "a large-object read of 3 bytes at offset 0 was answered with a write's answer "
     "(SQ_LODATA of operation type 2)"),
    ("read", READ_REQUEST, [("SQ_LODATA", {"optype": 3, "total_size": 3}), READ_ANSWER],
     "was answered with a write's answer (SQ_LODATA of operation type 3)"),
    ("read", READ_REQUEST, ("SQ_DONE", {"rows": 3}),
     "a large-object read of 3 bytes at offset 0 was answered without its data: SQ_DONE and "
     "the end of the reply"),
    ("read", READ_REQUEST, ("SQ_XACTSTAT", {"new_level": 0}),
     "was answered without its data: SQ_XACTSTAT and the end of the reply"),
    ("read text", READ_REQUEST, [], "was answered without its data: only the end of the reply"),
    ("read", READ_REQUEST, ("SQ_LODATA", {"optype": 1, "total_size": 2**32 - 1, "pieces": [b"ab"]}),
     "was answered with 4294967295 bytes announced and 2 carried"),
    ("read", READ_REQUEST, ("SQ_LODATA", {"optype": 1, "total_size": 2, "pieces": [b"a"]}),
     "was answered with 2 bytes announced and 1 carried"),
    ("write", "SQ_LODATA", TXSTATE_ANSWER,
     "a large-object write was answered with a transaction-state answer, where it returns"),
    ("size", ROUTINE_CALL, TXSTATE_ANSWER,
     "the stat routine call was answered with a transaction-state answer instead of its"),
    ("size", ROUTINE_CALL, LOOKUP_ANSWER, "the stat routine call was answered with a routine"),
    ("trim", ROUTINE_CALL, TXSTATE_ANSWER, "the truncate routine call was answered with a trans"),
    ("trim", ROUTINE_CALL, ("SQ_FPROUTINE", {"return_values": [LVARCHAR_RESULT]}),
     "the truncate routine returned a status of type str"),
    ("trim", ROUTINE_CALL, ("SQ_FPROUTINE", {"return_values": []}),
     "the truncate routine returned too few results"),
    ("trim", ROUTINE_CALL, ("SQ_LODATA", {"optype": 1, "total_size": 2, "pieces": [b"ab"]}),
     "the truncate routine call was answered with large-object data"),
    ("close", ROUTINE_CALL, LOOKUP_ANSWER, "the close routine call was answered with a routine"),
]  # fmt: skip


# Read answers that hold on an object of 3 bytes, read with an amount of 3: (offset, the
# amount the answer announces, its pieces, the bytes read). An answer announces what it
# carries or repeats the amount asked for. One that carries less than the object held is
# what another session's trim since the size was asked left: the shorter value.
READ_ANSWERS = [
    (1, 3, [b"abc"], b"abc"),
    (2, 2, [b"b", b"c"], b"bc"),
    (2, 3, [b"bc"], b"bc"),
    (4, 0, [], b""),
    (9, 3, [], b""),
    (1, 2, [b"ab"], b"ab"),
    (1, 3, [b"a"], b"a"),
    (1, 0, [], b""),
    (2, 1, [b"b"], b"b"),
]


@pytest.mark.parametrize(("offset", "announced", "pieces", "read"), READ_ANSWERS)
def test_read_answers_of_the_range_the_object_holds(
    served: tuple[SqliServer, LobStore, Any],
    offset: int,
    announced: int,
    pieces: list[bytes],
    read: bytes,
) -> None:
    server, store, conn = served
    lob = conn._create_lob_impl(BLOB, store.add(b"abc"))
    answer = ("SQ_LODATA", {"optype": 1, "total_size": announced, "pieces": pieces})
    server.script(lambda reqs: reqs[0][0] == "SQ_LODATA", [answer, EOT])
    assert lob.read(offset, 3) == read


@pytest.mark.parametrize("announced", ["asked", "carried"])
@pytest.mark.parametrize("pieces", [1, 2])
def test_reads_near_the_end_take_what_the_object_holds(
    served: tuple[SqliServer, LobStore, Any], announced: str, pieces: int
) -> None:
    """A read that asks for the whole size from an offset near the end (the object holds
    0 to 200 bytes fewer than asked): the answer's end is never taken for a piece's length,
    whatever amount the answer announces."""
    server, store, conn = served
    contents = bytes(range(200))
    lob = conn._create_lob_impl(BLOB, store.add(contents))
    # Around the codes of SQ_EOT (12) and SQ_EXIT (56), and across the range.
    for shortfall in sorted({*range(0, 201, 8), 11, 12, 13, 55, 56, 57, 199, 200}):
        held = contents[shortfall:]
        half = len(held) // 2
        split = [held] if pieces == 1 else [held[:half], held[half:]]
        total = len(contents) if announced == "asked" else len(held)
        answer = ("SQ_LODATA", {"optype": 1, "total_size": total, "pieces": split})
        server.script("SQ_LODATA", [answer, EOT])
        assert lob.read(shortfall + 1, len(contents)) == held, shortfall


def test_a_read_after_another_session_trimmed_the_object(
    served: tuple[SqliServer, LobStore, Any],
) -> None:
    server, store, conn = served
    locator = store.add(b"0123456789")
    lob = conn._create_lob_impl(BLOB, locator)
    other = login(server)
    trimmer = other._create_lob_impl(BLOB, locator)
    session = server.connections[0].session

    def trim_then_answer(requests: list[Any], state: Any) -> Any:
        trimmer.trim(4)  # between the reader's size request and its read
        return session.answer(requests, state)

    server.script("SQ_LODATA", trim_then_answer)
    assert lob.read(1, 10) == b"0123"
    assert lob.read(1, 10) == b"0123"
    other.close()


@pytest.mark.parametrize(("operation", "request_name", "answer", "named"), WRONG_ANSWERS)
def test_answers_of_another_kind_are_a_malformed_reply(
    served: tuple[SqliServer, LobStore, Any],
    operation: str,
    request_name: str,
    answer: Any,
    named: str,
) -> None:
    server, store, conn = served
    lob = conn._create_lob_impl(CLOB if operation == "read text" else BLOB, store.add(b"abc"))
    lob.open()
    lob.get_size()
    answers = answer if isinstance(answer, list) else [answer]
    server.script(lambda reqs: reqs[0][0] == request_name, [*answers, EOT])
    run = {"read": lambda: lob.read(1, 3), "read text": lambda: lob.read(1, 3),
           "write": lambda: lob.write(b"xyz", 1), "size": lob.get_size,
           "trim": lambda: lob.trim(1), "close": lob.close}[operation]  # fmt: skip
    with pytest.raises(exc.OperationalError) as info:
        run()
    assert info.value.code == "ERR_INVALID_REPLY"
    assert named in str(info.value)
    # The answer was read whole: the session goes on (the write never reached the store).
    assert lob.get_is_open()
    assert lob.read(1, 3) == ("abc" if operation == "read text" else b"abc")
