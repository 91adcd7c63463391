"""Search hooks from Python: installing them (set_hook, clear_hook, load_ffi_hook), what a Python hook
sees and what its answers do to a search, C hook libraries, and the collector with a hook that holds
its own database."""
import ctypes.util
import gc
import inspect
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import weakref

import numpy
import pytest

import dazevizer
from conftest import bad_endings, run_child
from dazevizer import DazevizER

LOAD_FAILED = "加载 FFI Hook 失败: Hook 加载失败 (Hook load error): 无法加载外置 Hook 动态库 (Failed to load FFI Hook library) "
HOOK_DEPTH = "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作"


def ffi_hook(name):
    """A C hook library built with the module (tests/python/ffi_hook), beside the package by default."""
    folder = os.environ.get("DAZEVIZER_TEST_HOOK_DIR") or pathlib.Path(dazevizer.__file__).parent.parent / "ffi_hook"
    path = pathlib.Path(folder) / f"lib{name}.so"
    assert path.exists(), f"{path} is missing: build the test hook libraries (make build)"
    return str(path)


class Hook:
    """An empty hook object the tests can hold weak references to."""


def released(ref):
    gc.collect()
    return ref() is None


# --- Installation -------------------------------------------------------------------------------


def test_installation_works_in_every_access_mode_and_after_close(tmp_path):
    read_only_path = str(tmp_path / "read_only.dvz")
    DazevizER(read_only_path, dim=2).close()
    read_only = DazevizER(read_only_path, dim=2, access_mode="read_only")
    closed = DazevizER(str(tmp_path / "closed.dvz"), dim=2)
    closed.close()
    for db in (read_only, closed):
        assert db.set_hook(Hook()) is None
        assert db.load_ffi_hook(ffi_hook("test_hook")) is None
        assert db.clear_hook() is None
    read_only.close()


def test_the_installed_object_lives_exactly_as_long_as_it_is_installed(db):
    first = Hook()
    first_ref = weakref.ref(first)
    db.set_hook(first)
    del first
    assert not released(first_ref)

    second = Hook()
    second_ref = weakref.ref(second)
    db.set_hook(second)
    del second
    assert released(first_ref)
    with pytest.raises(RuntimeError):
        db.load_ffi_hook("/nonexistent/libhook.so")
    assert not released(second_ref), "a failed load keeps the installed hook"

    db.load_ffi_hook(ffi_hook("test_hook"))
    assert released(second_ref)

    third = Hook()
    third_ref = weakref.ref(third)
    db.set_hook(third)
    del third
    db.clear_hook()
    assert released(third_ref)


def test_any_object_is_accepted_as_a_hook(db):
    for hook in (None, 5, "text", Hook, object(), [1, 2]):
        assert db.set_hook(hook) is None


@pytest.mark.parametrize(
    "lib_path, reason",
    [
        ("/nonexistent/libhook.so", "/nonexistent/libhook.so: cannot open shared object file: No such file or directory"),
        ("lib\0x.so", "could not create a C string from bytes"),
        ("lib\0x.so\0", "could not create a C string from bytes with trailing null"),
        # Given an empty name the loader would hand out the running program's own symbols.
        ("", "an empty path names no shared library"),
        ("\0", "an empty path names no shared library"),
    ],
    ids=["missing file", "embedded NUL", "embedded and trailing NUL", "empty", "only a trailing NUL"],
)
def test_load_failures_give_the_full_text(db, lib_path, reason):
    with pytest.raises(RuntimeError) as raised:
        db.load_ffi_hook(lib_path)
    assert str(raised.value) == f"{LOAD_FAILED}'{lib_path}': {reason}"
    assert type(raised.value) is RuntimeError


def test_a_library_with_an_unresolvable_symbol_is_refused_at_load(db):
    # Bound lazily it would load, and end the process at the first re-rank of a search.
    path = ffi_hook("test_hook_unresolved")
    with pytest.raises(RuntimeError) as raised:
        db.load_ffi_hook(path)
    assert str(raised.value).startswith(f"{LOAD_FAILED}'{path}': ")
    assert "undefined symbol: dazevizer_function_nobody_defines" in str(raised.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.load_ffi_hook(5), "argument 'lib_path': 'int' object cannot be converted to 'PyString'"),
        (lambda db: db.load_ffi_hook(b"/lib.so"), "argument 'lib_path': 'bytes' object cannot be converted to 'PyString'"),
        (lambda db: db.load_ffi_hook(), "load_ffi_hook() missing required argument 'lib_path' (pos 1)"),
        (lambda db: db.set_hook(), "set_hook() missing required argument 'hook' (pos 1)"),
        (lambda db: db.set_hook(Hook(), Hook()), "set_hook() takes at most 1 positional arguments (2 given)"),
    ],
)
def test_argument_errors(db, call, message):
    with pytest.raises(TypeError) as raised:
        call(db)
    assert str(raised.value) == message


def test_signatures_and_doc_summaries():
    cases = {
        "set_hook": (["self", "hook"], "注册一个 Python 原生 Hook 对象"),
        "clear_hook": (["self"], "清除当前已注册的 Hook，恢复为默认的零开销 NoopHook"),
        "load_ffi_hook": (["self", "lib_path"], "加载 C/C++ 动态库作为检索管线 Hook"),
    }
    for name, (parameters, summary) in cases.items():
        method = getattr(DazevizER, name)
        assert list(inspect.signature(method).parameters) == parameters
        assert method.__doc__.splitlines()[0] == summary
    set_hook_doc = DazevizER.set_hook.__doc__
    for line in (
        "on_pre_search(self, query_vector, ctx) -> Optional[list[float]]",
        "on_post_recall(self, hits, ctx) -> Optional[list[dict]]",
        "on_rerank(self, hits, ctx) -> Optional[list[dict]]",
        "on_post_search(self, hits, ctx) -> Optional[list[dict]]",
        "db.set_hook(MyHook())",
    ):
        assert line in set_hook_doc
    for symbol in ("ilvaren_recall", "ilvaren_rerank", "./libmy_plugin.so"):
        assert symbol in DazevizER.load_ffi_hook.__doc__


# --- The collector ------------------------------------------------------------------------------


class HoldsItsDatabase:
    def __init__(self, db):
        self.db = db

    def on_post_search(self, hits, ctx):
        return hits


def test_a_hook_holding_its_own_database_is_collected_and_the_path_reopens(path):
    db = DazevizER(path, dim=2)
    db.insert([1.0, 0.0], {"kept": True})
    hook = HoldsItsDatabase(db)
    hook_ref = weakref.ref(hook)
    db.set_hook(hook)
    del db, hook
    assert released(hook_ref), "the cycle database -> engine -> hook -> database was not collected"
    reopened = DazevizER(path, dim=2)  # the lock file went with the collected object
    assert reopened.get(1).payload == {"kept": True}
    reopened.close()


def test_a_cycle_through_a_replaced_hook_is_collected_too(path):
    db = DazevizER(path, dim=2)
    first = HoldsItsDatabase(db)
    first_ref = weakref.ref(first)
    db.set_hook(first)
    del first
    db.set_hook(HoldsItsDatabase(db))
    assert released(first_ref), "a replaced hook is dropped at once"
    del db
    gc.collect()
    DazevizER(path, dim=2).close()


# --- What a Python hook sees and what its answers do ----------------------------------------------

def ids(hits):
    return [h.id for h in hits]


def search(db, query=(1.0, 0.0)):
    return db.search(list(query), top_k=4, min_score=-1.0)


class Recorder:
    """Records every call with its arguments; answers nothing."""

    def __init__(self):
        self.calls = []

    def on_pre_search(self, query_vector, ctx):
        self.calls.append(("on_pre_search", query_vector, dict(ctx)))

    def on_post_recall(self, hits, ctx):
        self.calls.append(("on_post_recall", hits, dict(ctx)))

    def on_rerank(self, hits, ctx):
        self.calls.append(("on_rerank", hits, dict(ctx)))

    def on_post_search(self, hits, ctx):
        self.calls.append(("on_post_search", hits, dict(ctx)))


def test_a_hook_sees_fresh_python_copies_in_pipeline_order(filled):
    recorder = Recorder()
    filled.set_hook(recorder)
    plain = search(filled)
    assert [h.id for h in plain] == [1, 2, 3, 4]
    assert [c[0] for c in recorder.calls] == ["on_pre_search", "on_post_recall", "on_rerank", "on_post_search"]
    _, query, ctx = recorder.calls[0]
    assert query == [1.0, 0.0] and all(type(x) is float for x in query)
    assert ctx == {"custom_data": None, "abort": False}
    for _, hits, ctx in recorder.calls[1:]:
        assert ctx == {"custom_data": None}
        assert [list(h) for h in hits] == [["id", "score", "payload"]] * len(hits)
        assert all(type(h["id"]) is int and type(h["score"]) is float for h in hits)
    final = recorder.calls[3][1]
    assert final == [{"id": h.id, "score": h.score, "payload": h.payload} for h in plain]


def test_no_hook_methods_and_a_cleared_hook_change_nothing(filled):
    expected = [(h.id, h.score) for h in search(filled)]
    for hook in (Hook(), object(), None):
        filled.set_hook(hook)
        assert [(h.id, h.score) for h in search(filled)] == expected
    recorder = Recorder()
    filled.set_hook(recorder)
    filled.clear_hook()
    assert [(h.id, h.score) for h in search(filled)] == expected
    assert recorder.calls == []


def test_on_post_recall_filters(filled):
    class KeepStrong:
        def on_post_recall(self, hits, ctx):
            return [h for h in hits if h["score"] > 0.5]

    filled.set_hook(KeepStrong())
    assert ids(search(filled)) == [1, 2]


class Answer:
    """A hook whose method `name` returns `value` (called with fresh arguments each time)."""

    def __init__(self, name, value):
        setattr(self, name, lambda hits, ctx: value() if callable(value) else value)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ListOfHits(list):
    pass


class Hit(dict):
    pass


NAN = float("nan")


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("on_post_recall", None, [1, 2, 3, 4]),
        ("on_post_recall", [], []),
        ("on_post_recall", ({"id": 1, "score": 1.0},), []),  # a tuple is not a list
        ("on_post_recall", "hits", []),
        ("on_post_recall", ListOfHits([Hit(id=3, score=1.0), 7, "x", {"id": 2, "score": 0.9}]), [3, 2]),
        ("on_rerank", None, [1, 2, 3, 4]),
        ("on_rerank", [{"id": 4, "score": 1.0}, {"id": 1, "score": 0.5}], [4, 1]),
        ("on_rerank", (), []),
        ("on_post_search", [{"id": Index(3), "score": 0.25}], [3]),
        ("on_post_search", 5, []),
    ],
)
def test_returned_hit_lists(filled, name, value, expected):
    filled.set_hook(Answer(name, value))
    assert ids(search(filled)) == expected


@pytest.mark.parametrize(
    "item, hit",
    [
        ({"score": 0.9}, (0, pytest.approx(0.9, abs=1e-7), None)),
        ({"id": 2**64 - 1, "score": 1, "payload": [1, {"a": True}]}, (2**64 - 1, 1.0, [1, {"a": True}])),
        ({"id": 2**64, "score": "high"}, (0, 0.0, None)),
        ({"id": -1, "score": None, "payload": {1: "dropped", "k": (1, 2)}}, (0, 0.0, {"k": None})),
        ({"id": 1.0, "score": Index(2), "payload": float("inf")}, (0, 2.0, None)),
        ({"id": True, "score": 1e300}, (1, float("inf"), None)),
    ],
)
def test_each_hit_field_converts_or_takes_its_default(filled, item, hit):
    filled.set_hook(Answer("on_post_search", [item]))
    [result] = search(filled)
    assert (result.id, result.score, result.payload) == hit


def test_nan_scores_and_made_up_ids_reach_the_caller_without_harm(filled):
    made_up = [{"id": 2, "score": NAN}, {"id": 0, "score": 0.9}, {"id": 99, "score": 0.8}, {"id": 2, "score": 0.7}]
    filled.set_hook(Answer("on_post_search", made_up))
    result = search(filled)
    assert [h.id for h in result] == [2, 0, 99, 2]
    assert math.isnan(result[0].score)
    # As the re-ranked list it is kept as it is; as the seeds of a graph expansion, unknown ids drop out
    # and the rest is ranked, each node once, NaN last.
    filled.set_hook(Answer("on_rerank", made_up))
    assert ids(filled.search([1.0, 0.0], top_k=4, min_score=-1.0, expand_depth=2)) == [2, 0, 99, 2]
    filled.set_hook(Answer("on_post_recall", made_up))
    result = filled.search([1.0, 0.0], top_k=4, min_score=-1.0, expand_depth=2)
    assert sorted(ids(result)) == [2]
    assert math.isnan(result[0].score)


def test_the_query_can_be_replaced_by_any_sequence_of_numbers(filled):
    cases = [
        ((0.0, 1.0), 3),  # a tuple replaces the query
        ([0, 1], 3),
        (None, 1),
        (["x", 1.0], 1),  # an item that is no number leaves the query
        ("ab", 1),
        (5, 1),
    ]
    for returned, top in cases:
        filled.set_hook(Answer("on_pre_search", returned))
        assert search(filled)[0].id == top, returned


@pytest.mark.parametrize(
    "dtype, stored, query, seen",
    [
        ("f32", [[1.0, 0.0], [0.0, 1.0]], [0.25, 1.0], [0.25, 1.0]),
        ("f16", [[1.0, 0.0], [0.0, 1.0]], [0.1, 1.0], [0.0999755859375, 1.0]),  # the f16 query, widened
        ("u64", [[3, 5], [5, 3]], [2, 7], [2.0, 7.0]),
    ],
)
def test_every_element_type_shows_the_hook_a_float_query_and_takes_its_answers(open_db, dtype, stored, query, seen):
    db = open_db(dtype=dtype, dim=2)
    for i, vector in enumerate(stored, start=1):
        db.insert_with_id(i, vector, {"i": i})
    queries = []

    class Reverse:
        def on_pre_search(self, query_vector, ctx):
            queries.append(query_vector)

        def on_post_search(self, hits, ctx):
            return hits[::-1]

    plain = ids(db.search(query, top_k=2, min_score=-1.0))
    db.set_hook(Reverse())
    assert ids(db.search(query, top_k=2, min_score=-1.0)) == plain[::-1]
    assert queries == [seen]


@pytest.mark.parametrize(
    "returned, message",
    [
        ([1.0, 0.0, 0.0], "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3"),
        ([NAN, 0.0], "非法向量 (Invalid vector): Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)"),
        ([1e39, 0.0], "非法向量 (Invalid vector): Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)"),
    ],
)
def test_a_replaced_query_that_cannot_be_searched_fails_the_search(filled, returned, message):
    filled.set_hook(Answer("on_pre_search", returned))
    with pytest.raises(RuntimeError) as raised:
        search(filled)
    assert str(raised.value) == message


class Aborting:
    def __init__(self, value, then_raise=False):
        self.value = value
        self.then_raise = then_raise

    def on_pre_search(self, query_vector, ctx):
        ctx["abort"] = self.value
        if self.then_raise:
            raise ValueError("after setting abort")


@pytest.mark.parametrize(
    "hook, aborted",
    [
        (Aborting(True), True),
        (Aborting(numpy.bool_(True)), True),
        (Aborting(True, then_raise=True), False),
        (Aborting(1), False),
        (Aborting("yes"), False),
        (Aborting(False), False),
    ],
)
def test_abort_from_on_pre_search(filled, hook, aborted):
    filled.set_hook(hook)
    hits, ctx = filled.search_with_context([1.0, 0.0], top_k=4, min_score=-1.0)
    assert ctx.aborted is aborted
    assert (hits == []) is aborted
    assert (search(filled) == []) is aborted


def test_hook_failures_are_swallowed(filled):
    expected = ids(search(filled))

    class Raises:
        def __getattr__(self, name):
            if name.startswith("on_"):
                raise KeyError(name)  # even the lookup fails
            raise AttributeError(name)

    class Fails:
        on_post_recall = 5  # not callable

        def on_pre_search(self, query_vector, ctx):
            raise RuntimeError("pre")

        def on_rerank(self, hits, ctx):
            raise ZeroDivisionError

        def on_post_search(self, *too_many, **unused):
            raise TypeError("post")

    for hook in (Raises(), Fails()):
        filled.set_hook(hook)
        assert ids(search(filled)) == expected


def test_methods_are_looked_up_at_every_call_and_changes_to_copies_are_not_read(filled):
    hook = Hook()
    filled.set_hook(hook)
    assert ids(search(filled)) == [1, 2, 3, 4]
    hook.on_post_search = lambda hits, ctx: hits[-1:]
    assert ids(search(filled)) == [4]

    def changes_in_place(hits, ctx):
        hits.clear()
        ctx["custom_data"] = {"changed": True}

    def changes_query(query_vector, ctx):
        query_vector[:] = [0.0, 1.0]

    hook.on_post_search = changes_in_place
    hook.on_post_recall = changes_in_place
    hook.on_pre_search = changes_query
    hits, ctx = filled.search_with_context([1.0, 0.0], top_k=4, min_score=-1.0)
    assert ids(hits) == [1, 2, 3, 4]
    assert ctx.custom_data is None


def test_calls_from_inside_a_hook(filled, open_db):
    other = open_db(dim=2)
    seen = {}

    class Reentrant:
        def on_post_recall(self, hits, ctx):
            for name, call in {
                "insert own": lambda: filled.insert([0.5, 0.5], None),
                "set_hook own": lambda: filled.set_hook(None),
                "insert other": lambda: other.insert([0.5, 0.5], None),
                "get": lambda: filled.get(2).payload,
                "search_exact": lambda: [h.id for h in filled.search_exact([0.0, 1.0], 1)],
            }.items():
                try:
                    seen[name] = call()
                except RuntimeError as error:
                    seen[name] = str(error)

    filled.set_hook(Reentrant())
    assert ids(search(filled)) == [1, 2, 3, 4]
    assert seen == {
        "insert own": "Already borrowed",  # the search holds the object: the insert never starts
        "set_hook own": "Already borrowed",
        "insert other": HOOK_DEPTH,  # the thread is inside a hook, whatever the database
        "get": {"n": 2},
        "search_exact": [3],
    }
    assert len(filled) == 4 and len(other) == 0
    seen.clear()
    search(filled)
    assert seen["set_hook own"] == "Already borrowed", "the hook stayed installed"


# --- C hook libraries -------------------------------------------------------------------------


def test_a_c_hook_reranks_and_a_failed_load_keeps_it(filled):
    filled.load_ffi_hook(ffi_hook("test_hook"))
    expected = [(4, 4.0), (3, 3.0), (2, 2.0), (1, 1.0)]  # its re-rank scores each hit by its id
    assert [(h.id, h.score) for h in search(filled)] == expected
    with pytest.raises(RuntimeError):
        filled.load_ffi_hook("/nonexistent/libhook.so")
    assert [(h.id, h.score) for h in search(filled)] == expected
    filled.clear_hook()
    assert ids(search(filled)) == [1, 2, 3, 4]


def test_a_library_without_hook_functions_behaves_like_no_hook(filled):
    expected = [(h.id, h.score) for h in search(filled)]
    filled.load_ffi_hook(ctypes.util.find_library("m") or "libm.so.6")
    assert [(h.id, h.score) for h in search(filled)] == expected


# --- Interpreter exit -----------------------------------------------------------------------------


def test_hooks_are_skipped_once_the_interpreter_starts_to_exit(tmp_path):
    # Exit handlers run last-registered first: one registered before the import runs after the module's
    # own, when other threads may no longer take the interpreter lock and hooks are skipped; one
    # registered after the import still sees them.
    script = textwrap.dedent(
        f"""
        import atexit

        def search(when):
            hits = db.search([1.0, 0.0], min_score=-1.0)
            print(when, [h.id for h in hits], flush=True)

        atexit.register(search, "exiting")
        from dazevizer import DazevizER
        atexit.register(search, "before exit")

        class Hook:
            def on_post_search(self, hits, ctx):
                return []

        db = DazevizER({str(tmp_path / "db.dvz")!r}, dim=2)
        db.insert([1.0, 0.0], None)
        db.set_hook(Hook())
        """
    )
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["before exit []", "exiting [1]"]


# An exit handler registered before the import runs after the module's own: its calls must drop what
# they drop at once, as before the exit began. Each call runs 100,000 times; the process's resident
# memory grows by the references kept (about 90 MB for `get` when every one is kept).
CALLS_IN_AN_EARLY_EXIT_HANDLER = """
    import atexit, json, sys

    def resident():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

    def loop():
        calls = {
            "get": lambda i: db.get(1),
            "search_exact": lambda i: db.search_exact([1.0, 0.0], 2),
            "update_payload": lambda i: db.update_payload(1, {"i": i}),
        }
        growth = {}
        for name, call in calls.items():
            for i in range(1_000):
                call(i)
            before = resident()
            for i in range(100_000):
                call(i)
            growth[name] = resident() - before
        print(json.dumps(growth), flush=True)
        db.close()

    atexit.register(loop)
    from dazevizer import DazevizER

    db = DazevizER(sys.argv[1], dim=2, sync_mode="off")
    db.insert([1.0, 0.0], {"i": 0})
    db.insert([0.0, 1.0], {"i": 1})
"""


def test_calls_in_an_exit_handler_registered_before_the_import_keep_nothing_they_drop(tmp_path):
    child = run_child(CALLS_IN_AN_EARLY_EXIT_HANDLER, str(tmp_path / "db.dvz"), timeout=300)
    assert child.returncode == 0, child.stderr
    growth = json.loads(child.stdout)
    assert set(growth) == {"get", "search_exact", "update_payload"}
    assert all(grown < 20 * 1024 * 1024 for grown in growth.values()), growth


# Daemon threads run a hooked search, a hooked batch search (hooks on pool threads) and a writer beside
# auto-compaction while the main thread returns without closing: the interpreter ends them inside hook
# calls and interpreter-lock requests as it finalises.
HOOKED_SEARCHES_AT_EXIT = """
    import random, sys, threading, time
    from dazevizer import DazevizER

    db = DazevizER(sys.argv[1], dim=8)
    rng = random.Random(7)

    def vector():
        return [rng.random() for _ in range(8)]

    for i in range(2000):
        db.insert(vector(), {"i": i})
    db.enable_auto_compaction(1)

    class Hook:
        def on_pre_search(self, query, ctx):
            return [sum(query[:i + 1]) / (i + 1) for i in range(len(query))]

        def on_post_recall(self, hits, ctx):
            return sorted(hits, key=lambda hit: -hit["score"])

        def on_rerank(self, hits, ctx):
            return None

        def on_post_search(self, hits, ctx):
            return hits[:3]

    db.set_hook(Hook())

    def forever(call):
        while True:
            try:
                call()
            except RuntimeError:  # the writer and the searches find the object in use
                pass

    for call in (lambda: db.search(vector(), min_score=-1.0),
                 lambda: db.search_batch([vector() for _ in range(16)], min_score=-1.0),
                 lambda: db.insert(vector(), {"w": 1})):
        threading.Thread(target=forever, args=(call,), daemon=True).start()
    time.sleep(0.5)
"""


def test_the_process_ends_normally_while_daemon_threads_run_hooked_searches(tmp_path):
    faults = bad_endings(HOOKED_SEARCHES_AT_EXIT, tmp_path)
    assert not faults, f"{len(faults)} of 20 runs ended badly, the first: {faults[0]}"
