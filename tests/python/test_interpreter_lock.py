"""Which calls let other Python threads run, and what another thread's call on the same object meets.

Only the pipeline searches and search_batch give up the interpreter lock for their engine work. Every
other call keeps it from start to end, except while it waits in the engine (a contended engine lock, a
condition, a thread join): another thread's call on the same object made meanwhile goes ahead when it
is a read of the table, waits for its turn otherwise, and never meets "Already borrowed"
(test_waits_beside_compaction). While a search runs without the
lock, a call that takes the object exclusively is refused at once with "Already borrowed" and a shared
one runs.

How it is seen: a second thread counts in a loop, and the thread switch interval is raised so far that
the interpreter never takes the lock from the calling thread by itself. The count can then only move
during a call when the call hands the lock over. The searches show that the count does move when it is
handed over."""
import shutil
import sys
import threading
import time

import pytest

import dazevizer
from conftest import Gate, bad_endings
from dazevizer import DazevizER

# Counts how far other threads get during a call: a loaded machine starves them.
pytestmark = pytest.mark.serial

DIM = 32
NODES = 20_000
BATCH = 5_000
# A search hands the lock over for milliseconds and moves the count at once; the bound only absorbs a
# loaded machine where the counting thread is not scheduled in time.
RELEASE_ATTEMPTS = 50
# A call that handed the lock over for its engine work would move the count at its first try.
KEEP_ATTEMPTS = 4
MISSING_LIBRARY = "/nonexistent/libhook.so"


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


def vectors(count, seed):
    return [[((seed + i * 7 + j * 13) % 97) / 97.0 for j in range(DIM)] for i in range(count)]


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """A saved database of NODES nodes in a chain of edges, each with a text and a keyword; made once
    and copied for every test."""
    folder = tmp_path_factory.mktemp("template")
    db = DazevizER(str(folder / "big.dvz"), dim=DIM, sync_mode="off")
    ids = db.batch_insert(vectors(NODES, 0), [{"k": i % 10, "name": f"n{i}"} for i in range(NODES)])
    for a, b in zip(ids, ids[1:]):
        db.link(a, b, "next", 1.0)
    for node in ids:
        db.index_text(node, f"word{node % 50} text of node {node}")
        db.index_keyword(node, f"keyword number {node}")
    db.close()
    return folder, ids[0]


class Big:
    """A copy of the template database, open, plus what the calls of the table need."""

    def __init__(self, template, tmp_path):
        folder, self.first = template
        self.folder = tmp_path / "db"
        shutil.copytree(folder, self.folder)
        self.path = str(self.folder / "big.dvz")
        self.spare = tmp_path / "spare"
        shutil.copytree(folder, self.spare)
        self.tmp_path = tmp_path
        self.db = self.open()
        self.next_id = 10 * NODES
        self.tx = None
        self.patched = None

    def open(self):
        return DazevizER(self.path, dim=DIM, sync_mode="off", load_text_index=True)

    def dirty(self, _attempt=0):
        """Writes a batch so that the next flush has work to do, reopening a closed handle first."""
        try:
            self.db.flush()
        except RuntimeError:
            self.db = self.open()
        self.db.batch_insert(vectors(BATCH, 1), [{"k": 1}] * BATCH)

    def fresh_id(self):
        self.next_id += 1
        return self.next_id

    def fresh_ids(self):
        ids = list(range(self.next_id + 1, self.next_id + 1 + BATCH))
        self.next_id += BATCH
        return ids

    def filled_transaction(self, _attempt=0):
        self.tx = self.db.transaction()
        for vector in vectors(BATCH, 2):
            self.tx.insert(vector, {"t": 1})

    def large_payload_node(self, _attempt=0):
        if self.patched is None:
            self.patched = self.db.insert(vectors(1, 3)[0], {"items": list(range(200_000)), "visits": 0})

    def close_quietly(self):
        try:
            self.db.close()
        except RuntimeError:
            pass


@pytest.fixture
def big(template, tmp_path, monkeypatch):
    f = Big(template, tmp_path)
    f.monkeypatch = monkeypatch
    yield f
    f.close_quietly()


def nothing(_f, _attempt=0):
    pass


class Row:
    """One call: `use` is how it takes the database object (None: not at all), `prepare(f, attempt)`
    readies one try outside the measured span, `call(f, attempt)` is the measured call, `releases`
    whether other threads may run Python during it."""

    def __init__(self, name, use, call, prepare=nothing, releases=False):
        self.name, self.use, self.call, self.prepare, self.releases = name, use, call, prepare, releases


def query(a):
    return vectors(1, a)[0]


def load_missing_library(f):
    try:
        f.db.load_ffi_hook(MISSING_LIBRARY)
    except RuntimeError as error:
        if not str(error).startswith("加载 FFI Hook 失败"):
            raise


def new_logger_options(f, _a):
    # A receiver is installed already; a later call must not even parse this.
    dazevizer.init_logger()
    f.monkeypatch.setenv("DAZEVIZER_LOG", ",".join(f"dazevizer::t{i}=debug" for i in range(2_000)))


ROWS = [
    Row("DazevizER()", None, lambda f, a: DazevizER(str(f.spare / "big.dvz"), dim=DIM, load_text_index=True)),
    Row("close", "exclusive", lambda f, a: f.db.close(), lambda f, a: f.dirty()),
    Row("flush", "exclusive", lambda f, a: f.db.flush(), lambda f, a: f.dirty()),
    Row("__enter__", None, lambda f, a: f.db.__enter__()),
    Row("__exit__", "exclusive", lambda f, a: f.db.__exit__(None, None, None), lambda f, a: f.dirty()),
    Row("__repr__", "shared", lambda f, a: repr(f.db)),
    Row("__len__", "shared", lambda f, a: len(f.db)),
    Row("__contains__", "shared", lambda f, a: f.first in f.db),
    Row("node_count", "shared", lambda f, a: f.db.node_count()),
    Row("dim", "shared", lambda f, a: f.db.dim()),
    Row("dtype", "shared", lambda f, a: f.db.dtype),
    Row("reserve_nodes", "exclusive", lambda f, a: f.db.reserve_nodes(NODES * (a + 1))),
    Row("set_sync_mode", "exclusive", lambda f, a: f.db.set_sync_mode("off")),
    Row("estimated_memory", "shared", lambda f, a: f.db.estimated_memory()),
    Row("set_memory_limit", "exclusive", lambda f, a: f.db.set_memory_limit()),
    Row("set_auto_build_tarvik", "exclusive", lambda f, a: f.db.set_auto_build_tarvik(True)),
    Row("insert", "exclusive", lambda f, a: f.db.insert(query(a), {"a": a})),
    Row("insert_with_id", "exclusive", lambda f, a: f.db.insert_with_id(f.fresh_id(), query(a), None)),
    Row("delete", "exclusive", lambda f, a: f.db.delete(f.first + a)),
    Row("link", "exclusive", lambda f, a: f.db.link(f.first, f.first + 2 + a, "skip")),
    Row("unlink", "exclusive", lambda f, a: f.db.unlink(f.first + a, f.first + a + 1)),
    Row("update_payload", "exclusive", lambda f, a: f.db.update_payload(f.first, {"v": a})),
    Row("update_vector", "exclusive", lambda f, a: f.db.update_vector(query(a), f.first)),
    Row("patch_payload", "exclusive", lambda f, a: f.db.patch_payload(f.patched or f.first, {"$inc": {"visits": 1}}),
        lambda f, a: f.large_payload_node()),
    Row("transaction", "shared", lambda f, a: f.db.transaction()),
    Row("Transaction.insert", None, lambda f, a: f.tx.insert(query(a), None), lambda f, a: f.filled_transaction()),
    Row("Transaction.pending_count", None, lambda f, a: f.tx.pending_count(), lambda f, a: f.filled_transaction()),
    Row("Transaction.rollback", None, lambda f, a: f.tx.rollback(), lambda f, a: f.filled_transaction()),
    Row("Transaction.commit", "exclusive", lambda f, a: f.tx.commit(), lambda f, a: f.filled_transaction()),
    Row("batch_insert", "exclusive", lambda f, a: f.db.batch_insert(vectors(BATCH, a), [None] * BATCH)),
    Row("batch_insert_with_ids", "exclusive",
        lambda f, a: f.db.batch_insert_with_ids(f.fresh_ids(), vectors(BATCH, a), [None] * BATCH)),
    Row("compact", "exclusive", lambda f, a: f.db.compact(), lambda f, a: f.dirty()),
    Row("migrate", "shared", lambda f, a: f.db.migrate(str(f.tmp_path / f"m{a}.dvz"), 8)),
    Row("enable_auto_compaction", "exclusive", lambda f, a: f.db.enable_auto_compaction(3600),
        lambda f, a: f.db.disable_auto_compaction()),
    Row("disable_auto_compaction", "exclusive", lambda f, a: f.db.disable_auto_compaction()),
    Row("publish_generation_manifest", "exclusive",
        lambda f, a: f.db.publish_generation_manifest(f"g{a}"), lambda f, a: f.dirty()),
    Row("search", "shared", lambda f, a: f.db.search(query(a), top_k=10, min_score=-1.0), releases=True),
    Row("search_hybrid", "shared", lambda f, a: f.db.search_hybrid(query(a), "word7 text", top_k=10), releases=True),
    Row("search_advanced", "shared",
        lambda f, a: f.db.search_advanced(query(a), top_k=10, force_brute_force=True), releases=True),
    Row("search_grouped", "shared", lambda f, a: f.db.search_grouped(query(a), top_k=10), releases=True),
    Row("search_with_context", "shared", lambda f, a: f.db.search_with_context(query(a), top_k=10), releases=True),
    Row("search_batch", "shared", lambda f, a: f.db.search_batch(vectors(8, a), top_k=10), releases=True),
    Row("search_exact", "shared", lambda f, a: f.db.search_exact(query(a), 10)),
    Row("search_graph_first", "shared",
        lambda f, a: f.db.search_graph_first(query(a), list(range(f.first, f.first + NODES)), 10)),
    Row("clear_search_state", "shared", lambda f, a: f.db.clear_search_state()),
    Row("index_text", "exclusive", lambda f, a: f.db.index_text(f.first, f"fresh text {a}")),
    Row("index_keyword", "exclusive", lambda f, a: f.db.index_keyword(f.first, f"fresh keyword {a}")),
    Row("build_text_index", "exclusive", lambda f, a: f.db.build_text_index()),
    Row("set_hook", "exclusive", lambda f, a: f.db.set_hook(object())),
    Row("clear_hook", "exclusive", lambda f, a: f.db.clear_hook()),
    Row("load_ffi_hook", "exclusive", lambda f, a: load_missing_library(f)),
    Row("get", "shared", lambda f, a: f.db.get(f.first + 5)),
    Row("get_payload", "shared", lambda f, a: f.db.get_payload(f.first + 5)),
    Row("get_edges", "shared", lambda f, a: f.db.get_edges(f.first + 5)),
    Row("get_incoming_edges", "shared", lambda f, a: f.db.get_incoming_edges(f.first + 5)),
    Row("all_node_ids", "shared", lambda f, a: f.db.all_node_ids()),
    Row("neighbors", "shared", lambda f, a: f.db.neighbors(f.first, NODES)),
    Row("reachable", "shared", lambda f, a: f.db.reachable(f.first, max_depth=1000, max_visited_nodes=10 * NODES)),
    Row("leiden_cluster", "shared", lambda f, a: f.db.leiden_cluster(max_iterations=3)),
    Row("iql", "shared", lambda f, a: f.db.iql("FIND {name: 'n7'} RETURN n")),
    Row("iql_mut", "exclusive", lambda f, a: f.db.iql_mut(f"MATCH (n {{name: 'n{a}'}}) SET n.seen == 1")),
    Row("create_index", "exclusive", lambda f, a: f.db.create_index("name"), lambda f, a: f.db.drop_index("name")),
    Row("drop_index", "exclusive", lambda f, a: f.db.drop_index("name"), lambda f, a: f.db.create_index("name")),
    Row("init_logger", None, lambda f, a: dazevizer.init_logger(), new_logger_options),
]
KEEPING = [row for row in ROWS if not row.releases]


def ids_of(rows):
    return [row.name for row in rows]


def moved_during(counter, f, row, attempts):
    """Whether the count moved during the row's call in any of `attempts` tries."""
    for attempt in range(attempts):
        row.prepare(f, attempt)
        before = counter.count
        row.call(f, attempt)
        if counter.count != before:
            return True
    return False


@pytest.mark.parametrize("row", ROWS, ids=ids_of(ROWS))
def test_only_the_searches_let_other_threads_run(big, counter, row):
    if row.releases:
        assert moved_during(counter, big, row, RELEASE_ATTEMPTS), f"{row.name} kept the interpreter lock"
    else:
        assert not moved_during(counter, big, row, KEEP_ATTEMPTS), f"{row.name} let another thread run"


def compaction_sleeping(f, _attempt=0):
    f.db.enable_auto_compaction(3600)
    time.sleep(0.05)  # the new thread is in its first sleep step, not still starting


JOINING = [
    Row("enable_auto_compaction, thread running", "exclusive", lambda f, a: f.db.enable_auto_compaction(3600),
        compaction_sleeping),
    Row("disable_auto_compaction, thread running", "exclusive", lambda f, a: f.db.disable_auto_compaction(),
        compaction_sleeping),
]


@pytest.mark.parametrize("row", JOINING, ids=ids_of(JOINING))
def test_joining_a_compaction_thread_lets_other_threads_run(big, counter, row):
    # The join waits for the old thread's sleep step to end, or for its whole cycle when one runs.
    assert moved_during(counter, big, row, RELEASE_ATTEMPTS), f"{row.name} kept the interpreter lock"


@pytest.mark.parametrize("row", KEEPING, ids=ids_of(KEEPING))
def test_a_call_on_another_thread_takes_its_turn(big, row):
    # One thread repeats the row's call while another reads and changes a setting on the same object
    # (a shared and an exclusive use). Neither ever meets the other's use of the object. The probes
    # pause while a try is prepared: a preparation may wait in the engine (a join), which is not
    # what is measured.
    started = threading.Event()
    done = threading.Event()
    preparing = threading.Lock()
    errors = []

    def probe():
        started.set()
        while not done.is_set():
            try:
                with preparing:
                    big.db.node_count()
                    big.db.set_memory_limit()
            except BaseException as error:  # noqa: BLE001 - handed to the test
                errors.append(f"probe: {error!r}")
                return
            time.sleep(0)

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    assert started.wait(10)
    try:
        for attempt in range(KEEP_ATTEMPTS):
            with preparing:
                row.prepare(big, attempt)
            row.call(big, attempt)
    except BaseException as error:  # noqa: BLE001
        errors.append(f"{row.name}: {error!r}")
    finally:
        done.set()
        prober.join(60)
    assert not prober.is_alive()
    assert errors == []


def test_during_a_search_changes_are_refused_and_shared_calls_run(big):
    # Every exclusive use is refused at once while a search is in the engine on another thread, before
    # it converts an argument; every shared call runs beside the search.
    gate = Gate()
    big.db.set_hook(gate)
    big.filled_transaction()
    outcome = {}

    def search():
        outcome["hits"] = big.db.search(query(0), top_k=10, min_score=-1.0)

    searching = threading.Thread(target=search, daemon=True)
    searching.start()
    assert gate.inside.wait(60)
    seen = {}
    try:
        for row in ROWS:
            if row.use is None:
                continue
            try:
                row.call(big, 0)
                seen[row.name] = "ran"
            except RuntimeError as error:
                seen[row.name] = str(error)
    finally:
        gate.go.set()
        searching.join(60)
    assert not searching.is_alive() and len(outcome["hits"]) == 10
    expected = {row.name: "Already borrowed" if row.use == "exclusive" else "ran" for row in ROWS if row.use}
    assert seen == expected


# Daemon threads in calls whose argument conversion runs Python code, which gives the interpreter lock up
# now and then, while the main thread returns without closing: the finalising interpreter ends them
# inside those calls, and the ending unwinds through the methods' frames.
CONVERSIONS_AT_EXIT = """
    import sys, threading, time
    from dazevizer import DazevizER

    db = DazevizER(sys.argv[1], dim=2)
    db.insert([1.0, 0.0], {"a": 1})

    def busy():
        return sum(i for i in range(2000))

    class SlowIndex:
        def __index__(self):
            busy()
            return 1

    class SlowFloat:
        def __float__(self):
            busy()
            return 0.5

    def forever(call):
        while True:
            try:
                call()
            except RuntimeError:  # the calls find the object in use
                pass

    for call in (lambda: db.get(SlowIndex()), lambda: db.update_payload(SlowIndex(), {"b": 2}),
                 lambda: db.search([SlowFloat(), SlowFloat()])):
        threading.Thread(target=forever, args=(call,), daemon=True).start()
    time.sleep(0.3)
"""


def test_the_process_ends_normally_while_daemon_threads_convert_arguments(tmp_path):
    faults = bad_endings(CONVERSIONS_AT_EXIT, tmp_path)
    assert not faults, f"{len(faults)} of 20 runs ended badly, the first: {faults[0]}"
