"""Server routine tokens: the lookup request and its answer, the call by handle and the
results, checked against the test server's codec."""

from __future__ import annotations

import pickle
import struct

import pytest
from reply_reading import EOT, fields, packed, read_token, split_at
from sqliserver import tokens_routine as tr
from tokens_support import recv_buffer

from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import Error

LO_CLOSE = b"function nivrasys.qzx_lo_close(integer)"


@pytest.mark.parametrize(
    "signature", [LO_CLOSE, b"function nivrasys.qzx_lo_open(blob ,integer)", b"", b"ab"]
)
def test_lookup_request(signature: bytes) -> None:
    token = driver.SQ_GETROUTINE()
    wire = packed(token, signature=signature)
    assert wire == tr.GETROUTINE_REQUEST.encode(tr.GetRoutineRequest(signature))
    assert tr.GETROUTINE_REQUEST.decode_record(wire) == tr.GetRoutineRequest(signature, 0)
    # The pad byte lies between an odd signature and send_fparam.
    assert len(wire) - 2 == 7 + len(signature) + len(signature) % 2
    assert fields(token)["signature_length"] == len(signature)


def test_lookup_request_of_the_close_routine_is_49_bytes() -> None:
    wire = packed(driver.SQ_GETROUTINE(), signature=LO_CLOSE)
    assert wire == b"\x00\x65\x00" + struct.pack(">I", 39) + LO_CLOSE + b"\0" + b"\0\0"
    assert len(wire) == 49


@pytest.mark.parametrize("dbname", [b"sysmaster", b"db"])
def test_lookup_answer(dbname: bytes) -> None:
    body = tr.GETROUTINE_REPLY.encode(tr.GetRoutineReply(dbname, 0x01020304))[2:] + EOT
    for cut in range(1, len(body)):
        token, rest = read_token(driver.SQ_GETROUTINE, split_at(body, cut))
        got = fields(token)
        assert (got["dbname"], got["handle"], rest) == (dbname, 0x01020304, EOT)
    assert str(token) == (
        f"SQ_GETROUTINE(101)\n        dbname: {dbname!r}\n        handle: 16909060"
    )


@pytest.mark.parametrize("dbname", [b"odd", b"even"])
def test_call_by_handle(dbname: bytes) -> None:
    call = tr.ExFpRoutine(dbname, 77, 3, 0)
    token = driver.SQ_EXFPROUTINE()
    wire = packed(token, dbname=dbname, handle=77, params_count=3, fparams=0)
    assert wire == tr.EXFPROUTINE.encode(call)
    assert tr.EXFPROUTINE.decode_record(wire) == call
    assert str(token) == (
        f"SQ_EXFPROUTINE(102)\n        dbname: {dbname!r}\n        handle: 77\n"
        "        params_count: 3\n        fparams: 0"
    )


def test_missing_byte_strings_are_refused_before_they_are_written() -> None:
    with pytest.raises(TypeError):
        packed(driver.SQ_GETROUTINE(), signature=None)
    with pytest.raises(TypeError):
        packed(driver.SQ_EXFPROUTINE())


def test_request_text_form() -> None:
    token = driver.SQ_GETROUTINE()
    packed(token, signature=b"sig")
    assert str(token) == (
        "SQ_GETROUTINE(101)\n        signature length: 3\n        signature: b'sig'\n"
        "        send fparam: 0"
    )


RESULTS = tr.FpRoutine(
    [
        tr.ReturnValue(2, 0, 0, struct.pack(">i", -5)),
        tr.ReturnValue(3, 1, 2, struct.pack(">d", 2.5)),
        tr.ReturnValue(2, 0xFFFF, 0, struct.pack(">i", -(2**31))),
    ]
)


def test_results_decode_through_their_codecs() -> None:
    body = tr.FPROUTINE.encode(RESULTS)[2:] + EOT
    assert tr.FPROUTINE.decode_record(tr.FPROUTINE.encode(RESULTS)) == RESULTS
    whole, _ = read_token(driver.SQ_FPROUTINE, [body])
    for cut in range(1, len(body)):
        token, rest = read_token(driver.SQ_FPROUTINE, split_at(body, cut))
        assert fields(token) == fields(whole) and rest == EOT
    got = fields(whole)
    copies = [pickle.loads(pickle.dumps(v)) for v in t.wire_fields(whole)["return_values"]]
    assert [fields(c) for c in copies] == got["return_values"]
    assert got["return_count"] == 3
    assert [(v["data_type"], v["indicator"], v["precision"], v["data"])
            for v in got["return_values"]] == [(2, 0, 0, -5), (3, 1, 2, 2.5), (2, 65535, 0, None)]
    pad = "\n            "
    assert str(whole) == "SQ_FPROUTINE(103)\n        return_count: 3" + "".join(
        f"{pad}data type: {t}{pad}indicator: {i}{pad}precision: {p}{pad}data: {d!r}"
        for t, i, p, d in [(2, 0, 0, -5), (3, 1, 2, 2.5), (2, 65535, 0, None)]
    )


def test_handle_result_is_followed_directly_by_the_next() -> None:
    # A large-object handle (fixed-length UDT: NULL flag, 32-bit length, bytes) of odd
    # length carries no pad byte; the next result starts right after it.
    handle = bytes(range(1, 8))
    results = tr.FpRoutine([
        tr.ReturnValue(41, 0, 0, b"\0" + struct.pack(">I", len(handle)) + handle),
        tr.ReturnValue(2, 0, 0, struct.pack(">i", 3)),
    ])
    wire = tr.FPROUTINE.encode(results)
    assert tr.FPROUTINE.decode_record(wire, value_sizes=[12, 4]) == results
    body = wire[2:] + EOT
    for cut in range(1, len(body)):
        token, rest = read_token(driver.SQ_FPROUTINE, split_at(body, cut))
        got = [v["data"] for v in fields(token)["return_values"]]
        assert got == [struct.pack(">I", len(handle)) + handle, 3] and rest == EOT


def test_no_results() -> None:
    token, rest = read_token(driver.SQ_FPROUTINE, [struct.pack(">H", 0) + EOT])
    assert fields(token) == {"return_values": [], "return_count": 0} and rest == EOT
    assert str(token) == "SQ_FPROUTINE(103)\n        return_count: 0"


def read_failing_results(body: bytes) -> tuple[BaseException, dict]:
    """Reads results that end in a failure; returns it with the token's fields."""
    token = driver.SQ_FPROUTINE()
    with pytest.raises(Exception) as info:
        t.unpack_token(token, recv_buffer(body + EOT))
    return info.value, fields(token)


@pytest.mark.parametrize(
    "data_type, code, shows",
    [
        # No codec for the type: the driver's own error, naming the type.
        (8, "ERR_DATATYPE_NOT_SUPPORTED", "data type 8 is not supported"),
        # The NULL type's codec reads no value: no result can be of that type.
        (9, "ERR_INVALID_REPLY", "a routine result of type 9 (SQLNULL), which carries no value"),
    ],
)
def test_result_without_a_reader_stops_the_reply(data_type: int, code: str, shows: str) -> None:
    body = struct.pack(">H", 2) + struct.pack(">HHHi", 2, 0, 0, 9)
    body += struct.pack(">HHH", data_type, 0, 0) + b"\xff" * 8
    error, got = read_failing_results(body)
    assert isinstance(error, Error)
    assert (error.code, shows in str(error)) == (code, True), str(error)
    # The result read before stays; the failing one is listed with no value.
    assert [(v["data_type"], v["data"]) for v in got["return_values"]] == [
        (2, 9), (data_type, None)
    ]


def test_constructors_take_no_arguments() -> None:
    for cls in (driver.SQ_GETROUTINE, driver.SQ_EXFPROUTINE, driver.SQ_FPROUTINE,
                driver.ReturnValue):
        with pytest.raises(TypeError):
            cls(1)
