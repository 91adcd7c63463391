"""Hooks and threads: a search paused inside its hook holds its database shared, no wait for an engine
lock ever holds the interpreter lock, hooks run on batch workers, and a stress run of searches with a
hook beside writers and auto-compaction neither hangs nor loses an acknowledged write."""
import faulthandler
import os
import random
import threading
import time

import pytest

from conftest import Gate, in_thread
from dazevizer import DazevizER

# A hang must fail the run with every thread's stack, not stall it.
WATCHDOG_SECONDS = 120


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def ids(hits):
    return [h.id for h in hits]


def test_a_search_paused_in_its_hook_holds_the_object_shared(filled):
    gate = Gate()
    filled.set_hook(gate)
    searching, outcome = in_thread(lambda: filled.search([1.0, 0.0], top_k=4, min_score=-1.0))
    assert gate.inside.wait(30)
    try:
        for refused in (lambda: filled.insert([0.5, 0.5], None), lambda: filled.set_hook(None), filled.flush):
            with pytest.raises(RuntimeError) as raised:
                refused()
            assert str(raised.value) == "Already borrowed"
        assert filled.get(1).payload == {"n": 1}
        assert ids(filled.search([0.0, 1.0], top_k=1, min_score=-1.0)) == [3]
    finally:
        gate.go.set()
        searching.join(30)
    assert ids(outcome["value"]) == [1, 2, 3, 4]
    assert filled.insert([0.5, 0.5], None) == 5


def test_waiting_for_an_engine_lock_releases_the_interpreter_lock(filled):
    # A fatigue search holds the fatigue lock while its hook runs; clear_search_state on another thread
    # waits for that lock. Were it to wait holding the interpreter lock, the hook could never take the
    # interpreter lock back, and this thread could not even let the hook go: the watchdog would fire.
    gate = Gate()
    filled.set_hook(gate)
    searching, searched = in_thread(
        lambda: filled.search_advanced([1.0, 0.0], top_k=4, min_score=-1.0, enable_refractory_fatigue=True)
    )
    assert gate.inside.wait(30)
    clearing, cleared = in_thread(filled.clear_search_state)
    time.sleep(0.3)  # time for it to reach the wait
    gate.go.set()
    searching.join(30)
    clearing.join(30)
    assert not searching.is_alive() and not clearing.is_alive()
    assert "error" not in searched and "error" not in cleared
    assert cleared["value"] is None


def test_clear_search_state_inside_a_fatigue_search_hook_is_refused(filled):
    seen = []

    class Clears:
        def on_post_recall(self, hits, ctx):
            try:
                filled.clear_search_state()
                seen.append("cleared")
            except RuntimeError as error:
                seen.append(str(error))

    filled.set_hook(Clears())
    filled.search_advanced([1.0, 0.0], top_k=4, min_score=-1.0, enable_refractory_fatigue=True)
    assert seen == ["无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作"]


def test_hooks_run_on_batch_workers(filled):
    caller = threading.get_ident()
    threads = []
    lock = threading.Lock()
    worker_seen = threading.Event()

    class FirstHitOnly:
        def on_post_search(self, hits, ctx):
            me = threading.get_ident()
            with lock:
                again = me in threads
                threads.append(me)
            if me != caller:
                worker_seen.set()
            elif again:
                # The caller may take chunks too: holding it here makes a pool worker take one.
                worker_seen.wait(30)
            return hits[:1]

    filled.set_hook(FirstHitOnly())
    queries = [[1.0, 0.0], [0.0, 1.0]] * 32
    results = filled.search_batch(queries, top_k=4, min_score=-1.0, parallelism=4)
    assert [ids(hits) for hits in results] == [[1], [3]] * 32
    assert len(threads) == len(queries)
    assert threads[0] == caller, "the first query runs on the calling thread"
    assert worker_seen.is_set(), "the others run on pool workers, which take the interpreter lock for the hook"


# Keeps every processor busy for seconds, under a hang guard.
@pytest.mark.serial
def test_stress_searches_with_a_hook_beside_writers_and_auto_compaction(path):
    dim = 8
    rng = random.Random(7)

    def vector():
        return [rng.uniform(-1.0, 1.0) for _ in range(dim)]

    db = DazevizER(path, dim=dim)
    for i in range(300):
        db.insert(vector(), {"seed": i})
    db.enable_auto_compaction(1)

    class Busy:
        """Does a little Python work in every operation, so hooks keep asking for the interpreter lock."""

        def on_pre_search(self, query_vector, ctx):
            return [x * 1.0 for x in query_vector]

        def on_post_recall(self, hits, ctx):
            return sorted(hits, key=lambda h: -h["score"])

        def on_post_search(self, hits, ctx):
            return hits[:3]

    db.set_hook(Busy())
    stop = threading.Event()
    acknowledged = {0: [], 1: []}
    unexpected = []
    searches = [0] * 4

    def searcher(k):
        local = random.Random(k)
        while not stop.is_set():
            query = [local.uniform(-1.0, 1.0) for _ in range(dim)]
            try:
                hits = db.search(query, top_k=5, min_score=-1.0, expand_depth=1)
                assert len(hits) <= 3
                searches[k] += 1
            except RuntimeError as error:
                if str(error) != "Already mutably borrowed":  # a write holds the object right now
                    unexpected.append(error)
            except BaseException as error:  # noqa: BLE001
                unexpected.append(error)
            # Pauses leave the object free now and then: a write needs it to itself.
            time.sleep(0.002)

    def writer(k):
        local = random.Random(100 + k)
        n = 0
        while not stop.is_set():
            try:
                node = db.insert([local.uniform(-1.0, 1.0) for _ in range(dim)], {"writer": k, "n": n})
                acknowledged[k].append((node, n))
                n += 1
            except RuntimeError as error:
                if str(error) != "Already borrowed":  # a search holds the object right now
                    unexpected.append(error)
            time.sleep(0.001)

    workers = [threading.Thread(target=searcher, args=(k,), daemon=True) for k in range(4)]
    workers += [threading.Thread(target=writer, args=(k,), daemon=True) for k in range(2)]
    for worker in workers:
        worker.start()
    time.sleep(20)
    stop.set()
    for worker in workers:
        worker.join(30)
    assert not any(worker.is_alive() for worker in workers)
    assert unexpected == []
    assert all(count > 0 for count in searches)
    assert all(acknowledged[k] for k in acknowledged), "each writer got some writes in"
    assert os.path.exists(path), "auto-compaction saved the data file while the threads ran"
    db.close()

    reopened = DazevizER(path, dim=dim)
    for k, writes in acknowledged.items():
        for node, n in writes:
            assert reopened.get_payload(node) == {"writer": k, "n": n}
    assert len(reopened) == 300 + sum(len(w) for w in acknowledged.values())
    reopened.close()
