"""Tokens that walk a list of Python objects while Python code runs for each item: that code
may change or empty the list, and nothing the walk still uses may be freed under it.

Items record their text form and their end in `events`, so a walk that let an item go
while it still needed it shows in the order of events (and, without a memory checker,
usually as a crash)."""

from __future__ import annotations

from datetime import timedelta
from typing import Any

from sqliserver import tokens
from tokens_support import packed

from nivradb import _testing as t
from nivradb import driver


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
