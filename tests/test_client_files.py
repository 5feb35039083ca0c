"""Client files that the server asks for while it runs a statement: which names it may ask
for, that only regular files are read, and that exactly the announced size is sent."""

from __future__ import annotations

import logging
import os
import socket
import subprocess
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path

import pytest
from cursor_support import PASSWORD, USER, Serve, Served
from sqliserver.catalogue import ClientFile, Statement

import nivradb
from nivradb import driver


def load(path: Path | str, buffer_size: int = 4) -> tuple[str, Statement]:
    text = f"load from '{path}' insert into t"
    return text, Statement(
        stmt_type=4, rowcount=7, client_file=ClientFile(str(path).encode(), buffer_size)
    )


def refused(s: Served, text: str, code: str) -> nivradb.Error:
    """Runs `text`, which must fail with `code` before the server got a whole file; the
    session is over then."""
    with pytest.raises(nivradb.OperationalError) as info:
        s.conn.cursor().execute(text)
    assert info.value.code == code
    assert s.catalogue.files_received == []
    assert s.server.wait_idle()  # the server hears nothing more
    with pytest.raises(nivradb.InterfaceError):
        s.conn.cursor().execute(text)
    return info.value


# ---- which names ----

SENT, REFUSED = True, False

# (statement, the name the server asks for, sent?). Each name is a file of the working
# directory; a name qualifies only as the whole content of one quoted literal of the
# statement, outside comments.
NAMES = [
    # A path the statement quotes, whatever it is used for.
    ("select * from t where a = 'hostname'", "hostname", SENT),
    ("load from 'data.unl' insert into t", "data.unl", SENT),
    ('load from "data.unl" insert into t(a, b)', "data.unl", SENT),
    # The legitimate use: the name passed as a quoted argument.
    ("insert into t values (read_file('photo.jpg', 'client'))", "photo.jpg", SENT),
    # Bare words and operators.
    ("load from 'data.unl' insert into t", "load", REFUSED),
    ("load from 'data.unl' insert into t", "insert", REFUSED),
    ("load from 'data.unl' insert into t", "t", REFUSED),
    ("update t set a = 1 where b = 2", "=", REFUSED),
    # Comments, also quoted names inside them; a comment opener inside a literal is text.
    ("select * from t -- secret", "secret", REFUSED),
    ("select * from t -- 'secret'", "secret", REFUSED),
    ("select * from t /* 'secret' */ where a = 1", "secret", REFUSED),
    ("select * from t { 'secret' } where a = 1", "secret", REFUSED),
    ("select * from t /* 'secret'", "secret", REFUSED),
    ("select '-- /* {' from t -- x\nwhere a = 'data.unl'", "data.unl", SENT),
    ("select * from t -- x\nwhere a = 'data.unl'", "data.unl", SENT),
    # A doubled quote stands for one.
    ("load from 'it''s.unl' insert into t", "it's.unl", SENT),
    ('load from "say ""hi"".unl" insert into t', 'say "hi".unl', SENT),
    ("load from 'it''s.unl' insert into t", "it''s.unl", REFUSED),
    ("load from 'it''s.unl' insert into t", "s.unl", REFUSED),
    # Parts of a literal: a prefix, a suffix, a name after a prefix.
    ("load from 'id_rsa.pub' insert into t", "id_rsa", REFUSED),
    ("insert into t values ('bob@corp.env')", ".env", REFUSED),
    ("load from 'DISK:data.unl' insert into t", "data.unl", REFUSED),
    ("load from 'data.unl.old' insert into t; load from 'data.unl'", "data.unl", SENT),
    # A literal left open, an empty name.
    ("load from 'data.unl", "data.unl", REFUSED),
    ("load from '' insert into t", "", REFUSED),
]


@pytest.mark.parametrize("text, name, sent", NAMES)
def test_only_a_name_the_statement_quotes_is_sent(
    serve: Serve, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, text: str, name: str, sent: bool
) -> None:
    monkeypatch.chdir(tmp_path)
    if name:
        (tmp_path / name).write_bytes(b"secret")
    s = serve({text: Statement(stmt_type=4, rowcount=1, client_file=ClientFile(name.encode()))})
    if sent:
        s.conn.cursor().execute(text)
        assert s.catalogue.files_received == [b"secret"]
        return
    error = refused(s, text, "ERR_CLIENT_FILE_REFUSED")
    assert "'" + name.replace("'", "\\'") + "'" in str(error)
    assert not [r for r in s.requests() if r[0][0] == "SQ_FILE_READ"]


# A name the server asks for is its text: shown quoted, escaped and cut in the message.
@pytest.mark.parametrize(
    "name, shown",
    [
        (b"data\xff.unl", "client file 'data\\xff.unl', which"),  # not text in the encoding
        (b"\x1b]0;pwned\x07\x00\r\nFAKE", "client file '\\x1b]0;pwned\\x07\\x00\\r\\nFAKE', which"),
        (b"y" * 65000, "client file '" + "y" * 200 + "'... (65000 characters), which"),
    ],
    ids=["undecodable", "escapes", "long"],
)
def test_a_refused_name_is_shown_as_server_text(serve: Serve, name: bytes, shown: str) -> None:
    text = "load from 'data.unl' insert into t"
    s = serve({text: Statement(stmt_type=4, client_file=ClientFile(name))})
    error = refused(s, text, "ERR_CLIENT_FILE_REFUSED")
    assert shown in str(error) and len(str(error)) < 400


# ---- only regular files ----

# Runs one statement in a process of its own, whose address space may grow by the given
# number of MiB at most: a driver that read a device, a FIFO or a large file whole would
# fail there (or hang), never take the machine's memory.
CHILD = textwrap.dedent("""
    import resource, sys
    import nivradb
    dsn, user, password, text, headroom_mib = sys.argv[1:]
    conn = nivradb.connect(dsn, user, password)
    with open("/proc/self/status") as status:
        vm_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = vm_kib * 1024 + (int(headroom_mib) << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        conn.cursor().execute(text)
    except nivradb.Error as error:
        print(error.code)
        print(error)
    else:
        print("done")
""")


def run_bounded(s: Served, text: str, cwd: Path, headroom_mib: int = 256) -> list[str]:
    """What `text` run in a memory-bounded child process printed: its error code and
    message, or "done"."""
    args = [s.server.dsn(READ_TIMEOUT=30), USER, PASSWORD, text, str(headroom_mib)]
    out = subprocess.run(
        [sys.executable, "-c", CHILD, *args], cwd=cwd, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def bound_socket(path: Path) -> socket.socket:
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(path.name)  # relative, as a full path may be too long for a socket address
    return sock


# name -> (what makes it in the working directory, how the refusal names its kind)
NOT_REGULAR: dict[str, tuple[Callable[[Path], object], str]] = {
    "dir": (lambda p: p.mkdir(), "a directory"),
    "fifo": (lambda p: os.mkfifo(p), "a FIFO"),
    "sock": (bound_socket, "a socket"),
    "/dev/zero": (lambda p: None, "a character device"),
}


@pytest.mark.parametrize("name", NOT_REGULAR)
def test_only_a_regular_file_is_read(
    serve: Serve, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    make, kind = NOT_REGULAR[name]
    monkeypatch.chdir(tmp_path)
    made = make(tmp_path / name)
    text, stmt = load(name)
    s = serve({text: stmt})
    try:
        code, message = run_bounded(s, text, tmp_path)
    finally:
        if isinstance(made, socket.socket):
            made.close()
    assert code == "ERR_CLIENT_FILE_NOT_REGULAR"
    assert f"'{name}', which is {kind}" in message
    assert s.catalogue.files_received == []
    assert not [r for r in s.server.requests if r[0][0] == "SQ_FILE_READ"]


# ---- read as announced ----


@pytest.mark.parametrize(
    "content, buffer_size, pieces",
    [
        (b"0123456789", 4, [4, 4, 2]),
        (b"01234567", 4, [4, 4]),
        (b"", 4, []),
        (bytes(70_000), 0xFFFF, [0xFFFF, 70_000 - 0xFFFF]),  # the largest piece a server asks
    ],
)
def test_a_file_is_sent_in_the_pieces_the_server_asks_for(
    serve: Serve, tmp_path: Path, content: bytes, buffer_size: int, pieces: list[int]
) -> None:
    path = tmp_path / "data.unl"
    path.write_bytes(content)
    text, stmt = load(path, buffer_size)
    s = serve({text: stmt})
    cur = s.conn.cursor()
    cur.execute(text)
    assert cur.rowcount == 7
    assert s.catalogue.files_received == [content]
    [read] = [r for r in s.requests() if r[0][0] == "SQ_FILE_READ"]
    assert read[0][1]["total_size"] == len(content)
    assert [len(f["data"]) for _, f in read[1:-1]] == pieces
    assert [r[0][0] for r in s.requests()][-3:] == ["SQ_EOT", "SQ_FILE_READ", "SQ_EOT"]


# (file size, piece size the server asks for, the refusal): a size the transfer cannot
# announce in its 32 bits, and pieces of 0 bytes, which would never carry the file.
NOT_SENDABLE = [
    (1 << 32, 4, "ERR_CLIENT_FILE_TOO_LARGE"),
    (10, 0, "ERR_INVALID_REPLY"),
]


@pytest.mark.parametrize("size, buffer_size, code", NOT_SENDABLE)
def test_a_file_that_cannot_be_sent_as_asked_is_refused_before_any_byte(
    serve: Serve, tmp_path: Path, size: int, buffer_size: int, code: str
) -> None:
    path = tmp_path / "data.unl"
    with path.open("wb") as f:
        f.truncate(size)  # sparse: no disk is used
    text, stmt = load(path, buffer_size)
    s = serve({text: stmt})
    refused(s, text, code)
    assert not [r for r in s.requests() if r[0][0] == "SQ_FILE_READ"]


def test_a_large_file_is_read_piece_by_piece(serve: Serve, tmp_path: Path) -> None:
    size = 64 << 20
    path = tmp_path / "large.unl"
    with path.open("wb") as f:
        f.truncate(size)  # sparse: no disk is used
    text, stmt = load(path, buffer_size=32000)
    s = serve({text: stmt})
    # Half the file's size is all the child may add: read whole, it would not fit.
    assert run_bounded(s, text, tmp_path, headroom_mib=32) == ["done"]
    [received] = s.catalogue.files_received
    assert len(received) == size and received.count(0) == size


class OnFirstFileRead(logging.Handler):
    """A trace handler that runs `change` once the size of a client file was traced, that
    is after the file was measured and before its first piece is read."""

    def __init__(self, change: Callable[[], object]) -> None:
        super().__init__(logging.DEBUG)
        self.change: Callable[[], object] | None = change

    def emit(self, record: logging.LogRecord) -> None:
        if self.change and "SQ_FILE_READ" in record.getMessage():
            self.change, change = None, self.change
            change()


def append(path: Path) -> None:
    with path.open("ab") as f:
        f.write(b"!")


# (content, the change while the transfer runs, what the error says was found)
CHANGES = [
    (b"0123456789", lambda p: p.write_bytes(b"01234"), "it ended after 5 bytes"),
    (b"0123456789", lambda p: p.write_bytes(b""), "it ended after 0 bytes"),
    (b"0123456789", append, "it has more"),
    (b"", append, "it has more"),
]


@pytest.mark.parametrize("content, change, found", CHANGES)
def test_a_file_that_changes_size_during_the_transfer_ends_the_session(
    serve: Serve,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    content: bytes,
    change: Callable[[Path], object],
    found: str,
) -> None:
    path = tmp_path / "data.unl"
    path.write_bytes(content)
    text, stmt = load(path)
    s = serve({text: stmt})
    handler = OnFirstFileRead(lambda: change(path))
    monkeypatch.setattr(driver.sqli_trace, "disabled", False)
    driver.sqli_trace.logger.addHandler(handler)
    try:
        error = refused(s, text, "ERR_CLIENT_FILE_CHANGED")
    finally:
        driver.sqli_trace.logger.removeHandler(handler)
    assert f"{len(content)} bytes were announced, but {found}" in str(error)


def test_a_file_that_cannot_be_opened_ends_the_session(serve: Serve, tmp_path: Path) -> None:
    missing = tmp_path / "missing.unl"
    text, stmt = load(missing)
    error = refused(serve({text: stmt}), text, "ERR_CLIENT_FILE_UNREADABLE")
    assert f"'{missing}'" in str(error)
    assert isinstance(error.__cause__, FileNotFoundError)


def test_a_name_holding_nul_never_reaches_the_server(serve: Serve) -> None:
    # The statement would have to quote it, and a NUL in a statement is refused before
    # anything is sent: the server would end the statement there.
    text, stmt = load("data\x00.unl")
    s = serve({text: stmt})
    mark = s.mark()
    with pytest.raises(nivradb.ProgrammingError) as info:
        s.conn.cursor().execute(text)
    assert info.value.code == "ERR_STATEMENT_HOLDS_NUL"
    assert s.mark() == mark and s.catalogue.files_received == []


def test_a_server_that_keeps_asking_is_cut_off(serve: Serve, tmp_path: Path) -> None:
    path = tmp_path / "data.unl"
    path.write_bytes(b"x")
    text, stmt = load(path)
    s = serve({text: stmt})
    again = [
        (
            "SQ_FILE",
            {"optype": 0, "file_name": str(path).encode(), "mode": 0, "flags": 0, "offset": 0},
        ),
        ("SQ_EOT", {}),
    ]
    s.server.script(lambda requests: [n for n, _ in requests] == ["SQ_EOT"], again, times=None)
    with pytest.raises(nivradb.OperationalError, match="more than 8 deep"):
        s.conn.cursor().execute(text)
    assert s.server.wait_idle()  # the unanswered request ended the session
    assert s.names().count(["SQ_EOT"]) == 8  # answers up to the depth limit, then no more
