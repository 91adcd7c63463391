"""Threads calling one object while auto-compaction runs: with no search of the object running, calls
from different threads take turns and none meets "Already borrowed" or "Already mutably borrowed".
A compaction cycle holds the table's write lock for a while, so calls made meanwhile wait for it in
the engine; that wait must keep the object's turn to itself rather than hand the interpreter lock to
other threads whose calls then find the object in use.

Each run lasts DAZEVIZER_TURNS_SECONDS (4 by default); the figures are printed (pytest -s shows them)."""
import faulthandler
import os
import threading
import time

import numpy
import pytest

from conftest import run_threads_for
from dazevizer import DazevizER

DIM = 64
NODES = 20_000
SECONDS = float(os.environ.get("DAZEVIZER_TURNS_SECONDS", "4"))
CONFLICTS = ("Already borrowed", "Already mutably borrowed")


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(SECONDS + 120, exit=True)  # a hang fails with every stack
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def compacting(tmp_path):
    """A flushed database of NODES vectors whose compaction thread runs a cycle every second. Searches
    scan without an index: a build after every write would keep one search or another always running."""
    db = DazevizER(str(tmp_path / "turns.dvz"), dim=DIM, sync_mode="off", auto_build_tarvik=False)
    rows = numpy.random.default_rng(5).standard_normal((NODES, DIM), dtype=numpy.float32)
    db.batch_insert(rows, [{"n": i} for i in range(NODES)])
    db.flush()
    db.enable_auto_compaction(1)
    yield db
    db.disable_auto_compaction()
    db.close()


class Searches:
    """How many searches have begun and ended, so a conflict can be held to whether one ran."""

    def __init__(self):
        self.lock = threading.Lock()
        self.begun = 0
        self.ended = 0

    def run(self, call):
        with self.lock:
            self.begun += 1
        try:
            return call()
        finally:
            with self.lock:
                self.ended += 1

    def snapshot(self):
        with self.lock:
            return self.begun, self.ended


class Run:
    """The threads' loop: each call's outcome is counted; a conflict is a fault unless a search ran at
    some moment of the call, and any other error is a fault."""

    def __init__(self, searches):
        self.searches = searches
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []

    def count(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def fault(self, text):
        with self.lock:
            if len(self.faults) < 10:  # a sample; the counts tell how many
                self.faults.append(text)

    def call(self, name, call):
        begun, ended = self.searches.snapshot()
        try:
            call()
            self.count(name)
        except RuntimeError as error:
            if str(error) not in CONFLICTS:
                self.fault(f"{name}: {error!r}")
                return
            begun_after, _ = self.searches.snapshot()
            if begun > ended or begun_after > begun:
                self.count(f"{name} refused")
            else:
                self.count(f"{name} refused with no search running")
                self.fault(f"{name}: {error}")

    def loop(self, calls, pause):
        while not self.stop.is_set():
            for name, call in calls:
                self.call(name, call)
            time.sleep(pause)

    def thread(self, calls, pause=0.0):
        return threading.Thread(target=self.loop, args=(calls, pause), daemon=True)


def reads(db, searches):
    vector = [0.5] * DIM
    return [
        ("get", lambda: db.get(7)),
        ("get_payload", lambda: db.get_payload(11)),
        ("node_count", db.node_count),
        ("len", lambda: len(db)),
        ("in", lambda: 13 in db),
        ("iql", lambda: db.iql("FIND {n: 3} RETURN n")),
        ("search", lambda: searches.run(lambda: db.search(vector, top_k=5, min_score=-1.0))),
    ]


def writes(db):
    vector = [0.25] * DIM
    return [("insert", lambda: db.insert(vector, {"w": 1})), ("flush", db.flush)]


def test_a_writer_and_a_reader_take_turns_while_compaction_runs(compacting):
    searches = Searches()
    run = Run(searches)
    db = compacting
    reader = [("node_count", db.node_count), ("get", lambda: db.get(7)), ("len", lambda: len(db))]
    run_threads_for(SECONDS, run.stop, [run.thread(writes(db)), run.thread(reader)])
    print(f"\nwriter and reader, {SECONDS:g} s: {dict(sorted(run.counts.items()))}")
    assert run.faults == []
    assert run.counts.get("insert", 0) > 0 and run.counts.get("get", 0) > 0


def test_beside_searches_only_a_running_search_refuses_a_call(compacting):
    # A writer, three readers that also search, and a thread of batch searches. The writer may meet a
    # running search; nothing else may meet anything.
    searches = Searches()
    run = Run(searches)
    db = compacting
    batch = numpy.full((16, DIM), 0.125, dtype=numpy.float32)
    batches = [("search_batch", lambda: searches.run(lambda: db.search_batch(batch, top_k=5, min_score=-1.0)))]
    # Pauses between the searches leave the writer turns of its own.
    readers = [run.thread(reads(db, searches), pause=0.005) for _ in range(3)]
    threads = [run.thread(writes(db), pause=0.001), *readers, run.thread(batches, pause=0.05)]
    run_threads_for(SECONDS, run.stop, threads)
    print(f"\nwriter, readers and batches, {SECONDS:g} s: {dict(sorted(run.counts.items()))}")
    assert run.faults == []
    refused = {kind for kind in run.counts if "refused" in kind}
    assert refused <= {"insert refused", "flush refused"}, "a shared call met an exclusive one"
    assert run.counts.get("search_batch", 0) > 0 and run.counts.get("get", 0) > 0
