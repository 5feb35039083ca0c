"""Tokens that walk a list of Python objects while Python code runs for each item: that code
may change or empty the list, and nothing the walk still uses may be freed under it.

Items record their text form and their end in `events`, so a walk that let an item go
while it still needed it shows in the order of events (and, without a memory checker,
usually as a crash)."""

from __future__ import annotations

import struct
from datetime import timedelta
from typing import Any

import pytest
from sqliserver import tokens
from sqliserver.tokens_batch import RET_TYPE
from sqliserver.wire import Reader
from tokens_support import packed

from nivradb import _testing as t
from nivradb import driver


class Entry:
    """A list item whose text form empties the list that holds it."""

    def __init__(self, name: str, holder: list[Any], events: list[str]) -> None:
        self.name, self.holder, self.events = name, holder, events

    def __str__(self) -> str:
        self.events.append("str " + self.name)
        self.holder.clear()
        return self.name

    def __del__(self) -> None:
        self.events.append("del " + self.name)


def bind_token() -> tuple[Any, list[Any]]:
    token = driver.SQ_BIND(2)
    return token, t.token_fields(token)["values"]


def describe_token() -> tuple[Any, list[Any]]:
    token = driver.SQ_DESCRIBE()
    t.set_wire_fields(token, column_count=2)
    return token, t.wire_fields(token)["output_fields"]


def idescribe_token() -> tuple[Any, list[Any]]:
    token = driver.SQ_IDESCRIBE()
    t.set_wire_fields(token, count=2)
    return token, t.wire_fields(token)["input_fields"]


def fproutine_token() -> tuple[Any, list[Any]]:
    token = driver.SQ_FPROUTINE()
    return token, t.wire_fields(token)["return_values"]


def ret_type_token() -> tuple[Any, list[Any]]:
    cols = [driver.ColDesc(2, 0, None, None, 4)]
    token = driver.SQ_RET_TYPE(cols)
    packed(token)  # the text form lists the descriptors once a count was packed
    cols.clear()
    return token, cols


@pytest.mark.parametrize(
    "make", [bind_token, describe_token, idescribe_token, fproutine_token, ret_type_token]
)
def test_text_form_outlives_an_item_that_empties_its_list(make: Any) -> None:
    token, items = make()
    events: list[str] = []
    items.extend([Entry("first", items, events), Entry("second", items, events)])
    text = str(token)
    assert "first" in text and "second" in text
    assert events[:2] == ["str first", "str second"]
    assert sorted(events[2:]) == ["del first", "del second"]


def test_bind_keeps_the_codec_whose_value_empties_the_list() -> None:
    events: list[str] = []

    class DateCodec(driver.SQLDATE):
        def __del__(self) -> None:
            events.append("codec freed")

    class DayCount:
        """Subtracts a date as a date would; the subtraction empties the bound values."""

        values: list[Any] = []

        def __sub__(self, other: object) -> timedelta:
            self.values.clear()
            events.append("value read")
            return timedelta(days=43843)

    value = DayCount()
    token = driver.SQ_BIND(1)
    t.set_token_fields(token, values=[DateCodec(value)])
    value.values = t.token_fields(token)["values"]
    data = packed(token)
    assert events == ["value read", "codec freed"]
    assert tokens.codec("SQ_BIND").decode(data)["values"] == [{"type": 7, "value": 43844}]


def test_put_keeps_the_rows_while_a_row_empties_the_list() -> None:
    events: list[str] = []

    class Row:
        def __init__(self, value: int, rows: list[Any]) -> None:
            self.value, self.rows = value, rows

        def __iter__(self) -> Any:
            self.rows.clear()
            events.append(f"row {self.value}")
            return iter([self.value])

        def __del__(self) -> None:
            events.append(f"del {self.value}")

    field = driver.InputField()
    t.set_wire_fields(field, data_type=2, length=4)
    token = driver.SQ_PUT([field])
    rows: list[Any] = []
    rows.extend([Row(1, rows), Row(2, rows)])
    t.set_token_fields(token, rows=rows, fixed_size=True, support_newbatch=False)
    del rows
    data = packed(token)
    assert events[:2] == ["row 1", "row 2"]
    images = [struct.pack(">i", 1), struct.pack(">i", 2)]
    flags = {"fixed_size": True, "support_newbatch": False}
    assert data == tokens.encode("SQ_PUT", {"rows": images, **flags})


def test_ret_type_keeps_the_descriptors_while_a_flush_empties_the_list(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    events: list[str] = []

    class Desc(driver.ColDesc):
        def __del__(self) -> None:
            events.append("desc freed")

    cols: list[Any] = [Desc(40, 1, b"own", b"lvarchar", 10), Desc(40, 1, b"o", b"x", 2)]
    flushed = bytearray()

    def flush(buf: Any) -> None:
        flushed.extend(t.buffer_data(buf))
        cols.clear()
        events.append("flush")

    # Every byte-string write hands the buffer to the callback.
    monkeypatch.setattr(driver, "MAX_BUFFER_SIZE", 0)
    buf = driver.SendBuffer(1024, flush)
    token = driver.SQ_RET_TYPE(cols)
    t.set_token_fields(token, direction=0)
    t.pack_token(token, buf)
    # One flush after each of the four names; the descriptors live until the pack ends.
    assert events == ["flush"] * 4 + ["desc freed"] * 2
    data = bytes(flushed) + t.buffer_data(buf)
    decoded = RET_TYPE.decode_body(Reader(data[2:]), coltypes=[40, 40])
    assert [d["owner_name"] for d in decoded["cols_desc"]] == [b"own", b"o"]
