"""A call that waits in the engine gives the interpreter lock up for the wait, so the process's other
threads run on; a call of another thread that meets the waiting call's use of the object waits for its
turn instead of failing with "Already borrowed" or "Already mutably borrowed"."""
import faulthandler
import os
import pathlib
import select
import subprocess
import sys
import threading
import time

import pytest

import dazevizer
from conftest import in_thread

WATCHDOG_SECONDS = 300
# Longer than any wait the tests expect, on a loaded machine too: reached only when a call hangs.
HANG_GUARD_SECONDS = 120

# Counts a heartbeat's steps during one call: on a busy machine an ordinary call outlasts them.
pytestmark = pytest.mark.serial


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)  # a hang fails with every stack
    yield
    faulthandler.cancel_dump_traceback_later()


# A child whose standard output is a pipe its parent does not read until told. The child logs there
# and fills the pipe, so the compaction cycle's "Compaction I/O started" line, printed under the
# table's write lock, holds the cycle there. A worker thread repeats one call, which meets the held
# lock; a heartbeat thread steps on meanwhile and tells the parent (on standard error) once it has
# made STEPS steps during a single call. The parent then drains the pipe, and the cycle and the call
# go on.
CHILD_BESIDE_A_HELD_CYCLE = """
import fcntl, os, sys, threading, time
import dazevizer
from dazevizer import DazevizER

STEPS = 20
dazevizer.init_logger()
path, method = sys.argv[1:3]
db = DazevizER(path, dim=4, sync_mode="off")
db.insert([0.5] * 4, None)
calls = {"get": lambda: db.get(1), "insert": lambda: db.insert([0.25] * 4, None)}
call = calls[method]


def fill_standard_output():
    flags = fcntl.fcntl(1, fcntl.F_GETFL)
    fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        for chunk in (b"." * 4096, b"."):
            try:
                while True:
                    os.write(1, chunk)
            except BlockingIOError:
                pass
    finally:
        fcntl.fcntl(1, fcntl.F_SETFL, flags)


steps = 0
call_began_at = None  # the heartbeat's step count when the worker's current call began
done = threading.Event()


def worker():
    global call_began_at
    while not done.is_set():
        call_began_at = steps
        call()
        call_began_at = None


def heartbeat():
    global steps
    while not done.is_set():
        time.sleep(0.001)
        steps += 1
        began = call_began_at
        if began is not None and steps - began >= STEPS:
            sys.stderr.write("stepped beside the waiting call\\n")
            sys.stderr.flush()
            done.set()


fill_standard_output()
db.enable_auto_compaction(1)
threads = [threading.Thread(target=worker), threading.Thread(target=heartbeat)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
db.disable_auto_compaction()
db.close()
"""


@pytest.mark.parametrize("method", ["get", "insert"])
def test_a_call_waiting_behind_a_compaction_cycle_lets_other_threads_run(tmp_path, method):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent))
    child = subprocess.Popen([sys.executable, "-c", CHILD_BESIDE_A_HELD_CYCLE, str(tmp_path / "db.dvz"), method],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    stepped_beside = "stepped beside the waiting call\n"
    told = ""
    try:
        ready, _, _ = select.select([child.stderr], [], [], HANG_GUARD_SECONDS)
        told = child.stderr.readline().decode() if ready else ""
    finally:
        if told != stepped_beside:
            child.kill()  # its threads never stop
        # Draining the pipe lets the cycle, the waiting call and the child go on.
        stdout, stderr = child.communicate(timeout=HANG_GUARD_SECONDS)
    assert told == stepped_beside, f"{method}: {told + stderr.decode()}"
    assert child.returncode == 0, stderr.decode()
    assert "Compaction I/O started" in stdout.decode()


class Turns:
    """Runs `waiting` on a second thread with the thread switch interval raised so far that the
    interpreter never takes the lock from a thread by itself: this thread runs again only once the
    second one gives the lock up, that is inside its wait in the engine."""

    def __init__(self, waiting):
        self.waiting = waiting
        self.done = threading.Event()
        self.errors = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            self.waiting()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            self.errors.append(error)
        self.done.set()

    def __enter__(self):
        self.previous = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self.thread.start()
        return self

    def __exit__(self, *_):
        sys.setswitchinterval(self.previous)
        self.thread.join(30)
        assert not self.thread.is_alive()
        assert self.errors == []


def commit_beside(db):
    """A transaction to commit on a third thread, which then waits for the database, while this thread
    asks the transaction for its pending count: both wait their turn."""
    tx = db.transaction()
    tx.insert([0.25, 0.75], {"tx": 1})

    def meet():
        committing, committed = in_thread(tx.commit)
        pending = tx.pending_count()
        committing.join(30)
        assert committed == {"value": [5]}
        return pending

    return meet


# How a call meets the waiting one: made ready before it starts, then called while it waits; whether
# it waits for the waiting call to end (a read of the table goes ahead: it runs no code of the caller's).
MEETING = {
    "get (a read)": (lambda db: lambda: db.get(1).payload, {"n": 1}, "goes ahead"),
    "len (a read)": (lambda db: lambda: len(db), 4, "goes ahead"),
    "search_exact (shared)": (lambda db: lambda: [hit.id for hit in db.search_exact([1.0, 0.0], 1)], [1], "waits"),
    "insert (exclusive)": (lambda db: lambda: db.insert([0.5, 0.5], None), 5, "waits"),
    "a committing transaction": (commit_beside, 0, "waits"),
}


@pytest.mark.parametrize("meeting", MEETING, ids=list(MEETING))
def test_a_call_meeting_a_waiting_call_takes_its_turn(filled, meeting):
    # disable_auto_compaction waits for the compaction thread to end its 200 ms sleep step, holding
    # the object exclusively; the call made meanwhile never finds it in use.
    prepare, expected, turn = MEETING[meeting]
    call = prepare(filled)
    filled.enable_auto_compaction(3600)
    time.sleep(0.05)  # the new compaction thread is in its first sleep step, not still starting
    with Turns(filled.disable_auto_compaction) as waiter:
        assert not waiter.done.is_set(), "the waiting call kept the interpreter lock"
        assert call() == expected
        assert waiter.done.is_set() == (turn == "waits")


# Calls of another thread: a read, which goes ahead beside the waiting call, and calls that wait for
# their turn, with what 20 of them give.
CALLS_BESIDE_A_TOGGLER = {
    "len (a read)": (lambda db: len(db), [4] * 20),
    "search_exact (shared)": (lambda db: db.search_exact([1.0, 0.0], 1)[0].id, [1] * 20),
    "insert (exclusive)": (lambda db: db.insert([0.5, 0.5], None), list(range(5, 25))),
}


@pytest.mark.parametrize("calls", CALLS_BESIDE_A_TOGGLER, ids=list(CALLS_BESIDE_A_TOGGLER))
def test_a_thread_whose_every_call_waits_does_not_keep_others_out(filled, calls):
    # Each disable_auto_compaction waits for the compaction thread to end; between two of them the
    # object is free for a moment only. The calls of another thread must get in all the same.
    call, expected = CALLS_BESIDE_A_TOGGLER[calls]
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            filled.enable_auto_compaction(3600)
            filled.disable_auto_compaction()

    toggling = threading.Thread(target=toggle, daemon=True)
    toggling.start()
    try:
        calling, called = in_thread(lambda: [call(filled) for _ in range(20)])
        calling.join(60)
        assert not calling.is_alive(), "the calls were kept out"
    finally:
        stop.set()
        toggling.join(60)
    assert called == {"value": expected}
