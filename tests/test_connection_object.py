"""The connection object and the request record: construction, typed attributes, the
request factory, and what a connection never shows or pickles."""

from __future__ import annotations

import pickle
from typing import Any

import pytest
from exchange_support import new_connection

from nivradb import _testing as t
from nivradb import driver
from nivradb import exceptions as exc


def test_a_new_connection_has_its_defaults_and_shares_its_lock_with_its_protocol() -> None:
    conn = driver.CyConnection(dsn="nivraxe:HOST=h;", user="u", password="p")
    assert (conn.dsn, conn.username, conn.server_version) == ("nivraxe:HOST=h;", "u", None)
    assert (conn.autocommit, conn.is_async, conn.client_locale, conn.loop) == (
        True, False, None, None)  # fmt: skip
    assert (conn.inputtypehandler, conn.outputtypehandler) == (None, None)
    state = t.connection_state(conn)
    expected = {
        "capabilities": 316, "tuple_size": 4096, "use_newbatch": True, "use_put": False,
        "keepalive": False, "support_newbatch": False, "in_transaction": 0,
        "server_connected": False, "dbname": None, "connect_timeout": 0.0,
        "read_timeout": 0.0, "socket": None, "negotiated_features": None,
    }  # fmt: skip
    assert {k: state[k] for k in expected} == expected
    assert state["request_lock"] is state["protocol_lock"]
    assert type(state["protocol"]) is driver.Protocol
    assert driver.CyConnection(None, None, None).dsn is None


@pytest.mark.parametrize(
    "args, name, given",
    [((b"x", "u", "p"), "dsn", "bytes"), (("d", 5, "p"), "user", "int"),
     (("d", "u", ["p"]), "password", "list")],
)  # fmt: skip
def test_arguments_must_be_text_or_none(args: tuple[Any, ...], name: str, given: str) -> None:
    with pytest.raises(TypeError) as info:
        driver.CyConnection(*args)
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected unicode, got {given})"
    )


class Truthless:
    def __bool__(self) -> bool:
        raise ValueError("no truth")


ASSIGNMENTS = [
    # attribute, assigned value, value read back (an exception class: raised)
    ("autocommit", None, False),
    ("autocommit", "yes", True),
    ("autocommit", Truthless(), ValueError),
    ("is_async", 1, True),
    ("client_locale", "latin-1", "latin-1"),
    ("client_locale", 5, TypeError),
    ("client_locale", b"utf-8", TypeError),
    ("loop", object, object),
    ("inputtypehandler", len, len),
    ("dsn", "other", AttributeError),
    ("username", "other", AttributeError),
    ("server_version", (8, 8), AttributeError),
]


@pytest.mark.parametrize("name, value, expected", ASSIGNMENTS)
def test_attribute_assignment(name: str, value: Any, expected: Any) -> None:
    conn = new_connection()
    before = getattr(conn, name)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            setattr(conn, name, value)
        assert getattr(conn, name) == before
    else:
        setattr(conn, name, value)
        assert getattr(conn, name) == expected


def test_client_locale_type_error_text() -> None:
    with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
        new_connection().client_locale = 5


@pytest.mark.parametrize(
    "name, outcome",
    [("autocommit", NotImplementedError), ("is_async", NotImplementedError),
     ("client_locale", None), ("loop", None), ("outputtypehandler", None)],
)  # fmt: skip
def test_attribute_deletion(name: str, outcome: Any) -> None:
    conn = new_connection()
    conn.loop = conn.outputtypehandler = object()
    if outcome is NotImplementedError:
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(conn, name)
    else:
        delattr(conn, name)
        assert getattr(conn, name) is None


def test_the_password_is_never_shown_nor_pickled() -> None:
    conn = driver.CyConnection("nivraxe:HOST=h;", "u", "hunter2-secret")
    assert "hunter2" not in repr(conn)
    assert not hasattr(conn, "password")
    with pytest.raises(TypeError) as info:
        pickle.dumps(conn)
    assert "hunter2" not in str(info.value)


# ---- The request factory ----


def test_requests_are_refused_until_the_connection_is_logged_in() -> None:
    conn = new_connection()
    with pytest.raises(exc.InterfaceError) as info:
        t.create_message(conn, driver.CommitMessage)
    assert info.value.code == "ERR_NOT_CONNECTED"


def test_a_new_request_belongs_to_its_connection_and_has_no_cursor() -> None:
    conn = new_connection()
    t.set_connection_state(conn, server_connected=True)
    msg = t.create_message(conn, driver.TxStateMessage)
    assert type(msg) is driver.TxStateMessage
    assert msg.conn_impl is conn and msg.cursor_impl is None and msg.cursor is None


@pytest.mark.parametrize(
    "cls, text",
    [(None, "object.__new__(X): X is not a type object (NoneType)"),
     (int, "Cannot convert type to nivradb.driver.Message"),
     (driver.SQ_EOT, f"Cannot convert {type(driver.SQ_EOT).__name__} to nivradb.driver.Message")],
)  # fmt: skip
def test_the_factory_makes_requests_only(cls: Any, text: str) -> None:
    conn = new_connection()
    t.set_connection_state(conn, server_connected=True)
    with pytest.raises(TypeError) as info:
        t.create_message(conn, cls)
    assert str(info.value) == text


# ---- The request record ----

NUMBER_FIELDS = (
    "rowid rowcount handle lo_fd new_size lob_open_type optype total_size chunk_size "
    "row_index buffer_size row_num offset"
).split()
OBJECT_FIELDS = (
    "error_info conn_impl packet_data routine_name data dbname blob_locator send_data "
    "recv_data cursor_impl cursor out_var_impls filename"
).split()


@pytest.mark.parametrize("cls_name", ["Message", "FetchMessage", "LargeObjectTransferMessage"])
def test_a_new_request_starts_empty(cls_name: str) -> None:
    msg = getattr(driver, cls_name)()
    assert all(getattr(msg, f) == 0 for f in NUMBER_FIELDS)
    assert all(getattr(msg, f) is None for f in OBJECT_FIELDS)
    assert msg.error_occurred is False and msg.find_newbatch_done is False


FIELD_CHECKS = [
    # field, assigned value, exception and its text (None: accepted)
    ("send_data", "text", TypeError, "Expected bytes, got str"),
    ("send_data", b"ok", None, None),
    ("filename", b"x", TypeError, "Expected unicode, got bytes"),
    ("handle", 2**31, OverflowError, "value too large to convert to int"),
    ("handle", -(2**31), None, None),
    ("rowcount", -1, OverflowError, "can't convert negative value to uint64_t"),
    ("chunk_size", 2**32, OverflowError, "value too large to convert to uint32_t"),
    ("cursor_impl", 5, TypeError, "Cannot convert int to nivradb.driver.CyCursor"),
    ("conn_impl", 5, TypeError, "Cannot convert int to nivradb.driver.CyConnection"),
    ("cursor", 5, None, None),
]


@pytest.mark.parametrize("field, value, error, text", FIELD_CHECKS)
def test_request_field_types(field: str, value: Any, error: Any, text: str | None) -> None:
    msg = driver.PingMessage()
    if error is None:
        setattr(msg, field, value)
        assert getattr(msg, field) == value
    else:
        with pytest.raises(error) as info:
            setattr(msg, field, value)
        assert str(info.value) == text
        assert getattr(msg, field) in (0, None)


def test_request_field_deletion() -> None:
    msg = driver.PingMessage()
    msg.cursor = msg.data = object()
    del msg.cursor, msg.data, msg.cursor_impl
    assert (msg.cursor, msg.data, msg.cursor_impl) == (None, None, None)
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del msg.rowid


def test_a_request_without_a_recorded_error_leaves_its_cursor_alone() -> None:
    cursor = t.RecordingCursor()
    msg = driver.Message()
    t.attach_cursor(msg, cursor)
    t.check_and_raise(msg)
    assert list(cursor.calls) == []


def test_requests_pickle_their_record_and_own_fields() -> None:
    msg = driver.BindBatchWithPutMessage()
    msg.count, msg.rowcount, msg.send_data, msg.handle = 3, 7, b"x", -5
    copy = pickle.loads(pickle.dumps(msg))
    assert type(copy) is driver.BindBatchWithPutMessage
    assert (copy.count, copy.rowcount, copy.send_data, copy.handle) == (3, 7, b"x", -5)
    transfer = driver.LargeObjectTransferMessage()
    transfer.send_file = "file-like"
    assert pickle.loads(pickle.dumps(transfer)).send_file == "file-like"
