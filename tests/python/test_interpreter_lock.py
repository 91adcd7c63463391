"""The long-running methods give up the interpreter lock while the engine works, so another Python
thread keeps running during a flush, a compaction, a batch insert, an exact search, a query or a traversal.

How it is seen: a second thread counts in a loop, and the thread switch interval is raised so far that
the interpreter never takes the lock from the calling thread by itself. The count can then only move
during a call when the call hands the lock over. A control call of similar length that keeps the lock
shows that the count does not move otherwise."""
import sys
import threading
import time

import pytest

from dazevizer import DazevizER

DIM = 32
NODES = 20_000
BATCH = 5_000
# A call that hands the lock over for milliseconds moves the count at once; the bound only absorbs
# a loaded machine where the counting thread is not scheduled in time.
ATTEMPTS = 50


class Counter:
    """A thread that counts while it holds the interpreter lock and gives the lock back after every
    step (time.sleep(0) releases it), so the calling thread gets it back as soon as it asks."""

    def __init__(self):
        self.count = 0
        self.running = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self.running.set()
        while not self.stop:
            self.count += 1
            time.sleep(0)


@pytest.fixture
def counter():
    previous = sys.getswitchinterval()
    c = Counter()
    c.thread.start()
    assert c.running.wait(10)
    sys.setswitchinterval(1000.0)
    yield c
    sys.setswitchinterval(previous)
    c.stop = True
    c.thread.join(10)


def moved_during(counter, prepare, call):
    """Whether the count moved during `call` in any of ATTEMPTS tries; `prepare` runs before each
    try, outside the measured span."""
    for attempt in range(ATTEMPTS):
        prepare(attempt)
        before = counter.count
        call(attempt)
        if counter.count != before:
            return True
    return False


def vectors(count, seed):
    return [[((seed + i * 7 + j * 13) % 97) / 97.0 for j in range(DIM)] for i in range(count)]


class Fixture:
    """A database of NODES nodes in a chain of edges, each with a text and a keyword, plus the means to
    reopen it."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.path = str(tmp_path / "big.dvz")
        self.db = DazevizER(self.path, dim=DIM, sync_mode="off")
        ids = self.db.batch_insert(vectors(NODES, 0), [{"k": i % 10, "name": f"n{i}"} for i in range(NODES)])
        for a, b in zip(ids, ids[1:]):
            self.db.link(a, b, "next", 1.0)
        for node in ids:
            self.db.index_text(node, f"word{node % 50} text of node {node}")
            self.db.index_keyword(node, f"keyword number {node}")
        self.db.flush()
        self.first = ids[0]
        self.next_id = 10 * NODES

    def dirty(self, _attempt=0):
        """Writes a batch so that the next flush has work to do, reopening a closed handle first."""
        try:
            self.db.node_count()
            self.db.insert(vectors(1, 0)[0], None)
        except RuntimeError:
            self.db = DazevizER(self.path, dim=DIM, sync_mode="off")
        self.db.batch_insert(vectors(BATCH, 1), [{"k": 1}] * BATCH)

    def fresh_ids(self):
        ids = list(range(self.next_id, self.next_id + BATCH))
        self.next_id += BATCH
        return ids

    def filled_transaction(self, _attempt):
        self.tx = self.db.transaction()
        for vector in vectors(BATCH, 2):
            self.tx.insert(vector, {"t": 1})


@pytest.fixture
def big(tmp_path):
    f = Fixture(tmp_path)
    yield f
    try:
        f.db.close()
    except RuntimeError:
        pass


def nothing(_attempt):
    pass


# (name, prepare(fixture) -> prepare(attempt), call(fixture) -> call(attempt))
LONG_CALLS = [
    ("flush", lambda f: f.dirty, lambda f: lambda a: f.db.flush()),
    ("close", lambda f: f.dirty, lambda f: lambda a: f.db.close()),
    ("with-block exit", lambda f: f.dirty, lambda f: lambda a: f.db.__exit__(None, None, None)),
    ("compact", lambda f: f.dirty, lambda f: lambda a: f.db.compact()),
    ("migrate", lambda f: nothing, lambda f: lambda a: f.db.migrate(str(f.tmp_path / f"m{a}.dvz"), 8)),
    ("publish_generation_manifest", lambda f: f.dirty, lambda f: lambda a: f.db.publish_generation_manifest(f"g{a}")),
    ("batch_insert", lambda f: nothing, lambda f: lambda a: f.db.batch_insert(vectors(BATCH, a), [None] * BATCH)),
    ("batch_insert_with_ids", lambda f: nothing,
     lambda f: lambda a: f.db.batch_insert_with_ids(f.fresh_ids(), vectors(BATCH, a), [None] * BATCH)),
    ("transaction commit", lambda f: f.filled_transaction, lambda f: lambda a: f.tx.commit()),
    ("iql", lambda f: nothing, lambda f: lambda a: f.db.iql("FIND {name: 'n7'} RETURN n")),
    ("iql_mut", lambda f: nothing, lambda f: lambda a: f.db.iql_mut(f"MATCH (n {{name: 'n{a}'}}) SET n.seen == 1")),
    ("neighbors", lambda f: nothing, lambda f: lambda a: f.db.neighbors(f.first, NODES)),
    ("reachable", lambda f: nothing,
     lambda f: lambda a: f.db.reachable(f.first, max_depth=1000, max_visited_nodes=10 * NODES)),
    ("leiden_cluster", lambda f: nothing, lambda f: lambda a: f.db.leiden_cluster(max_iterations=3)),
    ("create_index", lambda f: lambda a: f.db.drop_index("name"), lambda f: lambda a: f.db.create_index("name")),
    ("build_text_index", lambda f: nothing, lambda f: lambda a: f.db.build_text_index()),
    ("reserve_nodes", lambda f: nothing, lambda f: lambda a: f.db.reserve_nodes(NODES * (a + 1))),
    ("search_exact", lambda f: nothing, lambda f: lambda a: f.db.search_exact(vectors(1, a)[0], 10)),
    ("search_graph_first", lambda f: nothing,
     lambda f: lambda a: f.db.search_graph_first(vectors(1, a)[0], list(range(1, NODES + 1)), 10)),
]


@pytest.mark.parametrize("name,prepare,call", LONG_CALLS, ids=[case[0] for case in LONG_CALLS])
def test_long_call_lets_other_threads_run(big, counter, name, prepare, call):
    assert moved_during(counter, prepare(big), call(big)), f"{name} kept the interpreter lock throughout"


def test_patch_payload_of_a_large_payload_lets_other_threads_run(big, counter):
    node = big.db.insert(vectors(1, 3)[0], {"items": list(range(200_000)), "visits": 0})
    assert moved_during(counter, nothing, lambda a: big.db.patch_payload(node, {"$inc": {"visits": 1}}))
    assert big.db.get(node).payload["visits"] >= 1


def test_a_call_that_keeps_the_lock_does_not_move_the_count(counter):
    # The control: the count must not move through the bytecode around a call, or every test above
    # would pass whatever the methods do.
    data = list(range(2_000_000, 0, -1))
    assert not moved_during(counter, nothing, lambda a: sorted(data))


def test_results_survive_the_release(big, counter):
    # The engine's answers are plain values copied into Python objects once the lock is back.
    ids = big.db.batch_insert(vectors(3, 9), [{"a": 1}, None, {"b": [1, 2]}])
    assert [big.db.get(i).payload for i in ids] == [{"a": 1}, None, {"b": [1, 2]}]
    rows = big.db.iql("FIND {name: 'n3'} RETURN n")
    assert [row.row["n"]["payload"]["name"] for row in rows] == ["n3"]
    assert sorted(big.db.neighbors(big.first, 2)) == [big.first + 1, big.first + 2]
