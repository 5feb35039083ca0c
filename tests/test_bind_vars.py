"""Positional binding: which variable each position of a row uses, reuses or replaces, how
input type handlers take part, deferred typing in batches, and setinputsizes."""

from __future__ import annotations

import datetime as dt
import enum
from decimal import Decimal
from typing import Any

import pytest

from nivradb import Var, driver
from nivradb import _testing as t
from nivradb.exceptions import Error


@pytest.fixture
def conn() -> Any:
    return driver.CyConnection("nivraxe:HOST=h;SERVICE=1;", "u", "p")


def fields(bind_vars: list[Any]) -> list[dict[str, Any]]:
    return [t.bind_var_fields(bv) for bv in bind_vars]


def column(bind_var: Any) -> tuple[Any, list[Any]]:
    """The type and the values of a position's variable."""
    impl = t.bind_var_fields(bind_var)["var_impl"]
    return impl.dbtype, impl.get_all_values()


def error_code(caught: pytest.ExceptionInfo[Error]) -> str | None:
    return caught.value.code


def test_first_row_types_each_position_from_its_value(conn: Any) -> None:
    bind_vars = t.bind_row(None, [5, "abc"], conn)
    assert [(f["pos"], f["has_value"], f["var"]) for f in fields(bind_vars)] == [
        (1, True, None), (2, True, None),
    ]  # fmt: skip
    assert [column(bv) for bv in bind_vars] == [
        (driver.DB_TYPE_NUMBER, [5]), (driver.DB_TYPE_VARCHAR, ["abc"]),
    ]  # fmt: skip


def test_next_execution_reuses_variables_that_accept_and_replaces_the_others(conn: Any) -> None:
    bind_vars = t.bind_row(None, [5, "abc"], conn)
    first = [f["var_impl"] for f in fields(bind_vars)]
    assert t.bind_row(bind_vars, [6, "x"], conn) is bind_vars
    assert [f["var_impl"] for f in fields(bind_vars)] == first
    t.bind_row(bind_vars, ["a", "b"], conn)
    now = [f["var_impl"] for f in fields(bind_vars)]
    assert now[0] is not first[0] and now[1] is first[1]
    assert [column(bv) for bv in bind_vars] == [
        (driver.DB_TYPE_VARCHAR, ["a"]), (driver.DB_TYPE_VARCHAR, ["b"]),
    ]  # fmt: skip


@pytest.mark.parametrize(
    ("rows", "dbtype", "values"),
    [
        # The first real value types the position; the rows before it stay None.
        ([[None], [None], [5]], "DB_TYPE_NUMBER", [None, None, 5]),
        # All None: the last row makes the variable from None.
        ([[None], [None]], "DB_TYPE_VARCHAR", [None, None]),
        ([[1.5], [None], [2]], "DB_TYPE_NUMBER", [1.5, None, 2]),
    ],
)
def test_batch_defers_typing_past_leading_nones(
    conn: Any, rows: list[list[Any]], dbtype: str, values: list[Any]
) -> None:
    bind_vars = t.bind_rows(None, rows, conn)
    assert column(bind_vars[0]) == (getattr(driver, dbtype), values)


PLUS_5 = dt.timezone(dt.timedelta(hours=5))


class Level(enum.IntEnum):
    A = 1
    B = 2

    def __str__(self) -> str:
        return self.name


@pytest.mark.parametrize(
    ("rows", "dbtype", "values"),
    [
        # Numbers among text go as their text: an int (an IntEnum, a bool) as its digits.
        ([["a"], [42], [True], [Level.B], [1.5], [Decimal("2.50")]], "DB_TYPE_VARCHAR",
         ["a", "42", "1", "2", "1.5", "2.50"]),
        ([[7], [None], [0.25], ["x"]], "DB_TYPE_VARCHAR", ["7", None, "0.25", "x"]),
        # A date and time type that holds every row's value.
        ([[dt.date(2024, 1, 2)], [dt.datetime(2024, 1, 3, 4, 5)]], "DB_TYPE_TIMESTAMP",
         [dt.date(2024, 1, 2), dt.datetime(2024, 1, 3, 4, 5)]),
        ([[dt.datetime(2024, 1, 2)], [dt.datetime(2024, 1, 3, tzinfo=PLUS_5)]],
         "DB_TYPE_TIMESTAMP_TZ", [dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3, tzinfo=PLUS_5)]),
        ([[dt.date(2024, 1, 2)], [dt.datetime(2024, 1, 3, 4, tzinfo=PLUS_5)]],
         "DB_TYPE_TIMESTAMP_TZ", [dt.date(2024, 1, 2), dt.datetime(2024, 1, 3, 4, tzinfo=PLUS_5)]),
        # Numbers of another kind keep their number type.
        ([[1], [2.5], [Decimal("3.9")]], "DB_TYPE_NUMBER", [1, 2.5, Decimal("3.9")]),
    ],
)  # fmt: skip
def test_a_later_batch_value_of_another_type_goes_with_the_rows_before_it(
    conn: Any, rows: list[list[Any]], dbtype: str, values: list[Any]
) -> None:
    bind_vars = t.bind_rows(None, rows, conn)
    assert column(bind_vars[0]) == (getattr(driver, dbtype), values)


@pytest.mark.parametrize(
    ("rows", "code"),
    [
        ([[1], [dt.date(2024, 1, 2)]], "ERR_BATCH_VALUE_OF_OTHER_TYPE"),
        ([["a"], [dt.date(2024, 1, 2)]], "ERR_BATCH_VALUE_OF_OTHER_TYPE"),
        ([[dt.datetime(2024, 1, 2)], [dt.timedelta(1)]], "ERR_BATCH_VALUE_OF_OTHER_TYPE"),
        # A number that no text spells cannot join text.
        ([[float("nan")], ["a"]], "ERR_NUMBER_NOT_FINITE"),
        ([["a"], [Decimal("Infinity")]], "ERR_NUMBER_NOT_FINITE"),
    ],
)
def test_a_later_batch_value_that_cannot_go_with_the_rows_before_it_is_refused(
    conn: Any, rows: list[list[Any]], code: str
) -> None:
    bind_vars: list[Any] = []
    with pytest.raises(Error) as caught:
        t.bind_rows(bind_vars, rows, conn)
    assert error_code(caught) == code
    if code == "ERR_BATCH_VALUE_OF_OTHER_TYPE":
        first, later = (type(row[0]).__name__ for row in rows)
        assert f"Python type {later} cannot go with the values of Python type {first}" in str(
            caught.value
        )
    # The variable keeps the type the first row gave it.
    assert column(bind_vars[0])[0] == column(t.bind_rows(None, rows[:1], conn)[0])[0]


def test_a_declared_variable_keeps_its_type_in_a_batch(conn: Any) -> None:
    bind_vars, _, _ = t.set_input_sizes(conn, (int,))
    with pytest.raises(Error) as caught:
        t.bind_rows(bind_vars, [[1], ["a"]], conn)
    assert error_code(caught) == "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE"
    assert column(bind_vars[0]) == (driver.DB_TYPE_BINARY_INTEGER, [1, None])


def test_a_handler_variable_smaller_than_the_batch_grows(conn: Any) -> None:
    made: list[Any] = []

    def one_element(cursor: Any, value: Any, num_elements: int) -> Any:
        made.append(t.create_var(conn, int, 1))
        return made[-1]

    bind_vars = t.bind_rows(None, [[1], [2], [3]], conn, handler=one_element)
    assert len(made) == 1
    assert column(bind_vars[0]) == (driver.DB_TYPE_BINARY_INTEGER, [1, 2, 3])


def test_leading_nones_of_a_batch_do_not_pin_an_earlier_executions_type(conn: Any) -> None:
    bind_vars = t.bind_row(None, [5], conn)
    # A fresh cursor would type this batch from "abc"; an earlier NUMBER variable must not
    # turn the same batch into an error.
    t.bind_rows(bind_vars, [[None], ["abc"], [None]], conn)
    assert column(bind_vars[0]) == (driver.DB_TYPE_VARCHAR, [None, "abc", None])


def test_batch_rows_overwrite_every_value_of_an_earlier_pass(conn: Any) -> None:
    bind_vars = t.bind_rows(None, [[1], [2], [3]], conn)
    impl = t.bind_var_fields(bind_vars[0])["var_impl"]
    t.bind_rows(bind_vars, [[None], [None], [7]], conn)
    assert t.bind_var_fields(bind_vars[0])["var_impl"] is impl
    assert impl.get_all_values() == [None, None, 7]


def test_a_package_var_given_as_a_value_is_bound_as_it_is(conn: Any) -> None:
    var = t.create_var(conn, int, 1)
    bind_vars = t.bind_row(None, [var, 3], conn)
    f = fields(bind_vars)[0]
    assert f["var"] is var and f["var_impl"] is var._cyobj and f["has_value"] is False
    assert var._cyobj.get_all_values() == [None]
    t.bind_row(bind_vars, [var, 4], conn)
    assert fields(bind_vars)[0]["var"] is var
    with pytest.raises(TypeError):
        bad = Var._create_with_cyobj(object())
        t.bind_row(bind_vars, [bad, 4], conn)
    assert fields(bind_vars)[0]["var"] is var


def test_input_type_handler_is_asked_only_for_a_position_without_a_variable(conn: Any) -> None:
    calls: list[tuple[Any, Any, int]] = []
    cursor = object()

    def handler(cur: Any, value: Any, num_elements: int) -> Any:
        calls.append((cur, value, num_elements))
        if isinstance(value, str):
            return t.create_var(conn, driver.DB_TYPE_CHAR, num_elements)
        return None

    bind_vars = t.bind_rows(None, [[1, "a"], [2, "b"]], conn, cursor, handler)
    assert calls == [(cursor, 1, 2), (cursor, "a", 2)]
    assert column(bind_vars[0]) == (driver.DB_TYPE_NUMBER, [1, 2])
    assert column(bind_vars[1]) == (driver.DB_TYPE_CHAR, ["a", "b"])
    assert isinstance(fields(bind_vars)[1]["var"], Var)
    calls.clear()
    t.bind_row(bind_vars, [3, "c"], conn, cursor, handler)
    assert calls == []
    with pytest.raises(Error) as caught:
        t.bind_row(None, [1], conn, cursor, lambda *args: 5)
    assert error_code(caught) == "ERR_EXPECTING_VAR"


@pytest.mark.parametrize(
    ("rows", "param_count", "code"),
    [
        ([1, 2], 3, "ERR_WRONG_PARAMETER_COUNT"),
        ([1, 2, 3, 4], 3, "ERR_WRONG_PARAMETER_COUNT"),
        ({"a": 1}, None, "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE"),
        (5, None, "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE"),
    ],
)
def test_rows_that_do_not_fit_the_statement_are_refused_before_anything_is_stored(
    conn: Any, rows: Any, param_count: int | None, code: str
) -> None:
    bind_vars = t.bind_row(None, [7, 8, 9], conn)
    before = [column(bv) for bv in bind_vars]
    with pytest.raises(Error) as caught:
        t.bind_row(bind_vars, rows, conn, param_count=param_count)
    assert error_code(caught) == code
    assert [column(bv) for bv in bind_vars] == before


def test_positions_beyond_a_shorter_row_are_dropped(conn: Any) -> None:
    bind_vars = t.bind_row(None, [7, 8, 9], conn)
    t.bind_row(bind_vars, [1], conn)
    assert len(bind_vars) == 1 and column(bind_vars[0]) == (driver.DB_TYPE_NUMBER, [1])


def test_setinputsizes_declares_types_for_the_next_execution(conn: Any) -> None:
    bind_vars, declared, result = t.set_input_sizes(conn, ())
    assert (bind_vars, declared, result) == ([], True, [])
    bind_vars, declared, result = t.set_input_sizes(conn, (None, driver.DB_TYPE_NUMBER, int))
    assert result[0] is None
    assert [r._cyobj.dbtype for r in result[1:]] == [
        driver.DB_TYPE_NUMBER, driver.DB_TYPE_BINARY_INTEGER,
    ]  # fmt: skip
    assert [f["pos"] for f in fields(bind_vars)] == [1, 2, 3]
    assert t.get_bind_vars(bind_vars) == result  # the same Var objects again
    # The declared one-element variables grow to the batch; position 1 is typed from its
    # value; a value the declared type refuses replaces the variable without an error.
    t.bind_rows(bind_vars, [["a", 1, "x"], ["b", 2, "y"]], conn)
    assert [column(bv) for bv in bind_vars] == [
        (driver.DB_TYPE_VARCHAR, ["a", "b"]),
        (driver.DB_TYPE_NUMBER, [1, 2]),
        (driver.DB_TYPE_VARCHAR, ["x", "y"]),
    ]


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ([1], TypeError, "Argument 'args' has incorrect type (expected tuple, got list)"),
        (None, TypeError, "Argument 'args' has incorrect type (expected tuple, got NoneType)"),
        (("text",), Error, "expecting a type"),
        ((list,), Error, "Python type <class 'list'> is not supported"),
    ],
)
def test_setinputsizes_refuses_what_is_no_type(
    conn: Any, args: Any, error: type, text: str
) -> None:
    with pytest.raises(error) as caught:
        t.set_input_sizes(conn, args)
    assert str(caught.value) == text


def test_get_bind_vars_and_get_value(conn: Any) -> None:
    assert t.get_bind_vars(None) == []
    bind_vars = t.bind_row(None, [5], conn)
    first = t.get_bind_vars(bind_vars)
    assert first[0]._cyobj is fields(bind_vars)[0]["var_impl"]
    assert t.get_bind_vars(bind_vars)[0] is first[0]
    assert bind_vars[0].get_value(0) == 5
    empty = driver.BindVar()
    assert empty.get_value(0) is None
    with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
        empty.get_value(-1)
