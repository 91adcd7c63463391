"""Many threads on one database object: searchers, writers and a thread that reads and flushes. The
only refusal any of them may meet is "Already borrowed" on a write or a flush that found a search
running; every acknowledged write is there after reopening; nothing hangs.

The run lasts DAZEVIZER_STRESS_SECONDS (5 by default); set it to 60 for the long run. The figures are
printed (pytest -s shows them)."""
import faulthandler
import os
import random
import threading
import time

import pytest
from conftest import run_threads_for
from dazevizer import DazevizER

# Keeps every processor busy for seconds, under a hang guard.
pytestmark = pytest.mark.serial

DIM = 16
INITIAL = 2_000
SECONDS = float(os.environ.get("DAZEVIZER_STRESS_SECONDS", "5"))
REFUSED = "Already borrowed"


def random_vector(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


class Run:
    """What the threads did: counts by kind, acknowledged writes, and anything not allowed."""

    def __init__(self):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        self.acknowledged = []  # (id, payload)
        self.unexpected = []

    def count(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def refused_or_unexpected(self, kind, error):
        if isinstance(error, RuntimeError) and str(error) == REFUSED:
            self.count(kind + " refused")
        else:
            self.unexpected.append((kind, repr(error)))


def searcher(db, run, k):
    rng = random.Random(k)
    while not run.stop.is_set():
        try:
            hits = db.search(random_vector(rng), top_k=10, min_score=-1.0)
            assert len(hits) <= 10
            run.count("search")
        except BaseException as error:  # noqa: BLE001 - a search may meet nothing
            run.unexpected.append(("search", repr(error)))
        # Pauses leave the object free now and then: a write needs it to itself.
        time.sleep(0.002)


def writer(db, run, k):
    rng = random.Random(100 + k)
    n = 0
    while not run.stop.is_set():
        payload = {"writer": k, "n": n}
        try:
            node = db.insert(random_vector(rng), payload)
            with run.lock:
                run.acknowledged.append((node, payload))
            run.count("write")
            n += 1
        except BaseException as error:  # noqa: BLE001
            run.refused_or_unexpected("write", error)
        time.sleep(0.001)


def reader_and_flusher(db, run):
    rng = random.Random(200)
    step = 0
    while not run.stop.is_set():
        step += 1
        try:
            assert db.node_count() >= INITIAL
            assert len(db) >= INITIAL
            assert db.get_payload(rng.randint(1, INITIAL)) == {"initial": True}
            run.count("read")
        except BaseException as error:  # noqa: BLE001 - a read may meet nothing
            run.unexpected.append(("read", repr(error)))
        if step % 20 == 0:
            try:
                db.flush()
                run.count("flush")
            except BaseException as error:  # noqa: BLE001
                run.refused_or_unexpected("flush", error)
        time.sleep(0.001)


def test_searchers_writers_and_a_flusher_share_one_object(tmp_path):
    faulthandler.dump_traceback_later(SECONDS + 120, exit=True)  # a hang fails with every stack
    try:
        path = str(tmp_path / "stress.dvz")
        db = DazevizER(path, dim=DIM, sync_mode="normal")
        rng = random.Random(1)
        db.batch_insert([random_vector(rng) for _ in range(INITIAL)], [{"initial": True}] * INITIAL)
        db.flush()
        run = Run()
        threads = [threading.Thread(target=searcher, args=(db, run, k), daemon=True) for k in range(4)]
        threads += [threading.Thread(target=writer, args=(db, run, k), daemon=True) for k in range(2)]
        threads.append(threading.Thread(target=reader_and_flusher, args=(db, run), daemon=True))
        run_threads_for(SECONDS, run.stop, threads)
        print(f"\nstress {SECONDS:g} s: {dict(sorted(run.counts.items()))}")
        assert run.unexpected == []
        assert run.counts.get("search", 0) > 0 and run.counts.get("write", 0) > 0 and run.counts.get("read", 0) > 0
        db.close()

        reopened = DazevizER(path, dim=DIM)
        for node, payload in run.acknowledged:
            assert reopened.get_payload(node) == payload
        assert len(reopened) == INITIAL + len(run.acknowledged)
        reopened.close()
    finally:
        faulthandler.cancel_dump_traceback_later()
