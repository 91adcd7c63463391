"""The searches with a Python hook installed: aborts, hooks on the batch pool's threads, what a hook
may call on its own database, and waits on engine locks that must not hold the interpreter lock."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

HOOK_DEPTH = "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作"


def ids(hits):
    return [hit.id for hit in hits]


@pytest.fixture
def points(open_db):
    db = open_db(dim=2)
    for id, vector in [(1, [1.0, 0.0]), (2, [0.8, 0.6]), (3, [0.6, 0.8])]:
        db.insert_with_id(id, vector, {"n": id})
    db.link(1, 3, "knows", 1.0)
    return db


class Abort:
    def on_pre_search(self, query, ctx):
        ctx["abort"] = True


def test_an_aborting_hook_empties_every_pipeline_search(points):
    points.set_hook(Abort())
    hits, context = points.search_with_context([1.0, 0.0])
    assert hits == [] and context.aborted is True
    assert "hook_pre_search" in context.timings
    assert repr(context).startswith("HookContext(aborted=true, timings=")
    assert points.search([1.0, 0.0]) == []
    grouped = points.search_grouped([1.0, 0.0])
    assert grouped.semantic_hits == [] and grouped.graph_hits == []
    assert points.search_batch([[1.0, 0.0]] * 5, parallelism=2) == [[]] * 5
    # The exact searches never call the hook.
    assert ids(points.search_exact([1.0, 0.0], 3)) == [1, 2, 3]
    assert ids(points.search_graph_first([1.0, 0.0], [3, 1], 3)) == [1, 3]


class KeepOdd:
    """Drops even ids after recall; records the threads it ran on."""

    def __init__(self):
        self.threads = set()

    def on_post_recall(self, hits, ctx):
        self.threads.add(threading.get_ident())
        return [hit for hit in hits if hit["id"] % 2 == 1]


def test_batch_calls_the_hook_on_pool_threads_and_matches_single_searches(open_db):
    rng = np.random.default_rng(5)
    db = open_db(dim=8)
    db.batch_insert(rng.normal(size=(300, 8)).astype(np.float32), [None] * 300)
    queries = rng.normal(size=(40, 8)).astype(np.float32)
    hook = KeepOdd()
    db.set_hook(hook)
    expected = [[(h.id, h.score) for h in db.search(q, top_k=6, min_score=0.0)] for q in queries]
    assert all(id % 2 == 1 for hits in expected for id, _ in hits) and any(expected)
    hook.threads.clear()
    for _ in range(3):
        results = db.search_batch(queries, top_k=6, min_score=0.0, parallelism=4)
        assert [[(h.id, h.score) for h in hits] for hits in results] == expected
    # Query 0 runs on the calling thread; the others wherever the pool puts them (the caller helps).
    assert threading.get_ident() in hook.threads


class CallsBack:
    """Calls into its own database from inside the search and records the outcome."""

    def __init__(self, db, call):
        self.db, self.call, self.outcome, self.busy = db, call, [], False

    def on_post_search(self, hits, ctx):
        if self.busy:  # the hook of a search it started itself
            return
        self.busy = True
        try:
            self.outcome.append(("ok", self.call(self.db)))
        except Exception as error:  # noqa: BLE001 - the outcome is what the test reads
            self.outcome.append((type(error), str(error)))
        finally:
            self.busy = False


@pytest.mark.parametrize("search", [
    lambda db: db.search([1.0, 0.0]),
    lambda db: db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True),
])
def test_clear_search_state_inside_a_hook_is_refused(points, search):
    hook = CallsBack(points, lambda db: db.clear_search_state())
    points.set_hook(hook)
    search(points)
    assert hook.outcome == [(RuntimeError, HOOK_DEPTH)]


@pytest.mark.parametrize("call, expected", [
    (lambda db: ids(db.search_exact([1.0, 0.0], 2)), [1, 2]),
    (lambda db: ids(db.search_graph_first([0.6, 0.8], [1, 3], 1)), [3]),
    (lambda db: ids(db.search([1.0, 0.0], top_k=1)), [1]),
])
def test_hooks_may_search_their_own_database(points, call, expected):
    hook = CallsBack(points, call)
    points.set_hook(hook)
    points.search([1.0, 0.0])
    assert hook.outcome == [("ok", expected)]


class Parks:
    """Holds the search of the thread named "parked" inside its hook until released."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()

    def on_post_recall(self, hits, ctx):
        if threading.current_thread().name == "parked":
            self.entered.set()
            self.release.wait(10)


def test_a_search_parked_in_its_hook_blocks_writes_but_not_searches(points):
    hook = Parks()
    points.set_hook(hook)
    found = []
    parked = threading.Thread(name="parked", target=lambda: found.append(ids(points.search([1.0, 0.0]))))
    parked.start()
    try:
        assert hook.entered.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            points.index_text(1, "text")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            points.set_hook(None)
        assert ids(points.search([1.0, 0.0], top_k=1)) == [1]
        assert ids(points.search_batch([[1.0, 0.0]], top_k=1)[0]) == [1]
        assert points.clear_search_state() is None
    finally:
        hook.release.set()
        parked.join(10)
    assert found == [[1, 2, 3]]
    points.index_text(1, "text")


# Run in a child process under a time limit: a regression shows as a hang there, not here.
WAITS_RELEASE_THE_INTERPRETER_LOCK = textwrap.dedent("""
    import sys, threading, time
    from dazevizer import DazevizER

    db = DazevizER(sys.argv[1], dim=2)
    db.insert([1.0, 0.0], None)
    db.link(1, 1, "self", 1.0)
    entered, release = threading.Event(), threading.Event()
    order = []

    class Parks:
        def on_post_search(self, hits, ctx):
            if threading.current_thread().name == "fatigue":
                entered.set()
                release.wait()  # only a thread holding the interpreter lock can set it

    db.set_hook(Parks())
    # The fatigue search holds the fatigue lock while its hook waits.
    fatigue = threading.Thread(name="fatigue", target=lambda: (
        db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, expand_depth=1), order.append("search")))
    fatigue.start()
    entered.wait()
    threading.Timer(0.2, release.set).start()
    db.clear_search_state()  # waits for the fatigue lock; the timer needs the interpreter lock meanwhile
    order.append("clear")
    fatigue.join()
    print(order)
""")


def test_waiting_for_the_fatigue_lock_lets_other_threads_run(tmp_path):
    script = tmp_path / "waits.py"
    script.write_text(WAITS_RELEASE_THE_INTERPRETER_LOCK)
    result = subprocess.run([sys.executable, str(script), str(tmp_path / "db.dvz")], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['search', 'clear']"
