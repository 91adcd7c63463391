"""Each search method with a Python hook installed (the hook adapter's own behaviour is tested in
test_hooks.py and test_hook_concurrency.py): an abort empties every pipeline search, a hook may
search its own database (on every kind of thread only so deep), and a search parked in its hook leaves
the others free to search."""
import json
import threading

import pytest
from conftest import run_child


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


@pytest.mark.parametrize("call, expected", [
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


def test_a_search_parked_in_its_hook_leaves_every_search_method_free(points):
    hook = Parks()
    points.set_hook(hook)
    found = []
    parked = threading.Thread(name="parked", target=lambda: found.append(ids(points.search([1.0, 0.0]))))
    parked.start()
    try:
        assert hook.entered.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            points.index_text(1, "text")
        assert ids(points.search_grouped([1.0, 0.0], top_k=1).semantic_hits) == [1]
        assert ids(points.search_batch([[1.0, 0.0]] * 3, top_k=1, parallelism=2)[2]) == [1]
        assert ids(points.search_exact([1.0, 0.0], 1)) == [1]
        assert points.clear_search_state() is None
    finally:
        hook.release.set()
        parked.join(10)
    assert found == [[1, 2, 3]]
    points.index_text(1, "text")


NESTING = """
import json, sys, tempfile, threading
from dazevizer import DazevizER
sys.setrecursionlimit(5000)  # far past what the native stack holds: the engine's bound must act first
where = sys.argv[1]
db = DazevizER(tempfile.mkdtemp() + "/db", dim=2)
db.insert_with_id(1, [1.0, 0.0], None)
deepest, errors, level, caller_queries = [0], [], threading.local(), [0]
worker_started = threading.Event()

class SearchesAgain:
    def on_post_search(self, hits, ctx):
        depth = getattr(level, "depth", 0)
        if depth == 0 and where == "batch worker":
            if threading.current_thread() is threading.main_thread():
                # The caller answers the first query alone, before the pool starts; after that it may
                # take chunks too: holding it then makes a pool worker take one.
                caller_queries[0] += 1
                if caller_queries[0] > 1:
                    worker_started.wait(30)
                return
            if worker_started.is_set():
                return
            worker_started.set()
        level.depth = depth + 1
        deepest[0] = max(deepest[0], level.depth)
        try:
            db.search([1.0, 0.0])
        except RuntimeError as error:
            errors.append(str(error))
        finally:
            level.depth = depth

db.set_hook(SearchesAgain())
if where == "main thread":
    db.search([1.0, 0.0])
elif where == "python thread":
    thread = threading.Thread(target=lambda: db.search([1.0, 0.0]))
    thread.start()
    thread.join()
else:
    db.search_batch([[1.0, 0.0]] * 8, parallelism=2)
print(json.dumps([deepest[0], sorted(set(errors))]))
"""


@pytest.mark.parametrize("where", ["main thread", "python thread", "batch worker"])
def test_searches_nested_in_hooks_stop_at_a_bound_depth(where):
    result = run_child(NESTING, where)
    assert result.returncode == 0, result.stderr
    deepest, errors = json.loads(result.stdout)
    assert deepest == 64
    assert errors == ["无效输入 (Invalid input): Hook 内嵌套的检索超过 64 层 (searches nested inside hooks exceed 64 levels on one thread)"]
