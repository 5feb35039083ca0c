"""The fetch side of a cursor: fetch variables made from a description (with output type
handlers and the decimal and large-object switches), rows stored into them from row
images, and rows handed out one at a time or many at once."""

from __future__ import annotations

import gc
import math
import struct
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from types import SimpleNamespace
from typing import Any

import pytest
from describe_support import Col, describe

import nivradb
from nivradb import IntervalYM, driver, errors
from nivradb import _testing as t
from nivradb.exceptions import Error


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def be(fmt: str, value: object) -> bytes:
    return struct.pack(">" + fmt, value)


def lvarchar(flag: int, data: bytes) -> bytes:
    return struct.pack(">bI", flag, len(data)) + data


NAN = math.nan
TZ = timezone(timedelta(hours=-3, minutes=-30))

# Every column kind: description, value image, value, NULL image. Values of the kinds that
# refer to data kept on the server are what the test resolver below makes of them.
ALL_TYPES = [
    (Col("int", 2, 4), be("i", 5), 5, be("i", -(2**31))),
    (Col("small", 1, 2), be("h", -2), -2, be("h", -(2**15))),
    (Col("big", 52, 8), be("q", 2**62), 2**62, be("q", -(2**63))),
    (Col("int8", 17, 10), h("FFFF") + be("I", 5) + be("I", 1), -(2**32 + 5), bytes(10)),
    (Col("serial8", 18, 10), h("0001") + be("I", 7) + be("I", 0), 7, bytes(10)),
    (Col("flt", 3, 8), be("d", 2.5), 2.5, be("d", NAN)),
    (Col("sflt", 4, 4), be("f", -0.5), -0.5, be("f", NAN)),
    (Col("amount", 5, 0x0502), h("3D624C37"), -123.45, bytes(4)),
    (Col("whole", 5, 0x0500), h("C301172D"), 12345, bytes(4)),
    (Col("day", 7, 4), be("i", 43844), datetime(2020, 1, 15), be("i", -(2**31))),
    (Col("at", 10, 0x0E0A), h("C71414010F0C2238"), datetime(2020, 1, 15, 12, 34, 56), bytes(8)),
    (Col("at_tz", 65, 0x0804), h("C71414010F231E"), datetime(2020, 1, 15, tzinfo=TZ), bytes(7)),
    (Col("ym", 14, 0x0602), h("C6010200"), IntervalYM(1, 2), bytes(4)),
    (Col("ds", 14, 0x0D4F), h("C401020304384E5A"),
     timedelta(days=1, seconds=7384, microseconds=567890), bytes(8)),
    (Col("code", 0, 5), b"ab   ", "ab   ", b"\x00    "),
    (Col("ncode", 15, 3), b"xyz", "xyz", b"\x00  "),
    (Col("text", 13, 10), h("0002") + b"ab", "ab", h("000100")),
    (Col("ntext", 16, 10), h("0003") + b"n v", "n v", h("000100")),
    (Col("long_text", 43, 0), lvarchar(0, b"abc"), "abc", lvarchar(1, b"")),
    (Col("doc", 40, 0, 25), lvarchar(0, b'{"a":1}'), '{"a":1}', lvarchar(1, b"")),
    (Col("raw", 40, 0, 35), lvarchar(0, b"\xff\x00"), b"\xff\x00", lvarchar(1, b"")),
    (Col("flag", 41, 1, 5), lvarchar(0, b"\x01"), True, lvarchar(1, b"\x01")),
    (Col("flag2", 45, 1), lvarchar(0, b"\x00"), False, lvarchar(1, b"\x00")),
    (Col("blob", 41, 0, 10), lvarchar(0, b"LOC"),
     ("lob", "DB_TYPE_BLOB", h("00000003") + b"LOC"), lvarchar(1, b"")),
    (Col("clob", 41, 0, 11), lvarchar(0, b"C"), ("lob", "DB_TYPE_CLOB", h("00000001") + b"C"),
     lvarchar(1, b"")),
    (Col("nclob", 41, 0, 31), lvarchar(0, b"N"),
     ("lob", "DB_TYPE_NCLOB", h("00000001") + b"N"), lvarchar(1, b"")),
    (Col("long", 41, 0, 33), lvarchar(0, b"L"),
     ("long", "DB_TYPE_LONG", h("00000001") + b"L"), lvarchar(1, b"")),
    (Col("bytes", 11, 4), b"\x01\x02\x03\x04", ("byte", "DB_TYPE_BYTE", b"\x01\x02\x03\x04"),
     bytes(4)),
    (Col("blurb", 12, 4), b"\x05\x06\x07\x08", ("text", "DB_TYPE_TEXT", b"\x05\x06\x07\x08"),
     bytes(4)),
    (Col("cur", 52, 8, 27), be("q", 7), ("cursor", "DB_TYPE_CURSOR", 7), be("q", -(2**63))),
]  # fmt: skip

COLS = [c[0] for c in ALL_TYPES]
VALUE_ROW = b"".join(c[1] for c in ALL_TYPES)
NULL_ROW = b"".join(c[3] for c in ALL_TYPES)


class Resolver:
    """Stands in for the request layer: records each reference it is asked to resolve."""

    def __init__(self) -> None:
        self.calls: list[tuple] = []

    def __call__(self, kind: str, column_type: Any, reference: Any, var: Any) -> Any:
        self.calls.append((kind, column_type, reference, var))
        if kind in ("byte", "text") and reference[:2] == b"\0\0":
            return None  # a NULL blob descriptor
        return (kind, column_type.name, reference)


def described(cols: list[Col], arraysize: int = 1, **kw: Any) -> Any:
    state = t.FetchState()
    state.handle_describe(describe(cols), conn="conn", arraysize=arraysize, **kw)
    return state


def fetch_all(state: Any, images: list[bytes], resolver: Any = None) -> list:
    state.store_rows(images, resolver=resolver or Resolver())
    return state.fetch_rows(2**64 - 1)


def test_rows_of_every_type_reach_python() -> None:
    state = described(COLS)
    resolver = Resolver()
    rows = fetch_all(state, [VALUE_ROW, NULL_ROW, VALUE_ROW], resolver)
    expected = tuple(c[2] for c in ALL_TYPES)
    assert rows == [expected, (None,) * len(COLS), expected]
    assert [type(v) for v in rows[0]] == [type(v) for v in expected]
    assert rows[0][11].utcoffset() == TZ.utcoffset(None)
    # NULL references never reach the resolver; NULL blob descriptors are its to tell.
    assert [c[0] for c in resolver.calls] == [
        "lob", "lob", "lob", "long", "byte", "text", "cursor",
        "byte", "text",
        "lob", "lob", "lob", "long", "byte", "text", "cursor"]  # fmt: skip
    kind, column_type, _, var = resolver.calls[0]
    assert column_type is driver.DB_TYPE_BLOB and var is state.fetch_var_impls[23]
    assert (state.rowcount, state.rows_in_buffer, state.buffer_pos) == (3, 0, 3)


def test_fetch_variables_follow_the_description() -> None:
    state = described(COLS)
    metas = state.column_metadata_impls
    assert [m.name for m in metas] == [c.name for c in COLS]
    assert state.column_count == len(COLS) and state.fetch_vars == [None] * len(COLS)
    for col, meta, var in zip(COLS, metas, state.fetch_var_impls, strict=True):
        internals = t.var_internals(var)
        assert internals["_column_metadata"] is meta and internals["_conn_impl"] == "conn"
        assert var.num_elements == 1 and internals["_values"] == [None]
        if meta.dbtype is driver.DB_TYPE_NUMBER:
            assert var.dbtype is driver.DB_TYPE_BINARY_FLOAT
            assert internals["_conv_func"] is t.converter_dict()[(2, 11)]
        else:
            assert var.dbtype is meta.dbtype and internals["_conv_func"] is None, col
    assert state.has_more_rows is True


@pytest.mark.parametrize(("fetch_decimals", "amount", "whole", "var_type"), [
    (False, -123.45, 12345, driver.DB_TYPE_BINARY_FLOAT),
    (True, Decimal("-123.45"), Decimal("12345"), driver.DB_TYPE_NUMBER),
])  # fmt: skip
def test_decimal_switch(monkeypatch: pytest.MonkeyPatch, fetch_decimals: bool, amount: object,
                        whole: object, var_type: object) -> None:
    monkeypatch.setattr(driver.DEFAULTS, "fetch_decimals", fetch_decimals)
    cols = [Col("amount", 5, 0x0502), Col("whole", 5, 0x0500), Col("f", 5, 0x10FF)]
    state = described(cols)
    monkeypatch.setattr(driver.DEFAULTS, "fetch_decimals", not fetch_decimals)  # too late
    assert all(v.dbtype is var_type for v in state.fetch_var_impls)
    rows = fetch_all(state, [h("3D624C37 C301172D C10132") + bytes(7)])
    assert rows == [(amount, whole, Decimal("1.5") if fetch_decimals else 1.5)]
    assert [type(v) for v in rows[0][:2]] == [type(amount), type(whole)]


class FakeLob:
    def __init__(self, content: object) -> None:
        self.content = content
        self.closed = False

    def read(self) -> object:
        return self.content

    def close(self) -> None:
        self.closed = True


@pytest.mark.parametrize("fetch_lobs", [True, False])
def test_large_object_switch(monkeypatch: pytest.MonkeyPatch, fetch_lobs: bool) -> None:
    monkeypatch.setattr(driver.DEFAULTS, "fetch_lobs", fetch_lobs)
    cols = [Col("b", 41, 0, 10), Col("c", 41, 0, 11), Col("n", 41, 0, 31), Col("l", 41, 0, 33)]
    state = described(cols)
    lobs: list[FakeLob] = []

    def resolve(kind: str, column_type: Any, reference: bytes, var: Any) -> Any:
        lob = FakeLob(reference[4:].decode())
        lobs.append(lob)
        return lob if kind == "lob" else lob.read()  # LONG comes read already

    rows = fetch_all(state, [lvarchar(0, b"B") + lvarchar(0, b"C") + lvarchar(0, b"N")
                             + lvarchar(0, b"L")], resolve)
    var_types = [v.dbtype for v in state.fetch_var_impls]
    if fetch_lobs:
        assert var_types == [driver.DB_TYPE_BLOB, driver.DB_TYPE_CLOB, driver.DB_TYPE_NCLOB,
                             driver.DB_TYPE_LONG]
        assert rows[0][:3] == tuple(lobs[:3]) and rows[0][3] == "L"
        assert not any(lob.closed for lob in lobs[:3])
    else:
        assert var_types == [driver.DB_TYPE_VARCHAR] * 3 + [driver.DB_TYPE_LONG]
        assert rows == [("B", "C", "N", "L")]
        assert all(lob.closed for lob in lobs[:3])  # read whole, then closed


def test_references_need_a_resolver() -> None:
    state = described([Col("b", 11, 4)])
    with pytest.raises(Error) as info:
        state.store_rows([b"\x01\x02\x03\x04"])
    assert info.value.code == errors.ERR_FEATURE_NOT_AVAILABLE
    state.store_rows([bytes(4)], resolver=Resolver())
    assert state.fetch_rows(5) == [(None,)]


def test_more_rows_than_asked_grow_every_variable() -> None:
    cols = [Col("a", 2, 4), Col("b", 13, 10)]
    state = described(cols, arraysize=2)
    state.set_fetch_array_size(2)
    first = state.fetch_var_impls[0]
    assert first.num_elements == 2
    images = [be("i", n) + h("0001") + bytes([0x61 + n]) for n in range(3)]
    state.store_rows(images)
    assert (state.fetch_array_size, state.rows_in_buffer, state.last_row_index) == (3, 3, 2)
    assert [v.num_elements for v in state.fetch_var_impls] == [3, 3]
    assert state.fetch_var_impls[0] is first  # grown in place, not replaced
    assert state.fetch_rows(10) == [(0, "a"), (1, "b"), (2, "c")]
    # A smaller size never shrinks a variable.
    state.set_fetch_array_size(1)
    assert first.num_elements == 3 and state.fetch_array_size == 1


def test_a_new_description_starts_at_the_current_array_size() -> None:
    state = described([Col("a", 2, 4)])
    state.set_fetch_array_size(4)
    state.handle_describe(describe([Col("b", 2, 4)]), conn="conn")
    assert state.fetch_var_impls[0].num_elements == 4


def test_rows_are_delivered_in_batches_with_refills() -> None:
    state = described([Col("n", 2, 4)], arraysize=2)
    replies = [[be("i", 1), be("i", 2)], [be("i", 3), be("i", 4)], [be("i", 5)], []]
    requests: list[int] = []

    def refill() -> None:
        assert (state.rows_in_buffer, state.buffer_pos) == (0, 0)  # emptied first
        requests.append(1)
        state.store_rows(replies.pop(0))

    assert state.fetch_one(refill=refill) == (1,)
    assert state.rowcount == 1 and state.rows_in_buffer == 1  # received, not counted yet
    assert state.fetch_rows(3, refill=refill) == [(2,), (3,), (4,)]
    assert state.rowcount == 4 and len(requests) == 2
    assert state.fetch_rows(10, refill=refill) == [(5,)]
    assert len(requests) == 4  # the empty reply ended it
    assert state.rowcount == 5


def test_no_request_once_the_result_has_ended() -> None:
    state = described([Col("n", 2, 4)])
    state.has_more_rows = False
    calls: list[int] = []
    assert state.fetch_one(refill=lambda: calls.append(1)) is None
    assert state.fetch_rows(5, refill=lambda: calls.append(1)) == []
    assert calls == []


def test_rowfactory_shapes_rows_and_a_failing_one_keeps_the_row() -> None:
    state = described([Col("a", 2, 4), Col("b", 2, 4)])
    state.store_rows([be("i", 1) + be("i", 2), be("i", 3) + be("i", 4)])
    assert state.fetch_one(rowfactory=lambda a, b: a + b) == 3

    def failing(*values: object) -> object:
        raise KeyError("factory")

    with pytest.raises(KeyError):
        state.fetch_rows(5, rowfactory=failing)
    assert (state.rowcount, state.rows_in_buffer) == (1, 1)
    assert state.fetch_rows(5, rowfactory=lambda *v: list(v)) == [[3, 4]]


def test_a_failing_refill_keeps_the_rows_delivered() -> None:
    state = described([Col("a", 2, 4)])
    state.store_rows([be("i", 1)])

    def refill() -> None:
        raise ConnectionError("gone")

    assert state.fetch_one() == (1,)
    with pytest.raises(ConnectionError):
        state.fetch_rows(5, refill=refill)
    assert state.rowcount == 1


def test_every_short_row_is_a_clean_error_that_moves_nothing() -> None:
    state = described(COLS)
    state.store_rows([VALUE_ROW], resolver=Resolver())
    before = [v.get_all_values() for v in state.fetch_var_impls]
    for cut in range(len(VALUE_ROW)):
        with pytest.raises(Error) as info:
            state.store_rows([VALUE_ROW[:cut]], resolver=Resolver())
        assert info.value.code == errors.ERR_INVALID_REPLY, cut
        assert (state.rows_in_buffer, state.last_row_index) == (1, 0)
    assert [v.get_all_values() for v in state.fetch_var_impls] == before


def test_a_failing_column_keeps_the_columns_before_it() -> None:
    state = described([Col("a", 2, 4), Col("b", 11, 4)])

    def refuse(*args: object) -> object:
        raise LookupError("nested exchange failed")

    with pytest.raises(LookupError):
        state.store_rows([be("i", 9) + b"\x01\x02\x03\x04"], resolver=refuse)
    assert state.fetch_var_impls[0].get_value(0) == 9
    assert state.rows_in_buffer == 0


# Date and time images that Python's datetime cannot hold: (column, image, type named).
UNREPRESENTABLE = [
    (Col("day", 7, 4), be("i", 2958465), "DATE"),  # the day after 9999-12-31
    (Col("day", 7, 4), be("i", -693595), "DATE"),  # the day before 0001-01-01
    (Col("at", 10, 0x0E0A), h("C714140D0F0C2238"), "DATETIME"),  # month 13
    (Col("at", 10, 0x0E0A), h("C7000001010C2238"), "DATETIME"),  # year 0
    (Col("at_tz", 65, 0x0804), h("C71414010F1800"), "TIMESTAMP WITH TIME ZONE"),  # +24:00
    (Col("at_tz", 65, 0x0804), h("C71414010F3F00"), "TIMESTAMP WITH TIME ZONE"),  # -31:00
]


@pytest.mark.parametrize(("col", "image", "type_name"), UNREPRESENTABLE)
def test_date_and_time_values_python_cannot_hold_name_their_column(
    col: Col, image: bytes, type_name: str
) -> None:
    state = described([Col("n", 2, 4), col])
    with pytest.raises(nivradb.OperationalError) as info:
        state.store_rows([be("i", 1) + image])
    assert info.value.code == errors.ERR_INVALID_REPLY
    assert f"column '{col.name}' holds a {type_name} value that Python cannot" in str(info.value)
    assert state.rows_in_buffer == 0


def test_rows_for_a_result_that_is_not_described() -> None:
    for state in (t.FetchState(), described([Col("a", 2, 4)], is_query=False)):
        with pytest.raises(Error) as info:
            state.store_rows([be("i", 1)])
        assert info.value.code == errors.ERR_INVALID_REPLY


def outconverted(value: object) -> object:
    return ("out", value)


@pytest.mark.parametrize("convert_nulls", [False, True])
def test_outconverter_and_nulls(convert_nulls: bool) -> None:
    def handler(cursor: object, meta: object) -> object:
        return t.create_var(None, int, 1, None, outconverted, convert_nulls)

    state = described([Col("a", 2, 4)], cursor_handler=handler)
    rows = fetch_all(state, [be("i", 4), be("i", -(2**31))])
    assert rows == [(("out", 4),), (("out", None) if convert_nulls else None,)]


def test_only_rows_of_plain_values_are_left_out_of_the_cycle_collector() -> None:
    plain = fetch_all(described([Col("a", 2, 4), Col("b", 13, 10), Col("d", 7, 4)]),
                      [be("i", 7) + h("0002") + b"hi" + be("i", 1)])
    assert plain == [(7, "hi", datetime(1900, 1, 1))] and not gc.is_tracked(plain[0])

    # A type whose values the collector tracks (an IntervalYM) keeps its rows tracked.
    interval = fetch_all(described([Col("a", 2, 4), Col("i", 14, 0x0602)]),
                         [be("i", 7) + h("C6010200")])
    assert interval == [(7, IntervalYM(years=1, months=2))] and gc.is_tracked(interval[0])

    # A row holding a container can close a cycle: the collector must see it.
    def handler(cursor: object, meta: object) -> object:
        return t.create_var(None, int, 1, None, lambda value: [value], False)

    held = fetch_all(described([Col("a", 2, 4)], cursor_handler=handler), [be("i", 7)])
    assert held == [([7],)] and gc.is_tracked(held[0])
    held[0][0].append(held)
    del held
    assert gc.collect() > 0


class Recorder:
    """An output type handler that records its calls and returns what `make` gives."""

    def __init__(self, make: Callable[..., object] = lambda *a: None) -> None:
        self.calls: list[tuple] = []
        self.make = make

    def metadata_form(self, cursor: object, metadata: object) -> object:
        self.calls.append((cursor, metadata))
        return self.make(cursor, metadata)

    def six_form(self, cursor: object, name: str, dbtype: object, size: int, precision: int,
                 scale: int) -> object:
        self.calls.append((cursor, name, dbtype, size, precision, scale))
        return self.make(cursor, name)


class CallableHandler:
    def __init__(self) -> None:
        self.calls: list[tuple] = []

    def __call__(self, cursor: object, metadata: object) -> None:
        self.calls.append((cursor, metadata))


CURSOR = object()
HANDLER_COLS = [Col("amount", 5, 0x0C02, nullable=False), Col("code", 0, 300)]


def test_handler_called_with_metadata() -> None:
    rec = Recorder()
    state = described(HANDLER_COLS, cursor=CURSOR, cursor_handler=rec.metadata_form)
    assert [c[0] for c in rec.calls] == [CURSOR, CURSOR]
    metas = [c[1] for c in rec.calls]
    assert all(isinstance(m, nivradb.ColumnMetaData) for m in metas)
    assert metas == [("amount", driver.DB_TYPE_NUMBER, None, None, 12, 2, False),
                     ("code", driver.DB_TYPE_CHAR, 300, 1800, None, None, True)]
    assert metas[0]._cyobj is state.column_metadata_impls[0]


def test_handler_called_with_six_arguments() -> None:
    rec = Recorder()
    described(HANDLER_COLS, cursor=CURSOR, conn_handler=rec.six_form)
    assert rec.calls == [(CURSOR, "amount", driver.DB_TYPE_NUMBER, 0, 12, 2),
                         (CURSOR, "code", driver.DB_TYPE_CHAR, 300, 0, 0)]


def test_handler_forms_are_told_by_the_signature() -> None:
    def uninspectable(*args: object) -> None:
        return None

    uninspectable.__signature__ = 1  # type: ignore[attr-defined]
    instance = CallableHandler()
    cases = [
        (lambda cursor, meta: None, True),
        (lambda cursor, name, dbtype, size, precision, scale: None, False),
        (lambda *args: None, False),
        (instance, True),  # its bound __call__ counts without self
        (Recorder().metadata_form, True),
        (uninspectable, False),
    ]
    for handler, metadata_form in cases:
        found, form = t.output_type_handler(None, handler)
        assert form is metadata_form
        assert found == (instance.__call__ if handler is instance else handler)
    assert t.output_type_handler(None, None) == (None, None)


def test_cursor_handler_comes_before_the_connections() -> None:
    on_cursor, on_conn = Recorder(), Recorder()
    described(HANDLER_COLS, cursor_handler=on_cursor.metadata_form,
              conn_handler=on_conn.metadata_form)
    assert len(on_cursor.calls) == 2 and on_conn.calls == []
    described(HANDLER_COLS, conn_handler=on_conn.metadata_form)
    assert len(on_conn.calls) == 2


def test_handler_variables_and_defaults_mix() -> None:
    def make(cursor: object, meta: Any) -> object:
        return t.create_var(None, str, 3) if meta.name == "n" else None

    rec = Recorder(make)
    state = described([Col("n", 2, 4), Col("m", 2, 4)], arraysize=3,
                      cursor_handler=rec.metadata_form)
    handler_var = state.fetch_vars[0]
    assert isinstance(handler_var, nivradb.Var) and state.fetch_vars[1] is None
    core = state.fetch_var_impls[0]
    assert core is handler_var._cyobj and core.dbtype is driver.DB_TYPE_CHAR
    assert t.var_internals(core)["_column_metadata"] is state.column_metadata_impls[0]
    assert fetch_all(state, [be("i", 5) + be("i", 6)]) == [("5", 6)]  # integer -> text


@pytest.mark.parametrize(("result", "code", "details"), [
    ("text", "ERR_EXPECTING_VAR",
     {"handler": "the output type handler test_handler_results_refused.<locals>.handler",
      "returned_type": "str"}),
    (lambda: t.create_var(None, int, 1), "ERR_INCORRECT_VAR_ARRAYSIZE",
     {"var_arraysize": 1, "required_arraysize": 2}),
    (lambda: t.create_var(None, datetime, 2), "ERR_INCONSISTENT_DATATYPES",
     {"input_type": "DB_TYPE_BINARY_INTEGER", "output_type": "DB_TYPE_TIMESTAMP"}),
])  # fmt: skip
def test_handler_results_refused(result: object, code: str, details: dict) -> None:
    def handler(cursor: object, meta: Any) -> object:
        if meta.name == "first":
            return None
        return result() if callable(result) else result

    state = t.FetchState()
    with pytest.raises(Error) as info:
        state.handle_describe(describe([Col("first", 2, 4), Col("second", 2, 4)]),
                              cursor_handler=handler, arraysize=2)
    assert (info.value.code, info.value.details) == (getattr(errors, code), details)
    assert state.fetch_var_impls[0] is not None  # the column before is complete
    assert state.column_metadata_impls[1] is not None or code == "ERR_EXPECTING_VAR"


def test_a_handler_variable_smaller_than_the_array_size_is_enlarged() -> None:
    var = t.create_var(None, int, 2)
    state = t.FetchState()
    state.set_fetch_array_size(5)
    state.handle_describe(describe([Col("a", 2, 4)]), arraysize=2,
                          cursor_handler=lambda cursor, meta: var)
    assert var.num_elements == 5 and var.values == [None] * 5


def test_handler_errors_pass_unchanged() -> None:
    def handler(cursor: object, meta: object) -> object:
        raise ArithmeticError("handler")

    with pytest.raises(ArithmeticError):
        described([Col("a", 2, 4)], cursor_handler=handler)


def test_get_fetch_vars_makes_and_keeps_package_variables() -> None:
    state = t.FetchState()
    assert state.get_fetch_vars() is None
    state.handle_describe(describe([Col("a", 2, 4), Col("b", 2, 4)]))
    first = state.get_fetch_vars()
    assert [v._cyobj for v in first] == list(state.fetch_var_impls)
    assert all(isinstance(v, nivradb.Var) for v in first)
    assert state.get_fetch_vars() is first and [id(v) for v in first] == [
        id(v) for v in state.get_fetch_vars()]


@pytest.mark.parametrize(("cols", "stmt_type"), [([], 2), ([Col("a", 2, 4)], 4)])
def test_descriptions_that_make_no_variables(cols: list, stmt_type: int) -> None:
    state = t.FetchState()
    state.handle_describe(describe(cols, stmt_type), is_query=stmt_type == 2)
    assert state.column_metadata_impls == state.fetch_vars == state.fetch_var_impls == (
        [None] * len(cols))
    assert state.has_more_rows is True and state.column_count == len(cols)


@pytest.mark.parametrize("cols, names, code", [
    ([Col("a", 2, 4), Col("b", 2, 4)], b"a", errors.ERR_INVALID_REPLY),  # a name missing
    ([Col("a", 2, 4), Col("b", 41, 0, 99)], None, errors.ERR_DATATYPE_NOT_SUPPORTED),
])  # fmt: skip
def test_description_errors_come_before_any_type_handler(
    cols: list[Col], names: bytes | None, code: str
) -> None:
    # The description fails at its second column: its own error reaches the caller, and no
    # output type handler runs (one that raised would put its error in the place of the
    # description's) nor any variable is made.
    called: list[str] = []

    def handler(cursor: object, meta: Any) -> object:
        called.append(meta.name)
        raise ArithmeticError("handler")

    state = t.FetchState()
    options = {} if names is None else {"names": names}
    with pytest.raises(Error) as info:
        state.handle_describe(describe(cols, **options), cursor_handler=handler)
    assert info.value.code == code and info.value.__context__ is None
    assert called == [] and state.fetch_var_impls == [None, None]
    # The same handler on a description that is whole: its own error, as raised.
    with pytest.raises(ArithmeticError):
        state.handle_describe(describe(cols[:1]), cursor_handler=handler)
    assert called == ["a"]


def test_description_names_beyond_the_columns() -> None:
    state = t.FetchState()
    # Names beyond the columns are ignored; names decode with the connection's encoding.
    state.handle_describe(describe([Col("x", 2, 4)], names="é\0extra\0".encode("latin-1")),
                          encoding="latin-1")
    assert state.column_metadata_impls[0].name == "é"


def test_a_shared_handler_variable_converts_as_its_latest_description_says() -> None:
    shared = t.create_var(None, float, 1)

    def handler(cursor: object, meta: object) -> object:
        return shared

    first = described([Col("whole", 5, 0x0500)], cursor_handler=handler)
    first.store_rows([h("C301172D")])
    assert first.fetch_one() == (12345,)  # DECIMAL to float: an int when it has no fraction
    described([Col("n", 2, 4)], cursor_handler=handler)  # now INTEGER to float
    first.empty_buffer()
    first.store_rows([h("C301172D")])
    row = first.fetch_one()
    assert row == (12345.0,) and type(row[0]) is float


def returning_vars(*types: type, outconverter: Any = None) -> list:
    """Output parameter variables whose first two elements each hold a list to append to,
    as the bind request leaves them."""
    cores = []
    for typ in types:
        core = t.create_var(None, typ, 2, None, outconverter, True)._cyobj
        values = t.var_internals(core)["_values"]
        values[0], values[1] = [], []
        cores.append(core)
    return cores


def test_returning_rows_append_to_the_output_variables() -> None:
    state = described([Col("id", 2, 4), Col("name", 13, 10)], is_query=False)
    as_text, same = returning_vars(str, str, outconverter=lambda v: ("out", v))
    state.store_returning(be("i", 5) + h("0002") + b"ab", 0, [as_text, same])
    state.store_returning(be("i", -(2**31)) + h("000100"), 1, [as_text, same])
    # Each value is described as "return_col"; an integer column into a text variable is
    # converted; a NULL never reaches the outconverter, whatever convert_nulls says.
    assert as_text.get_all_values() == [[("out", "5")], [None]]
    assert same.get_all_values() == [[("out", "ab")], [None]]  # same class: no conversion
    assert t.var_internals(same)["_conv_func"] is None
    assert t.var_internals(as_text)["_column_metadata"].name == "return_col"


def test_returning_rows_need_a_description() -> None:
    state = described([], is_query=False)
    with pytest.raises(Error) as info:
        state.store_returning(be("i", 5), 0, returning_vars(int))
    assert info.value.code == errors.ERR_DML_RETURNING_NO_COLUMN
    state = described([Col("id", 2, 4)], is_query=False)
    with pytest.raises(Error) as info:
        state.store_returning(be("i", 5), 0, returning_vars(int, int))
    assert info.value.code == errors.ERR_INVALID_REPLY


@pytest.mark.parametrize("make", [
    lambda: nivradb.Var._create_with_cyobj(SimpleNamespace(num_elements=5)),  # not a CyVar
    lambda: nivradb.Var._create_with_cyobj(driver.CyVar()),  # a CyVar without a type
])  # fmt: skip
def test_handler_variables_of_the_wrong_kind(make: Callable[[], object]) -> None:
    var = make()
    with pytest.raises(TypeError, match="^Expected (CyVar|DbType), got "):
        described([Col("a", 2, 4)], arraysize=0, cursor_handler=lambda cursor, meta: var)


def test_variables_handed_out_mid_result_hold_the_rows() -> None:
    # Rows of plain columns skip their variables until one is handed out; from then on the
    # variables hold every row stored, the one handed out already included.
    state = described([Col("a", 2, 4), Col("b", 13, 10)], arraysize=3)
    state.store_rows([be("i", n) + h("0001") + bytes([0x61 + n]) for n in range(3)])
    assert state.fetch_one() == (0, "a")
    handed_out = state.get_fetch_vars()
    assert [[v.getvalue(i) for i in range(3)] for v in handed_out] == [[0, 1, 2], ["a", "b", "c"]]

    batches = [[be("i", 7) + h("0001") + b"x"]]

    def refill() -> None:
        if batches:
            state.store_rows(batches.pop())

    assert state.fetch_rows(5, refill=refill) == [(1, "b"), (2, "c"), (7, "x")]
    assert [v.getvalue(0) for v in handed_out] == [7, "x"]
