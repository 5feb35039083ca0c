"""Pickling kinds of the driver's classes: state pickling with restoring functions and
checksums, refusal, and the connection that never travels."""

from __future__ import annotations

import pickle

import pytest
from class_order import STATE_PICKLED

from nivradb import driver


class DefaultsWithExtras(driver.CyDefaults):
    """A Python subclass: its attribute dictionary travels with the fields."""


def checksum_of(obj: object) -> int:
    return obj.__reduce__()[1][1]


def test_restoring_functions_exist_for_state_pickled_classes() -> None:
    assert len(STATE_PICKLED) == 41
    restorers = [n for n in vars(driver) if n.startswith("_restore_")]
    assert restorers == ["_restore_" + n for n in STATE_PICKLED]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_defaults_round_trip(protocol: int) -> None:
    d = driver.CyDefaults()
    d.arraysize, d.prefetchrows, d.fetch_lobs, d.fetch_decimals = 50, 0, False, True
    data = pickle.dumps(d, protocol)
    assert b"_restore_CyDefaults" in data  # stored by reference to the module function
    back = pickle.loads(data)
    assert type(back) is driver.CyDefaults
    assert (back.arraysize, back.prefetchrows, back.fetch_lobs, back.fetch_decimals) == (
        50, 0, False, True)


def test_reduction_carries_fields_in_name_order() -> None:
    d = driver.CyDefaults()
    d.arraysize = 9
    restorer, (cls, checksum, state) = d.__reduce__()
    assert restorer is driver._restore_CyDefaults
    assert cls is driver.CyDefaults
    assert state == (9, False, True, 2)  # arraysize, fetch_decimals, fetch_lobs, prefetchrows


def test_subclass_with_attributes_round_trips_through_setstate() -> None:
    d = DefaultsWithExtras()
    d.prefetchrows = 11
    d.note = "kept"
    restorer, (cls, _checksum, inline_state), state = d.__reduce__()
    assert inline_state is None and state[-1] == {"note": "kept"}
    back = pickle.loads(pickle.dumps(d))
    assert type(back) is DefaultsWithExtras
    assert (back.prefetchrows, back.note) == (11, "kept")


def test_setstate_takes_one_state_by_position_or_keyword() -> None:
    d = driver.CyDefaults()
    d.__setstate__((7, True, False, 3))
    assert (d.arraysize, d.fetch_decimals, d.fetch_lobs, d.prefetchrows) == (7, True, False, 3)
    d.__setstate__(state=(8, False, True, 4))
    assert (d.arraysize, d.fetch_decimals, d.fetch_lobs, d.prefetchrows) == (8, False, True, 4)
    for call in (
        lambda: d.__setstate__(),
        lambda: d.__setstate__((), ()),
        lambda: d.__setstate__(other=()),
        lambda: d.__reduce__(1),
        lambda: driver.CyDefaults.__reduce__(driver.CyVar),
    ):
        with pytest.raises(TypeError):
            call()
    assert (d.arraysize, d.prefetchrows) == (8, 4)


@pytest.mark.parametrize("checksum", [5, 0, "0x1", None])
def test_restore_refuses_foreign_checksum(checksum: object) -> None:
    with pytest.raises(pickle.PickleError, match="^Incompatible checksums") as info:
        driver._restore_CyDefaults(driver.CyDefaults, checksum, None)
    if isinstance(checksum, int):
        assert f"{checksum:#x}" in str(info.value)
    assert "arraysize, fetch_decimals, fetch_lobs, prefetchrows" in str(info.value)


def test_restore_without_state_and_with_bad_state() -> None:
    checksum = checksum_of(driver.CyDefaults())
    blank = driver._restore_CyDefaults(driver.CyDefaults, checksum, None)
    assert blank.arraysize == 1  # a blank object is usable, never a crash
    with pytest.raises(TypeError):
        driver._restore_CyDefaults(driver.CyDefaults, checksum, (1, 2))
    with pytest.raises(TypeError):
        driver._restore_CyDefaults(int, checksum, None)


def test_every_class_has_its_pickling_kind() -> None:
    from test_module_namespace import CLASSES

    own = {"ApiType", "DbType"}
    refused = [n for n, _ in CLASSES if n not in own and n not in STATE_PICKLED]
    assert len(refused) == 93
    for name in refused:
        cls = getattr(driver, name)
        assert "__reduce__" in vars(cls) and "__setstate__" in vars(cls), name
        with pytest.raises(TypeError, match=f"^{name} objects .*no default reduction"):
            cls.__reduce__(object())
    for name in STATE_PICKLED:
        cls = getattr(driver, name)
        assert "__reduce__" in vars(cls) and "__setstate__" in vars(cls), name
        assert callable(getattr(driver, "_restore_" + name))


def test_refused_classes_raise_type_error() -> None:
    buf = driver.SendBuffer(16)
    with pytest.raises(TypeError, match="SendBuffer .*no default reduction"):
        pickle.dumps(buf)
    with pytest.raises(TypeError, match="no default reduction"):
        buf.__setstate__(())
    for name in ("CyCursor", "Protocol", "Buffer", "RecvBuffer", "LOBLocator"):
        assert "__reduce__" in vars(getattr(driver, name)), name


def accepted_checksum(restorer, cls: type) -> int:
    """The first checksum a restoring function accepts, read from its refusal of another."""
    with pytest.raises(pickle.PickleError) as info:
        restorer(cls, -1, None)
    return int(str(info.value).split(" is not one of ")[1].split(",")[0], 16)


def test_connection_is_never_pickled() -> None:
    restorer = driver._restore_CyConnection
    conn = restorer(driver.CyConnection, accepted_checksum(restorer, driver.CyConnection), None)
    with pytest.raises(TypeError, match="credentials"):
        pickle.dumps(conn)


def test_request_objects_round_trip() -> None:
    restorer = driver._restore_PingMessage
    msg = restorer(driver.PingMessage, accepted_checksum(restorer, driver.PingMessage), None)
    assert type(pickle.loads(pickle.dumps(msg))) is driver.PingMessage


@pytest.mark.parametrize("name", ["Transport", "OutputField", "ReturnValue"])
def test_family_classes_pickle_their_fields(name: str) -> None:
    cls = getattr(driver, name)
    obj = cls()
    restorer, args, *rest = obj.__reduce__()
    state = rest[0] if rest else args[2]
    assert restorer is getattr(driver, "_restore_" + name)
    assert len(state) > 0  # the class registered its fields
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is cls
    assert back.__reduce__()[1][1] == args[1]


def reduced(obj: object) -> tuple[object, int, tuple]:
    """(restoring function, checksum, state) of an object's reduction, either form."""
    restorer, args, *rest = obj.__reduce__()  # type: ignore[attr-defined]
    return restorer, args[1], rest[0] if rest else args[2]


def test_requests_pickle_the_base_record_plus_their_own_fields() -> None:
    _, base_checksum, base_state = reduced(driver.Message())
    for name, extra in [("PingMessage", None), ("CommitMessage", None), ("FetchMessage", None),
                        ("LargeObjectTransferMessage", "send_file"),
                        ("BindBatchWithPutMessage", "count")]:
        cls = getattr(driver, name)
        obj = cls()
        obj.rowcount = 42
        if extra == "count":
            obj.count = 7
        restorer, checksum, state = reduced(obj)
        assert restorer is getattr(driver, "_restore_" + name)
        if extra is None:
            assert (checksum, len(state)) == (base_checksum, len(base_state)), name
        else:
            assert checksum != base_checksum and len(state) == len(base_state) + 1, name
        back = pickle.loads(pickle.dumps(obj))
        assert type(back) is cls and back.rowcount == 42, name
        if extra == "count":
            assert back.count == 7
