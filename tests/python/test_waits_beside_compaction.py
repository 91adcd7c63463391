"""A call that waits in the engine gives the interpreter lock up for the wait, so the process's other
threads run on; a call of another thread that meets the waiting call's use of the object waits for its
turn instead of failing with "Already borrowed" or "Already mutably borrowed"."""
import faulthandler
import os
import sys
import threading
import time

import numpy
import pytest

from conftest import in_thread
from dazevizer import DazevizER

WATCHDOG_SECONDS = 300
DIM = 128
# Large enough that a compaction cycle's save takes far longer than a thread switch.
NODES = 300_000


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)  # a hang fails with every stack
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("large") / "large.dvz")
    db = DazevizER(path, dim=DIM, sync_mode="off")
    rows = numpy.random.default_rng(3).standard_normal((NODES, DIM), dtype=numpy.float32)
    db.batch_insert(rows, [None] * NODES)
    db.flush()
    yield db, path
    db.close()


def saved_state(path):
    # The save writes a new main file and renames it into place.
    status = os.stat(path)
    return status.st_ino, status.st_mtime_ns


class Beside:
    """A heartbeat thread sleeping 1 ms in a loop and a worker repeating one call, until a compaction
    cycle has saved the database and the worker has called again since: the heartbeat's longest gap
    and the worker's longest call."""

    def __init__(self, call):
        self.call = call
        self.stop = threading.Event()
        self.gap = 0.0
        self.wait = 0.0
        self.calls = 0
        self.errors = []

    def heartbeat(self):
        last = time.perf_counter()
        while not self.stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            self.gap = max(self.gap, now - last)
            last = now

    def worker(self):
        try:
            while not self.stop.is_set():
                began = time.perf_counter()
                self.call()
                self.wait = max(self.wait, time.perf_counter() - began)
                self.calls += 1
        except BaseException as error:  # noqa: BLE001 - handed to the test
            self.errors.append(error)

    def run(self, db, path):
        db.insert(numpy.zeros(DIM, dtype=numpy.float32), None)  # a cycle saves only a changed database
        before = saved_state(path)
        threads = [threading.Thread(target=self.heartbeat), threading.Thread(target=self.worker)]
        db.enable_auto_compaction(1)
        try:
            for thread in threads:
                thread.start()
            while saved_state(path) == before and not self.errors:
                time.sleep(0.01)
            calls_at_save = self.calls
            while self.calls < calls_at_save + 10 and not self.errors:
                time.sleep(0.01)
        finally:
            self.stop.set()
            for thread in threads:
                thread.join(60)
            db.disable_auto_compaction()
        assert not any(thread.is_alive() for thread in threads)
        assert self.errors == []


@pytest.mark.parametrize("method", ["get", "insert"])
def test_a_call_waiting_behind_a_compaction_cycle_lets_other_threads_run(large, method):
    db, path = large
    vector = numpy.full(DIM, 0.5, dtype=numpy.float32)
    calls = {"get": lambda: db.get(1), "insert": lambda: db.insert(vector, None)}
    beside = Beside(calls[method])
    beside.run(db, path)
    print(f"\n{method}: heartbeat gap {beside.gap * 1000:.1f} ms, worker wait {beside.wait * 1000:.1f} ms")
    assert beside.gap < beside.wait / 4, (
        f"the heartbeat stopped for {beside.gap * 1000:.0f} ms while {method} waited {beside.wait * 1000:.0f} ms")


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
