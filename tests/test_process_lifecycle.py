"""A connection across the life of its process: the program exits with its own status
and prints nothing, whatever its threads are doing inside the driver, and a forked child
neither uses nor ends the parent's session."""

from __future__ import annotations

import json
import subprocess
import sys
from collections.abc import Iterable

import pytest
from session_support import QUERY, UPDATE, query_server
from sqliserver.database import DatabaseConfig, session_factory
from sqliserver.database.fixtures import TEST_PASSWORD, TEST_USER
from sqliserver.faults import Stall
from sqliserver.fixtures import ServerStarter
from sqliserver.server import SqliServer

USER, PASSWORD = "alice", "s3cret-pw"
ROW_COUNT = 1000
# Each exit case runs this many times at once: the abort it guards against came in most
# runs, not all.
RUNS = 3


def run_side_by_side(
    programs: Iterable[list[str]], timeout: float = 120
) -> list[tuple[int, str, str]]:
    """Runs each `[source, *argv]` with `python -c` at the same time; the status, stdout
    and stderr of each, in order. A child still running after `timeout` seconds fails the
    test."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", *program],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for program in programs
    ]
    try:
        results = []
        for child in children:
            out, err = child.communicate(timeout=timeout)
            results.append((child.returncode, out, err))
        return results
    finally:
        for child in children:
            child.kill()
            child.wait()


def busy_threads_at_exit() -> None:
    """Skips a test whose program ends while daemon threads run Python code, on CPython
    3.10: that interpreter itself crashes now and then at such an end (SIGSEGV in its own
    hand-off of the interpreter lock, on an interpreter already freed). A program without
    the driver shows it: four daemon threads raising and catching an error in a class's
    __init__ in a loop, `import ssl`, `sys.exit(7)`, ends with SIGSEGV in about 3 runs of
    100 there, and in none on 3.11 to 3.13. Such a crash cannot be told from one of the
    driver's, so these rows run on the interpreters that end such threads soundly."""
    if sys.version_info[:2] == (3, 10):
        pytest.skip("CPython 3.10 may crash on its own as daemon threads run at its exit")


@pytest.fixture
def server(start_server: ServerStarter, request: pytest.FixtureRequest) -> SqliServer:
    """The test server; a TLS one where the test passes True as its parameter."""
    return query_server(start_server, request, rows=ROW_COUNT, rows_per_reply=100)


# The main thread returns while daemon threads are inside the driver: one waiting for an
# answer that never comes, one pinging in a loop, or eight streaming rows.
EXIT_CHILD = f"""
import sys, threading, time
import nivradb

dsn, how = sys.argv[1], sys.argv[2]
QUERY = {QUERY!r}

def connected():
    return nivradb.connect(dsn, {USER!r}, {PASSWORD!r})

def stalled(conn):
    conn.ping()

def pinging(conn):
    while True:
        conn.ping()

def streaming(conn):
    cursor = conn.cursor()
    while True:
        cursor.execute(QUERY)
        for row in cursor:
            pass

work, count = {{"stalled": (stalled, 1), "pinging": (pinging, 1),
                "streaming": (streaming, 8)}}[how]
for _ in range(count):
    threading.Thread(target=work, args=(connected(),), daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
"""


# A TLS socket's send and receive let go of the interpreter lock inside the TLS module.
@pytest.mark.parametrize("server", [False, True], ids=["tcp", "tls"], indirect=True)
@pytest.mark.parametrize("how", ["stalled", "pinging", "streaming"])
def test_the_program_exits_cleanly_while_threads_use_the_driver(
    server: SqliServer, how: str
) -> None:
    if how == "stalled":
        server.script("SQ_TXSTATE", fault=Stall(), times=None)
    else:
        busy_threads_at_exit()
    results = run_side_by_side([EXIT_CHILD, server.dsn(), how] for _ in range(RUNS))
    assert results == [(0, "exiting\n", "")] * RUNS


# The main thread returns while six daemon threads go round and round a driver call that
# connects, sends and closes: a new session each time, a batch, a large object written, or
# a cursor dropped with its statement open. The exit comes wherever they are, in the
# socket or TLS module, in a wait of the driver's own, or between the two.
BUSY_EXIT_CHILD = f"""
import sys, threading, time
import nivradb

dsn, how = sys.argv[1], sys.argv[2]

def connected():
    return nivradb.connect(dsn, {TEST_USER!r}, {TEST_PASSWORD!r})

def connecting(table):
    while True:
        connected().close()

def batching(table):
    cursor = connected().cursor()
    cursor.execute(f"create table {{table}} (n integer)")
    while True:
        cursor.executemany(f"insert into {{table}} values (?)", [[n] for n in range(50)])

def writing_lobs(table):
    conn = connected()
    while True:
        lob = conn.createlob(nivradb.DB_TYPE_BLOB)
        lob.write(bytes(range(256)) * 400)
        lob.close()

def dropping_cursors(table):
    conn = connected()
    conn.cursor().execute(f"create table {{table}} (n integer)")
    while True:
        cursor = conn.cursor()
        cursor.execute(f"select n from {{table}}")
        del cursor

work = {{"connecting": connecting, "batching": batching, "writing_lobs": writing_lobs,
        "dropping_cursors": dropping_cursors}}[how]
for i in range(6):
    threading.Thread(target=work, args=(f"t{{i}}",), daemon=True).start()
time.sleep(0.3)
sys.exit(7)
"""


@pytest.fixture
def database(start_server: ServerStarter, request: pytest.FixtureRequest) -> SqliServer:
    """The database mode of the test server; a TLS one where the test passes True."""
    config = DatabaseConfig(user=TEST_USER, password=TEST_PASSWORD)
    tls = "good" if getattr(request, "param", False) else None
    return start_server(session_factory(config), tls=tls)


@pytest.mark.parametrize("database", [False, True], ids=["tcp", "tls"], indirect=True)
@pytest.mark.parametrize("how", ["connecting", "batching", "writing_lobs", "dropping_cursors"])
def test_the_program_exits_as_it_says_while_threads_connect_write_and_drop(
    database: SqliServer, how: str
) -> None:
    busy_threads_at_exit()
    # Each run works in a database of its own: in-memory databases of one name are shared
    # within the process, so the name holds the server's port too (the TLS row after the
    # plain one would otherwise find the plain one's tables).
    results = run_side_by_side(
        [BUSY_EXIT_CHILD, database.dsn(DATABASE=f"exit_{how}_{database.port}_{i}"), how]
        for i in range(RUNS)
    )
    assert results == [(7, "", "")] * RUNS


# A daemon thread waits inside the socket or TLS module for a login answer that never
# comes when the main thread returns. The interpreter finalises, and an object dropped
# with the modules keeps it there (sleeping, the interpreter lock let go) until the read
# has run out of time and come back to a finalising interpreter.
FOREIGN_EXIT_CHILD = f"""
import sys, threading, time
import nivradb

class EndsSlowly:
    def __del__(self, sleep=time.sleep):  # the module's globals may be gone by then
        sleep(3)

# Not a global of the main module: the daemon thread's frame keeps that alive.
sys.modules["ends_slowly"] = EndsSlowly()

def logging_in():
    nivradb.connect(sys.argv[1], {USER!r}, {PASSWORD!r})

threading.Thread(target=logging_in, daemon=True).start()
time.sleep(0.3)
sys.exit(5)
"""


@pytest.mark.parametrize("server", [False, True], ids=["tcp", "tls"], indirect=True)
def test_a_read_of_the_socket_module_that_ends_during_the_exit_stops_quietly(
    server: SqliServer,
) -> None:
    server.script("login", fault=Stall(), times=None)
    results = run_side_by_side(
        [FOREIGN_EXIT_CHILD, server.dsn(CONNECT_TIMEOUT=1)] for _ in range(RUNS)
    )
    assert results == [(5, "", "")] * RUNS


# A daemon thread pings in a loop; its next take of the interpreter lock after a wait of
# the driver is held between its look at finalisation (not yet) and the take itself, until
# the interpreter finalises. The interpreter ends the thread in that take: the driver stops
# the unwind there and parks the thread, which a finaliser sees before the program ends.
RETAKE_RACE_CHILD = f"""
import sys, threading, time
import nivradb
from nivradb import _testing as t

class WaitsForThePark:
    def __del__(self, t=t, print=print, sleep=time.sleep):
        for _ in range(3000):
            if t.parked_by_exit(pinging.ident):
                print("parked", flush=True)
                return
            sleep(0.01)
        print("not parked", flush=True)

sys.modules["waits_for_the_park"] = WaitsForThePark()  # dropped with the modules

def ping_for_ever(conn):
    while True:
        conn.ping()

pinging = threading.Thread(
    target=ping_for_ever,
    args=(nivradb.connect(sys.argv[1], {USER!r}, {PASSWORD!r}),),
    daemon=True,
)
pinging.start()
t.hold_retakes_until_finalising()
while t.retakes_held() == 0:
    time.sleep(0.001)
sys.exit(5)
"""


@pytest.mark.parametrize("server", [False, True], ids=["tcp", "tls"], indirect=True)
def test_a_thread_ended_as_it_takes_the_interpreter_lock_back_is_parked(
    server: SqliServer,
) -> None:
    results = run_side_by_side([[RETAKE_RACE_CHILD, server.dsn()]], timeout=60)
    assert results == [(5, "parked\n", "")]


# One daemon thread holds the connection's turn, a second waits for it; the program
# exits, and an atexit function that runs after the driver's own lets the first go. The
# waiting thread runs on as it would without the driver: it takes the turn and pings,
# and the function joins it, then closes the connection and says goodbye to the server.
TURN_AT_EXIT_CHILD = f"""
import atexit, sys, threading

released = threading.Event()

def close_at_exit():
    released.set()
    holding.join()
    pinging.join()
    print("pinged" if pinged else "not pinged", flush=True)
    conn.close()
    print("closed", flush=True)

atexit.register(close_at_exit)  # before the driver's import: it runs after the driver's

import nivradb
from nivradb import _testing as t

conn = nivradb.connect(sys.argv[1], {USER!r}, {PASSWORD!r})
lock = t.connection_state(conn._impl)["request_lock"]
holding = threading.Thread(
    target=t.while_holding_request_lock, args=(conn._impl, released.wait), daemon=True
)
holding.start()
while lock.acquire(blocking=False):
    lock.release()
waiting = threading.Event()
t.set_connection_state(conn._impl, before_lock_turn=waiting.set)
pinged = []
pinging = threading.Thread(target=lambda: pinged.append(conn.ping()), daemon=True)
pinging.start()
waiting.wait()
"""


def test_a_thread_waiting_for_its_turn_runs_on_through_the_atexit_functions(
    server: SqliServer,
) -> None:
    results = run_side_by_side([[TURN_AT_EXIT_CHILD, server.dsn()]])
    assert results == [(0, "pinged\nclosed\n", "")]
    assert [name for name, _ in server.requests[-1]] == ["SQ_EXIT"]


# A daemon thread waits for a reply that never comes, holding the connection's turn, when
# the program exits. An atexit function registered before the driver's import closes the
# connection: the thread runs on as it would without the driver, so the close cuts its
# wait and its ping fails as a close from another thread makes it fail at any time. A
# finaliser that runs as the interpreter clears the modules closes it instead: the close
# cuts the wait, and the thread, parked as it comes back to a finalising interpreter,
# never lets the turn go; the close goes on without it at once, not after READ_TIMEOUT.
# Another operation there is refused at once instead of waiting for ever, although the
# holder still waits for its reply: from then on no other thread lets a turn go.
PARKED_HOLDER_CHILD = f"""
import atexit, sys, threading

when, what = sys.argv[2], sys.argv[3]
held = {{}}  # what the close needs, held by the function itself: the modules may be gone

def close(held=held, print=print):
    conn, nivradb = held["conn"], held["nivradb"]
    if what == "ping":
        try:
            conn.ping()
        except nivradb.InterfaceError as e:
            print(e.code, flush=True)
    conn.close()
    if when == "atexit":
        held["pinging"].join()
    print("closed", flush=True)

class ClosesAtTheEnd:
    def __del__(self, close=close):
        close()

if when == "atexit":
    atexit.register(close)  # before the driver's import: it runs after the driver's
else:
    sys.modules["closes_at_the_end"] = ClosesAtTheEnd()  # dropped with the modules

import nivradb
from nivradb import _testing as t

def ping():
    try:
        conn.ping()
    except nivradb.OperationalError:
        print("ping cut", flush=True)

conn = nivradb.connect(sys.argv[1], {USER!r}, {PASSWORD!r})
lock = t.connection_state(conn._impl)["request_lock"]
pinging = threading.Thread(target=ping, daemon=True)
held.update(conn=conn, nivradb=nivradb, pinging=pinging)
pinging.start()
while lock.acquire(blocking=False):
    lock.release()
"""


@pytest.mark.parametrize(
    ("server", "when", "what", "said"),
    [
        (False, "atexit", "close", "ping cut\nclosed\n"),
        (False, "finaliser", "close", "closed\n"),
        (True, "finaliser", "close", "closed\n"),
        (False, "finaliser", "ping", "ERR_CONNECTION_HELD_AT_EXIT\nclosed\n"),
    ],
    ids=["tcp-atexit", "tcp", "tls", "tcp-ping"],
    indirect=["server"],
)
def test_a_close_at_exit_does_not_wait_for_a_holder_parked_by_the_exit(
    server: SqliServer, when: str, what: str, said: str
) -> None:
    server.script("SQ_TXSTATE", fault=Stall(), times=None)
    # The close would wait READ_TIMEOUT for the holder: longer than the child may run.
    results = run_side_by_side(
        [[PARKED_HOLDER_CHILD, server.dsn(READ_TIMEOUT=600), when, what]], timeout=60
    )
    assert results == [(0, said, "")]


# A thread of the parent writes the protocol trace without a pause while the main thread
# forks children that end as programs do: the trace file is the parent's, and a child
# neither keeps its handler nor waits at its end for the file's buffer, which the parent's
# thread may have held at the fork.
TRACED_FORK_CHILD = f"""
import logging, os, sys, tempfile, threading, time, warnings
import nivradb

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

trace = os.path.join(tempfile.mkdtemp(), "trace.log")
conn = nivradb.connect(sys.argv[1] + f"TRACE_FILE={{trace}};", {USER!r}, {PASSWORD!r})

stop = threading.Event()

def pinging():
    while not stop.is_set():
        conn.ping()

pinger = threading.Thread(target=pinging, daemon=True)
pinger.start()
ended = 0
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        handlers = logging.getLogger("nivradb.driver").handlers
        sys.exit(1 if any(isinstance(h, logging.FileHandler) for h in handlers) else 0)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            ended += os.waitstatus_to_exitcode(status) == 0
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
stop.set()
pinger.join()  # the parent ends without a busy daemon thread (see busy_threads_at_exit)
print(ended, os.path.getsize(trace) > 0, flush=True)
"""


def test_a_forked_child_leaves_the_parents_trace_file_alone(server: SqliServer) -> None:
    results = run_side_by_side([[TRACED_FORK_CHILD, server.dsn()]], timeout=300)
    assert results == [(0, "20 True\n", "")]


# The parent has a cursor part-way through its rows when it forks; the child does one
# thing and ends, then the parent goes on with its session.
FORK_CHILD = f"""
import json, os, sys
import nivradb

dsn, case = sys.argv[1], sys.argv[2]
conn = nivradb.connect(dsn, {USER!r}, {PASSWORD!r})
cursor = conn.cursor()
cursor.execute({QUERY!r})
first = cursor.fetchone()
pid = os.fork()
if pid == 0:
    if case == "os._exit":
        os._exit(0)
    if case == "connection":
        use = conn.ping
    elif case == "cursor":
        use = cursor.fetchall
    else:
        sys.exit(0)  # an ordinary end: the destructors run in the child
    try:
        use()
    except nivradb.InterfaceError as e:
        sys.exit(3 if e.code == "ERR_OPENED_IN_OTHER_PROCESS" else 2)
    sys.exit(1)
_, status = os.waitpid(pid, 0)
rows = [first] + cursor.fetchall()
conn.ping()
conn.close()
print(json.dumps({{"child": os.waitstatus_to_exitcode(status), "rows": len(rows),
                  "in_order": rows == [(i,) for i in range({ROW_COUNT})]}}))
"""

FORK_CASES = {
    # the child's case: its exit status (3: InterfaceError ERR_OPENED_IN_OTHER_PROCESS)
    "exit": 0,
    "os._exit": 0,
    "connection": 3,
    "cursor": 3,
}


@pytest.mark.parametrize("case", FORK_CASES)
def test_a_forked_child_leaves_the_parents_session_alone(server: SqliServer, case: str) -> None:
    done = subprocess.run(
        [sys.executable, "-c", FORK_CHILD, server.dsn(), case],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == {
        "child": FORK_CASES[case],
        "rows": ROW_COUNT,
        "in_order": True,
    }
    # The only goodbye the server heard is the parent's.
    said = [request[0][0] for request in server.requests]
    assert said.count("SQ_EXIT") == 1 and said[-1] == "SQ_EXIT"


# A thread of the parent waits inside a request of the connection (a ping the server never
# answers) when it forks: in the child that turn is held by a thread it does not have. The
# child runs the cursor's prepared UPDATE again, which sends nothing before its
# transaction's BEGIN.
BUSY_FORK_CHILD = f"""
import os, sys, threading, time, warnings
import nivradb

# Forking with a thread running is the case under test: CPython 3.12 and newer warn of it.
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

conn = nivradb.connect(sys.argv[1], {USER!r}, {PASSWORD!r})
cursor = conn.cursor()
cursor.execute({UPDATE!r}, [1])
conn.commit()
threading.Thread(target=conn.ping, daemon=True).start()
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    try:
        cursor.execute({UPDATE!r}, [2])
    except nivradb.InterfaceError as e:
        os._exit(3 if e.code == "ERR_OPENED_IN_OTHER_PROCESS" else 2)
    os._exit(1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), flush=True)
os._exit(0)  # the parent's thread still waits
"""


def test_a_forked_child_is_refused_while_a_parent_thread_is_in_a_request(
    server: SqliServer,
) -> None:
    server.script("SQ_TXSTATE", fault=Stall(), times=None)
    done = subprocess.run(
        [sys.executable, "-c", BUSY_FORK_CHILD, server.dsn()],
        capture_output=True, text=True, timeout=30,
    )  # fmt: skip
    assert (done.returncode, done.stdout, done.stderr) == (0, "3\n", "")


# A thread of the parent holds a cursor while the main thread forks; the child ends as
# programs do. Nothing of the parent's that the child holds for good is its to report.
HELD_FORK_CHILD = f"""
import os, sys, threading, warnings
import nivradb

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

conn = nivradb.connect(sys.argv[1], {USER!r}, {PASSWORD!r})
done = threading.Event()
threading.Thread(target=lambda cursor: done.wait(), args=(conn.cursor(),)).start()
pid = os.fork()
if pid == 0:
    sys.exit(0)
_, status = os.waitpid(pid, 0)
done.set()
print(os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_forked_child_says_nothing_of_what_a_parent_thread_holds(server: SqliServer) -> None:
    done = subprocess.run(
        [sys.executable, "-c", HELD_FORK_CHILD, server.dsn()],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert (done.returncode, done.stdout, done.stderr) == (0, "0\n", "")


# Four daemon threads go round and round a driver call that runs Python code of the
# package, of the standard library or of the application, most of them without a wait on
# the network: an error the driver raises, a trace switched on and off, a failing trace
# reported to sys.unraisablehook, a converter and a row factory on every row. The main
# thread leaves while they run; any Python code lets go of the interpreter lock now and
# then, so the exit catches them inside such a call.
CALLING_EXIT_CHILD = f"""
import codecs, sys, tempfile, threading, time
import nivradb

dsn, how = sys.argv[1], sys.argv[2]
trace_dir = tempfile.mkdtemp()

def connected():
    return nivradb.connect(dsn, {TEST_USER!r}, {TEST_PASSWORD!r})

def refused_connect(i):
    nivradb.connect("nivraxe:HOST=127.0.0.1;SERVICE=1;", "u", "p")

def refused_string(i):
    nivradb.connect("nivraxe:HOST=h;SERVICE=99999;", "u", "p")

def on_a_cursor(work):
    def run(i):
        cursor = connected().cursor()
        cursor.execute(f"create table t{{i}} (n integer)")
        while True:
            try:
                work(cursor, f"t{{i}}")
            except nivradb.Error:
                pass
    return run

def traced(i):
    conn = nivradb.connect(dsn + f"TRACE_FILE={{trace_dir}}/{{i}}.log;",
                           {TEST_USER!r}, {TEST_PASSWORD!r})
    conn.ping()
    conn.close()
    nivradb.driver.sqli_trace.disabled = True

def failing_send(sqlis):
    raise ValueError("the trace fails")

def unraisable(i):
    # Each request's trace fails, and the failure goes to sys.unraisablehook: here Python
    # code that lets go of the interpreter lock.
    sys.unraisablehook = lambda unraisable: time.sleep(0.001)
    nivradb.driver.sqli_trace.send = failing_send
    nivradb.driver.sqli_trace.disabled = False
    conn = connected()
    while True:
        conn.ping()

def converted(cursor, table):
    def handler(cursor, metadata):
        return cursor.var(metadata.type_code, outconverter=lambda n: n + 1)
    cursor.outputtypehandler = handler
    cursor.execute("select range from range(200)")
    cursor.rowfactory = lambda n: [n]
    cursor.fetchall()

def slow_utf8(name):
    # A codec of Python code that lets go of the interpreter lock on every call.
    def encode(text, errors="strict"):
        time.sleep(0.001)
        return codecs.utf_8_encode(text, errors)
    def decode(data, errors="strict"):
        time.sleep(0.001)
        return codecs.utf_8_decode(data, errors, True)
    return codecs.CodecInfo(encode, decode, name=name) if name == "slow_utf8" else None

codecs.register(slow_utf8)

def python_codec(i):
    nivradb.connect(dsn, {TEST_USER!r}, {TEST_PASSWORD!r}, client_locale="slow_utf8").close()

work = {{
    "refused_connect": refused_connect,
    "refused_string": refused_string,
    "refused_execute": on_a_cursor(
        lambda cursor, table: cursor.execute(f"insert into {{table}} values (?)", [1, 2])),
    "server_refuses": on_a_cursor(lambda cursor, table: cursor.execute("select * from nowhere")),
    "var": on_a_cursor(lambda cursor, table: cursor.var(str, 10)),
    "setinputsizes": on_a_cursor(lambda cursor, table: cursor.setinputsizes(str, 10)),
    "empty_statement": on_a_cursor(lambda cursor, table: cursor.execute("")),
    "nan": on_a_cursor(
        lambda cursor, table: cursor.execute(f"insert into {{table}} values (?)",
                                             [float("nan")])),
    "trace": traced,
    "unraisable": unraisable,
    "converted_rows": on_a_cursor(converted),
    "python_codec": python_codec,
}}[how]

def looping(i):
    while True:
        try:
            work(i)
        except nivradb.Error:
            pass

for i in range(4):
    threading.Thread(target=looping, args=(i,), daemon=True).start()
time.sleep(0.2)
sys.exit(7)
"""

# The calls of the table above: (name, whether it runs over TLS as well).
CALLING_CASES = [
    ("refused_connect", False),
    ("refused_string", False),
    ("refused_execute", True),
    ("server_refuses", True),
    ("var", False),
    ("setinputsizes", False),
    ("empty_statement", False),
    ("nan", False),
    ("trace", True),
    ("unraisable", False),
    ("converted_rows", True),
    ("python_codec", False),
]


@pytest.mark.parametrize(
    ("database", "how"),
    [(False, how) for how, _ in CALLING_CASES] + [(True, how) for how, tls in CALLING_CASES if tls],
    ids=[f"tcp-{how}" for how, _ in CALLING_CASES]
    + [f"tls-{how}" for how, tls in CALLING_CASES if tls],
    indirect=["database"],
)
def test_the_program_exits_as_it_says_while_threads_run_python_code_in_the_driver(
    database: SqliServer, how: str
) -> None:
    busy_threads_at_exit()
    results = run_side_by_side(
        [CALLING_EXIT_CHILD, database.dsn(DATABASE=f"calls_{how}_{i}"), how] for i in range(2)
    )
    assert results == [(7, "", "")] * 2


# The program runs Python code of its own while it ends, and its daemon threads are inside
# the driver meanwhile, on one path of the driver: typing a value it cannot bind, a
# Decimal or a file object, or fetching rows. The ways the end runs Python code:
# - finaliser: a module-level object whose __del__ runs a Python loop as the interpreter
#   clears the modules, four threads looping on the path;
# - atexit: an atexit function registered before the driver's import (it runs after the
#   driver's own) stops three workers on the path and joins them, and waits for a queue
#   of inserts to be written: every row is, and it says how many;
# - logging: a logging handler whose emit goes through the driver, fed by a thread that
#   logs in a loop; logging's own atexit function flushes the handler, which takes its
#   lock.
# Each sets the shortest switch interval before it exits, so that threads are switched
# out everywhere, Python code of the driver's calls included.
ENDING_CHILD = f"""
import atexit, queue, sys, threading

dsn, kind, path = sys.argv[1], sys.argv[2], sys.argv[3]
INSERTS = 200
stop = threading.Event()
workers = []
inserts = queue.Queue()

def wind_down():
    stop.set()
    for worker in workers:
        worker.join()
    inserts.join()
    with connected() as conn:
        [(count,)] = conn.cursor().execute("select count(*) from written").fetchall()
    print(count, flush=True)

if kind == "atexit":
    atexit.register(wind_down)

import decimal, io, logging
import nivradb

def connected():
    return nivradb.connect(dsn, {TEST_USER!r}, {TEST_PASSWORD!r})

class Unbindable:
    pass

VALUES = {{
    "unbindable": Unbindable,
    "decimal": lambda: decimal.Decimal("12.50"),
    "file": lambda: io.BytesIO(b"a file's bytes"),
    "fetch": lambda: "a row",
}}

def one_call(cursor, value=None):
    try:
        cursor.execute("select ?", [VALUES[path]() if value is None else value])
    except nivradb.NotSupportedError:
        if path != "unbindable":
            raise
        return
    cursor.fetchall()
    if path == "fetch":
        cursor.execute("select range from range(200)")
        cursor.fetchall()

def looping(cursor):
    while not stop.is_set():
        one_call(cursor)

def writing(conn):
    cursor = conn.cursor()
    while True:
        n = inserts.get()
        cursor.execute("insert into written values (?)", [n])
        conn.commit()
        inserts.task_done()

class EndsWithPython:
    def __del__(self, range=range):
        total = 0
        for n in range(20000):
            total += n

class ToDatabase(logging.Handler):
    def __init__(self):
        super().__init__()
        self.cursor = connected().cursor()

    def emit(self, record):
        one_call(self.cursor, record.getMessage() if path == "fetch" else None)

def logging_in_a_loop(logger):
    n = 0
    while True:
        n += 1
        logger.warning("tick %d", n)

def start(target, arg):
    thread = threading.Thread(target=target, args=(arg,), daemon=True)
    thread.start()
    return thread

if kind == "finaliser":
    ends_with_python = EndsWithPython()
    for _ in range(4):
        start(looping, connected().cursor())
elif kind == "atexit":
    conn = connected()
    conn.cursor().execute("create table written (n integer)")
    conn.commit()
    workers.extend(start(looping, connected().cursor()) for _ in range(3))
    start(writing, conn)
    for n in range(INSERTS):
        inserts.put(n)
else:
    logger = logging.getLogger("app")
    logger.propagate = False
    logger.addHandler(ToDatabase())
    start(logging_in_a_loop, logger)
sys.setswitchinterval(1e-6)
sys.exit(7)
"""

# The ways the end runs Python code, and the paths in the driver: (kind, path, whether it
# runs over TLS as well).
ENDING_CASES = [
    (kind, path, path == "fetch")
    for kind in ("finaliser", "atexit", "logging")
    for path in ("unbindable", "decimal", "file", "fetch")
]
ENDING_SAYS = {"finaliser": "", "atexit": "200\n", "logging": ""}


@pytest.mark.parametrize(
    ("database", "kind", "path"),
    [(False, kind, path) for kind, path, _ in ENDING_CASES]
    + [(True, kind, path) for kind, path, tls in ENDING_CASES if tls],
    ids=[f"tcp-{kind}-{path}" for kind, path, _ in ENDING_CASES]
    + [f"tls-{kind}-{path}" for kind, path, tls in ENDING_CASES if tls],
    indirect=["database"],
)
def test_the_program_ends_as_it_says_while_its_end_runs_python_code(
    database: SqliServer, kind: str, path: str
) -> None:
    busy_threads_at_exit()
    results = run_side_by_side(
        (
            [ENDING_CHILD, database.dsn(DATABASE=f"ending_{kind}_{path}_{database.port}_{i}"),
             kind, path]
            for i in range(RUNS)
        ),
        timeout=60,
    )  # fmt: skip
    assert results == [(7, ENDING_SAYS[kind], "")] * RUNS


# An object of the driver that the program keeps past the interpreter's end (a reference
# leaked by an extension, say) is not reported to the program's user; the project's leak
# checks switch the report on.
LEAKING_CHILD = """
import ctypes, sys
import nivradb
from nivradb import _testing

if sys.argv[1] == "report":
    _testing.set_leak_report(True)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(nivradb.driver.RecvBuffer()))
"""


def test_an_object_kept_past_the_end_is_reported_only_when_asked() -> None:
    quiet, asked = run_side_by_side([[LEAKING_CHILD, "quiet"], [LEAKING_CHILD, "report"]])
    assert quiet == (0, "", "")
    assert asked[0] == 0 and "leaked 1 instances" in asked[2]
