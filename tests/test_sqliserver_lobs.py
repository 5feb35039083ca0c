"""The test server's large objects: what its store refuses, and the pieces of a streamed
write read with their header."""

from __future__ import annotations

import struct
from typing import Any

import pytest
from sqliserver.lobs import ROUTINE_HANDLES, LobStore, int_result, row_digest
from sqliserver.stream import StreamState
from sqliserver.tokens import REQUEST, decode_tokens
from sqliserver.tokens_lob import LODATA_REQUEST, LoDataRequest

SIGNATURE = b"function nivrasys.qzx_lo_close(integer)"
EOT = ("SQ_EOT", {})


def call(routine: str, *values: dict[str, Any], handle: int | None = None) -> list[Any]:
    frame = {"dbname": b"sysmaster", "params_count": len(values), "fparams": 0,
             "handle": ROUTINE_HANDLES[routine] if handle is None else handle}  # fmt: skip
    return [("SQ_EXFPROUTINE", frame), ("SQ_BIND", {"count": len(values), "values": list(values)}),
            EOT]  # fmt: skip


def integer(value: int) -> dict[str, Any]:
    return {"type": 2, "value": value}


def error_code(reply: list[Any] | None) -> int | None:
    assert reply is not None
    return reply[0][1]["code"] if reply[0][0] == "SQ_ERR" else None


def test_the_store_refuses_what_a_server_would() -> None:
    store = LobStore()
    locator = store.add(b"abc")[4:]
    opened = store.answer(call("open", {"type": 44, "udt_name": b"blob", "value": locator},
                               integer(8)))  # fmt: skip
    assert opened is not None and opened[0][1]["return_values"] == [int_result(1)]
    refused = [
        [("SQ_GETROUTINE", {"signature": SIGNATURE + b" "}), EOT],
        call("close", integer(1), handle=999),  # no routine with this handle
        call("close", integer(1), integer(2)),  # wrong argument count
        call("open", {"type": 44, "udt_name": b"blob", "value": b"?" * 72}, integer(8)),
        call("stat", integer(7), {"type": 44, "udt_name": b"qzx_lo_stat", "value": b"\0\0"}),
        call("close", integer(1)) + [],  # closes descriptor 1 ...
        call("close", integer(1)),  # ... which then is unknown
    ]
    codes = [error_code(store.answer(requests)) for requests in refused]
    assert codes == [-674, -9800, -9800, -9801, -9802, None, -9802]
    assert store.answer([("SQ_BEGIN", {}), EOT]) is None  # not a large-object request


def test_descriptors_belong_to_their_connection() -> None:
    store = LobStore()
    locator = store.add(b"abc")[4:]
    store.answer(call("open", {"type": 44, "udt_name": b"blob", "value": locator}, integer(8)),
                 owner="a")  # fmt: skip
    assert error_code(store.answer(call("close", integer(1)), owner="b")) == -9802
    store.release("a")
    assert store.open_descriptors() == {}


def test_a_bounded_store_gives_back_the_objects_closed_longest_ago() -> None:
    store = LobStore(keep_calls=False, closed_limit=8)

    def opened(locator: bytes) -> list[Any] | None:
        blob = {"type": 44, "udt_name": b"blob", "value": locator}
        return store.answer(call("open", blob, integer(8)))

    first, second, third = (store.add(data)[4:] for data in (b"1111", b"2222", b"3333"))
    # Three closed objects of 4 bytes each: the first one made is given back.
    assert list(store.objects) == [second, third]
    assert error_code(opened(first)) == -9801
    # An open object stays whatever the closed ones hold; closed again, it is the newest.
    assert error_code(opened(second)) is None
    fourth, fifth = store.add(b"4444")[4:], store.add(b"5555")[4:]
    assert list(store.objects) == [second, fourth, fifth]
    assert error_code(store.answer(call("close", integer(1)))) is None
    assert list(store.objects) == [second, fifth]
    # A closed object larger than the limit stays until another is closed.
    big = store.add(b"x" * 20)[4:]
    assert list(store.objects) == [big]
    assert store.calls == []
    store.clear()
    assert (store.objects, store.descriptors) == ({}, {})


def test_the_objects_of_row_values_stay_while_the_database_holds_the_values() -> None:
    in_database = {row_digest(b"kept")}
    asked: list[set[str]] = []

    def still_held(digests: set[str]) -> set[str]:
        asked.append(digests)
        return digests & in_database

    store = LobStore(keep_calls=False, closed_limit=8, still_held=still_held)
    kept, gone = store.row_object(b"kept"), store.row_object(b"gone")
    # A value handed out again gets a locator of its own, reading the one object kept for
    # the value; under the limit nothing is asked.
    again = store.row_object(b"kept")
    assert again != kept and store.contents(again) == store.contents(kept) == b"kept"
    assert len(store.objects) == 2 and asked == []
    made = [store.add(b"%04d" % i)[4:] for i in range(3)]
    # Past the limit the oldest objects go, but not one whose value the database holds.
    assert len(store.objects) == 3 and list(store.objects)[1:] == made[1:]
    assert asked[0] == {row_digest(b"kept"), row_digest(b"gone")}
    assert store.contents(kept) == b"kept"
    blob = {"type": 44, "udt_name": b"blob", "value": gone[4:]}
    assert error_code(store.answer(call("open", blob, integer(8)))) == -9801
    # A value no object holds any more gets a new one.
    assert store.contents(store.row_object(b"gone")) == b"gone"
    # Changed by the client through one fetched locator, only that locator reads the change.
    blob = {"type": 44, "udt_name": b"blob", "value": kept[4:]}
    assert error_code(store.answer(call("open", blob, integer(8)))) is None
    assert error_code(store.answer(call("truncate", integer(1), {"type": 17, "value": 2}))) is None
    assert error_code(store.answer(call("close", integer(1)))) is None
    assert store.contents(kept) == b"ke"
    assert store.contents(again) == store.contents(store.row_object(b"kept")) == b"kept"
    # Its copy given back, that locator reads nothing: not the row value again.
    for i in range(3):
        store.add(b"%04d" % i)
    assert error_code(store.answer(call("open", blob, integer(8)))) == -9801
    assert store.contents(again) == b"kept"


@pytest.mark.parametrize(
    "pieces, announced, refused",
    [
        ([b"ab", b"c"], 3, False),  # full pieces of the chunk size, then a shorter last one
        ([b"ab"], 3, True),  # a full piece where the total said more: short by the last
        ([b"ab", b"c"], 4, True),  # a short piece ends the write before the total
    ],
)
def test_a_streamed_write_must_deliver_its_announced_bytes(
    pieces: list[bytes], announced: int, refused: bool
) -> None:
    store = LobStore()
    locator = store.add(b"")[4:]
    store.answer(call("open", {"type": 44, "udt_name": b"blob", "value": locator}, integer(8)))
    header = LoDataRequest(optype=3, lo_fd=1, total_size=announced, chunk_size=2, pieces=pieces)
    wire = LODATA_REQUEST.encode(header) + struct.pack(">H", 12)
    requests = decode_tokens(wire, REQUEST, StreamState())
    assert requests[0][1]["pieces"] == pieces
    assert (error_code(store.answer(requests)) == -9803) is refused
    assert store.objects[locator] == (b"" if refused else b"abc")
