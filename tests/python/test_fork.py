"""A database object after os.fork(): the child may not use, flush or even drop it through the parent's
descriptors, and the parent's files and lock stay exactly the parent's. Each case runs in a child
interpreter (run_child), so the forks leave pytest's own process alone."""
import json
import os
import pathlib

import pytest

import dazevizer
from conftest import run_child

# Children must answer within a few seconds.
pytestmark = pytest.mark.serial

OPENED_ELSEWHERE = "在另一个进程中打开"  # the Chinese half of the refusal; the English half is checked too

CHILD_USES_THE_PARENTS_DATABASE = """
    import gc, json, os, sys
    from dazevizer import DazevizER

    path = sys.argv[1]
    db = DazevizER(path, dim=2, sync_mode="full")
    db.insert([1.0, 0.0], {"who": "before"})
    db.flush()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        calls = [
            ("insert", lambda: db.insert([0.0, 1.0], {"who": "child"})),
            ("flush", db.flush),
            ("close", db.close),
            ("len", lambda: len(db)),
            ("contains", lambda: 1 in db),
            ("repr", lambda: repr(db)),
            ("dtype", lambda: db.dtype),
            ("node_count", db.node_count),
            ("search", lambda: db.search([1.0, 0.0], top_k=1)),
            ("enter", db.__enter__),
            ("exit", lambda: db.__exit__(None, None, None)),
            ("transaction", db.transaction),
            ("migrate", lambda: db.migrate(path + ".child", 3)),
        ]
        outcomes = {}
        for name, call in calls:
            try:
                call()
                outcomes[name] = "returned"
            except BaseException as error:  # noqa: BLE001 - every outcome is reported to the parent
                outcomes[name] = [type(error).__name__, str(error)]
        del calls, call
        del db
        gc.collect()
        os.write(write, json.dumps(outcomes).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        print(pipe.read())
    assert os.waitpid(pid, 0)[1] == 0
    db.insert([0.5, 0.5], {"who": "parent"})
    db.close()
"""


def test_a_forked_child_is_refused_every_use_and_the_parents_writes_stand(tmp_path):
    path = str(tmp_path / "db.dvz")
    child = run_child(CHILD_USES_THE_PARENTS_DATABASE, path, timeout=120)
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout)
    for name, outcome in outcomes.items():
        assert outcome != "returned", name
        kind, text = outcome
        assert kind == "RuntimeError", (name, outcome)
        assert OPENED_ELSEWHERE in text and "opened in another process" in text and path in text, (name, text)

    from dazevizer import DazevizER
    reopened = DazevizER(path, dim=2, access_mode="read_only")
    assert {i: reopened.get_payload(i) for i in reopened.all_node_ids()} == {1: {"who": "before"},
                                                                             2: {"who": "parent"}}
    assert not any(name.startswith("db.dvz.child") for name in (p.name for p in tmp_path.iterdir()))
    reopened.close()


# The child ends three ways: a normal interpreter exit (atexit handlers, module teardown, collection),
# an explicit drop and collection, and dropping a database that holds itself through its hook, which
# only the cycle collector can drop.
CHILD_LEAVES_THE_DATABASE_ALONE = """
    import gc, os, sys
    from dazevizer import DazevizER

    path, ending = sys.argv[1], sys.argv[2]
    db = DazevizER(path, dim=2, sync_mode="off")
    db.enable_auto_compaction(3600)
    for i in range(5):
        db.insert([1.0, float(i)], {"who": "parent", "i": i})

    class Hook:
        def __init__(self, db):
            self.db = db

    if ending == "hook cycle":
        db.set_hook(Hook(db))
    before = open(path + ".wal", "rb").read()
    pid = os.fork()
    if pid == 0:
        if ending == "interpreter exit":
            sys.exit(0)
        del db
        gc.collect()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert open(path + ".wal", "rb").read() == before, "the child wrote to the log"
    db.clear_hook()
    db.close()
    reopened = DazevizER(path, dim=2, access_mode="read_only")
    assert sorted(reopened.get_payload(i)["i"] for i in reopened.all_node_ids()) == [0, 1, 2, 3, 4]
    reopened.close()
"""


def test_a_forked_child_that_leaves_the_database_alone_writes_nothing(tmp_path):
    for ending in ["interpreter exit", "drop and collect", "hook cycle"]:
        path = str(tmp_path / f"{ending.replace(' ', '-')}.dvz")
        child = run_child(CHILD_LEAVES_THE_DATABASE_ALONE, path, ending, timeout=120)
        assert child.returncode == 0, (ending, child.stderr)


CHILD_OUTLIVES_THE_PARENTS_CLOSE = """
    import os, sys
    from dazevizer import DazevizER

    path, mode = sys.argv[1], sys.argv[2]
    if mode == "read_only":
        DazevizER(path, dim=2).close()
    db = DazevizER(path, dim=2, access_mode=mode)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(write)
        os.read(read, 1)  # lives on until the parent has reopened the database
        os._exit(0)
    os.close(read)
    db.close()
    writer = DazevizER(path, dim=2)
    writer.insert([1.0, 0.0], {})
    writer.close()
    os.write(write, b"x")
    assert os.waitpid(pid, 0)[1] == 0
"""


def test_a_forked_child_does_not_keep_the_database_locked_after_the_parent_closes_it(tmp_path):
    for mode in ["read_write", "read_only"]:
        child = run_child(CHILD_OUTLIVES_THE_PARENTS_CLOSE, str(tmp_path / f"{mode}.dvz"), mode, timeout=120)
        assert child.returncode == 0, (mode, child.stderr)


# The parent's batch workers exist only in the parent: a child forked while they search must not wait
# for them. Each child fills a database of its own, then batch-searches it on two workers and scans it
# exactly; an alarm ends a child that hangs, and the first one ends the run.
CHILDREN_SEARCH_WHILE_THE_PARENT_BATCH_SEARCHES = """
    import os, signal, sys, threading
    from dazevizer import DazevizER

    directory, forks = sys.argv[1], int(sys.argv[2])
    queries = [[1.0, float(i), 0.5, 0.0] for i in range(16)]

    def filled(name):
        db = DazevizER(os.path.join(directory, name), dim=4, sync_mode="off")
        db.batch_insert([[float(i % 7), float(i % 11), 1.0, float(i % 3)] for i in range(2000)],
                        [{"i": i} for i in range(2000)])
        return db

    parent = filled("parent.dvz")
    stop = threading.Event()

    def search_all_along():
        while not stop.is_set():
            parent.search_batch(queries * 16, parallelism=0)

    searcher = threading.Thread(target=search_all_along)
    searcher.start()
    outcomes = []
    for k in range(forks):
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            db = filled(f"child{k}.dvz")
            batch = db.search_batch(queries, parallelism=2)
            exact = db.search_exact(queries[0], top_k=5)
            os._exit(0 if len(batch) == len(queries) and len(exact) == 5 else 1)
        outcomes.append(os.waitpid(pid, 0)[1])
        if outcomes[-1] != 0:
            break
    stop.set()
    searcher.join()
    print(outcomes)
"""


def test_children_forked_while_the_parent_batch_searches_search_in_batches_too(tmp_path):
    child = run_child(CHILDREN_SEARCH_WHILE_THE_PARENT_BATCH_SEARCHES, str(tmp_path), "20", timeout=300)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [0] * 20


# The getenv preloaded by the next test (tests/python/held_getenv), beside the package.
HELD_GETENV = pathlib.Path(dazevizer.__file__).parent.parent / "held_getenv" / "libheld_getenv.so"

# A child forked while another thread of the parent is halfway through a one-time set-up, caught by the
# preloaded library at a step it holds until the parent lets it go: the similarity kernel's choice as it
# reads its switch (a search), or the process's first parallel call (a batch search, which leaves the
# interpreter lock) at the first step of it the library can hold: the start of the pool's first worker,
# with the pool's start under way. The child fills a database of its own
# (too few rows for the fill to start the workers) and searches it every way; an alarm ends a child
# that waits for what the parent's thread holds, which it must never do.
CHILD_FORKED_WHILE_THE_PARENT_SETS_UP = """
    import ctypes, json, os, select, signal, sys, threading
    from dazevizer import DazevizER

    directory, dtype, arm, held, call = sys.argv[1:6]
    rows = [[(i * 7 + k) % 13 for k in range(4)] for i in range(200)]

    def filled(name):
        db = DazevizER(os.path.join(directory, name), dim=4, dtype=dtype, sync_mode="off")
        db.batch_insert(rows, [{"i": i} for i in range(len(rows))])
        return db

    parent = filled("parent.dvz")
    entered_read, entered_write = os.pipe()
    release_read, release_write = os.pipe()
    calls = {"search": lambda: parent.search(rows[0], top_k=5),
             "search_batch": lambda: parent.search_batch(rows[:8], top_k=5, parallelism=2)}

    def armed_call():
        # Armed on the searching thread, after its own start.
        assert getattr(ctypes.CDLL(None), arm)(held.encode(), entered_write, release_read) == 0
        calls[call]()

    searcher = threading.Thread(target=armed_call)
    searcher.start()
    assert select.select([entered_read], [], [], 60)[0], "the held step was never reached"
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        db = filled("child.dvz")
        found = [len(db.search(rows[0], top_k=5)), len(db.search_batch(rows[:8], top_k=5, parallelism=2)),
                 len(db.search_exact(rows[0], top_k=5))]
        os._exit(0 if found == [5, 8, 5] else 1)
    status = os.waitpid(pid, 0)[1]
    os.write(release_write, b"x")
    searcher.join()
    print(json.dumps(status))
"""


@pytest.mark.skipif(not HELD_GETENV.exists(), reason="the holding getenv was not built")
@pytest.mark.parametrize("dtype, arm, held, call", [
    *((dtype, "held_getenv_arm", "ILVAREN_NO_AVX512", "search") for dtype in ["f32", "f16", "u64"]),
    ("f32", "held_getenv_or_thread_start_arm", "DAZEVIZER_READ_BY_NONE", "search_batch"),
])
def test_a_child_forked_while_the_parent_sets_up_searches_all_the_same(tmp_path, dtype, arm, held, call):
    child = run_child(CHILD_FORKED_WHILE_THE_PARENT_SETS_UP, str(tmp_path), dtype, arm, held, call, timeout=120,
                      preload=HELD_GETENV)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == 0, "the child hung (14: ended by its alarm) or searched wrongly (256)"


# A child held up before the module's fork handler runs (a debugger that keeps new children stopped, a
# stop signal that arrives early): here a handler registered ahead of the module's, which waits for a
# signal. The parent's fork comes back all the same, and once the child is gone the parent's locks
# are its own again.
CHILD_HELD_BEFORE_THE_FORK_HANDLER = """
    import ctypes, os, signal, sys
    libc = ctypes.CDLL(None)
    # Child handlers run in the order they were registered: this one comes before the module's, which
    # is registered when the first database file is opened.
    assert libc.__register_atfork(None, None, ctypes.cast(libc.pause, ctypes.c_void_p), None) == 0
    from dazevizer import DazevizER

    path = sys.argv[1]
    db = DazevizER(path, dim=2)
    db.insert([1.0, 0.0], {})
    pid = os.fork()
    if pid == 0:
        os._exit(0)  # not reached while the child waits in the first handler
    os.kill(pid, signal.SIGKILL)
    assert os.waitpid(pid, 0)[1] == signal.SIGKILL
    db.close()
    reopened = DazevizER(path, dim=2)
    assert len(reopened) == 1
    reopened.close()
"""


def test_a_child_held_before_the_fork_handler_does_not_hold_up_the_parents_fork(tmp_path):
    child = run_child(CHILD_HELD_BEFORE_THE_FORK_HANDLER, str(tmp_path / "db.dvz"), timeout=60)
    assert child.returncode == 0, child.stderr


# A child forked while a call of another thread waits: the parent's database call waits for its
# compaction thread (disable_auto_compaction), and in "transaction" a third thread's commit waits for
# that call's turn. The threads stay in the parent, their uses of the objects cross the fork as taken.
# The child makes each call in turn and reports it before and after; a call that does not come back
# within the deadline ends the child and is reported as hung.
CHILD_OF_A_WAITING_CALL = """
    import json, os, select, signal, sys, threading, time
    from dazevizer import DazevizER

    path, waiting = sys.argv[1], sys.argv[2]
    db = DazevizER(path, dim=2, sync_mode="off")
    db.insert([1.0, 0.0], {"n": 1})
    tx = db.transaction()
    tx.insert([0.0, 1.0], {"n": 2})
    db.enable_auto_compaction(3600)
    time.sleep(0.05)  # the compaction thread is in its first sleep step
    # The interpreter never takes the lock from a thread by itself: each thread below runs until it
    # waits, so both waits have begun when the fork comes.
    sys.setswitchinterval(1000.0)
    threads = [threading.Thread(target=db.disable_auto_compaction)]
    if waiting == "transaction":
        threads.append(threading.Thread(target=tx.commit))
    for thread in threads:
        thread.start()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        sys.setswitchinterval(0.005)
        os.close(read)
        calls = [
            ("repr(tx)", lambda: repr(tx)), ("tx.pending_count", tx.pending_count),
            ("tx.insert", lambda: tx.insert([0.5, 0.5], None)), ("tx.commit", tx.commit),
            ("tx.rollback", tx.rollback), ("leaving the with block", lambda: tx.__exit__(None, None, None)),
            ("db.get", lambda: db.get(1)), ("len(db)", lambda: len(db)), ("repr(db)", lambda: repr(db)),
            ("db.insert", lambda: db.insert([0.5, 0.5], None)), ("db.transaction", db.transaction),
            ("db.flush", db.flush), ("db.close", db.close),
        ]
        for name, call in calls:
            os.write(write, (json.dumps(["begin", name]) + "\\n").encode())
            try:
                call()
                outcome = "returned"
            except BaseException as error:  # noqa: BLE001 - every outcome is reported to the parent
                outcome = [type(error).__name__, str(error)]
            os.write(write, (json.dumps(["end", name, outcome]) + "\\n").encode())
        os._exit(0)
    sys.setswitchinterval(0.005)
    os.close(write)
    outcomes, pending, current = {}, b"", None
    deadline = time.monotonic() + 10
    while True:
        ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            outcomes[current] = "hung"
            os.kill(pid, signal.SIGKILL)
            break
        chunk = os.read(read, 65536)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\\n")
        for line in lines:
            step = json.loads(line)
            if step[0] == "begin":
                current = step[1]
                deadline = time.monotonic() + 10
            else:
                outcomes[step[1]] = step[2]
    os.waitpid(pid, 0)
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert db.get(2 if waiting == "transaction" else 1) is not None
    db.close()
    print(json.dumps(outcomes))
"""


def test_a_child_forked_while_a_call_waits_is_refused_every_call_at_once(tmp_path):
    for waiting in ["database", "transaction"]:
        path = str(tmp_path / f"{waiting}.dvz")
        child = run_child(CHILD_OF_A_WAITING_CALL, path, waiting, timeout=120)
        assert child.returncode == 0, (waiting, child.stderr)
        outcomes = json.loads(child.stdout)
        assert len(outcomes) == 13, (waiting, outcomes)
        for name, outcome in outcomes.items():
            assert outcome not in ("hung", "returned"), (waiting, name, outcome)
            kind, text = outcome
            assert kind == "RuntimeError" and OPENED_ELSEWHERE in text and path in text, (waiting, name, text)


# A child of a process whose batch searches started the workers leaves through exit(), with its output
# written: nothing it inherited from the parent's workers holds it there.
CHILD_EXITS_AFTER_THE_PARENTS_WORKERS = """
    import os, sys, time
    from dazevizer import DazevizER

    db = DazevizER(sys.argv[1], dim=2)
    db.batch_insert([[1.0, float(i)] for i in range(100)], [None] * 100)
    assert len(db.search_batch([[1.0, 0.0], [0.0, 1.0]], top_k=3)) == 2
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        sys.stdout = os.fdopen(write, "w")
        print("written by the child")  # buffered until the exit
        sys.exit(7)
    os.close(write)
    deadline = time.monotonic() + 60
    while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if not ended[0]:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    with os.fdopen(read) as pipe:
        print(ended[0] != 0 and os.waitstatus_to_exitcode(ended[1]), pipe.read().strip())
"""


def test_a_child_of_a_process_with_workers_ends_at_exit_with_its_output(tmp_path):
    child = run_child(CHILD_EXITS_AFTER_THE_PARENTS_WORKERS, str(tmp_path / "db.dvz"), timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["7", "written", "by", "the", "child"]


# A fork from a hook on the calling thread while the parent's batch workers hold queries of the same
# batch: the child has only that thread, so the batch cannot end there. It fails in the child at once,
# and the child's own databases search in batches after it. On two processors the pool has one worker,
# which holds its chunk in the hook until the fork: the other chunk is the caller's.
FORK_FROM_A_HOOK_MID_BATCH = """
    import json, os, signal, sys, threading
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    from dazevizer import DazevizER

    def filled(path):
        db = DazevizER(path, dim=4, sync_mode="off")
        db.batch_insert([[float(i % 7), float(i % 11), 1.0, float(i % 3)] for i in range(2000)], [None] * 2000)
        return db

    db = filled(sys.argv[1] + "/parent.dvz")
    queries = [[1.0, float(i), 0.5, 0.0] for i in range(400)]
    db.search_batch(queries, top_k=3, parallelism=2)  # the workers are up
    caller = threading.get_ident()
    worker_in, forked = threading.Event(), threading.Event()
    seen = {"calls": 0, "pid": None}

    class ForkOnTheCaller:
        def on_pre_search(self, query, ctx):
            if threading.get_ident() != caller:
                worker_in.set()
                forked.wait(10)
                return None
            seen["calls"] += 1
            if seen["calls"] == 2:  # the caller's first query in the loop, after the batch's first
                worker_in.wait(10)
                seen["pid"] = os.fork()
                if seen["pid"] == 0:
                    signal.alarm(10)
                else:
                    forked.set()
            return None

    db.set_hook(ForkOnTheCaller())
    try:
        outcome = [len(hits) for hits in db.search_batch(queries, top_k=3, parallelism=2)]
    except RuntimeError as error:
        outcome = str(error)
    if seen["pid"] == 0:
        after = filled(sys.argv[1] + "/child.dvz").search_batch(queries[:32], top_k=3, parallelism=2)
        print(json.dumps([outcome, [len(hits) for hits in after]]), flush=True)
        os._exit(0)
    child = os.waitpid(seen["pid"], 0)[1]
    print(json.dumps([outcome, child]))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
def test_a_child_forked_from_a_hook_mid_batch_fails_the_batch_and_searches_after(tmp_path):
    run = run_child(FORK_FROM_A_HOOK_MID_BATCH, str(tmp_path), timeout=60)
    assert run.returncode == 0, run.stderr
    child, parent = map(json.loads, run.stdout.splitlines())
    assert parent == [[3] * 400, 0]
    assert "parallel loop begun before the process forked" in child[0]
    assert child[1] == [3] * 32


# The same fork from a hook on one of the parent's workers: in the child that thread, the only one,
# finishes its chunk and the rest of the loop, and then cannot go back to a program that runs on a
# thread the child does not have. It ends, saying why, with a status that reports no success, rather
# than sleeping as a worker of no pool with every signal blocked or passing for a program that ran.
FORK_FROM_A_HOOK_ON_A_WORKER = """
    import json, os, sys, threading, time
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    from dazevizer import DazevizER

    db = DazevizER(sys.argv[1] + "/parent.dvz", dim=4, sync_mode="off")
    db.batch_insert([[float(i % 7), float(i % 11), 1.0, float(i % 3)] for i in range(2000)], [None] * 2000)
    queries = [[1.0, float(i), 0.5, 0.0] for i in range(400)]
    db.search_batch(queries, top_k=3, parallelism=2)  # the worker is up
    caller = threading.get_ident()
    forked = {}

    class ForkOnAWorker:
        def on_pre_search(self, query, ctx):
            if threading.get_ident() != caller and not forked:
                forked["pid"] = os.fork()
            return None

    db.set_hook(ForkOnAWorker())
    hits = db.search_batch(queries, top_k=3, parallelism=2)
    if not forked["pid"]:
        print("the child ran the program on")
    ends = time.monotonic() + 10
    while time.monotonic() < ends and (ended := os.waitpid(forked["pid"], os.WNOHANG)) == (0, 0):
        time.sleep(0.01)
    if ended == (0, 0):
        os.kill(forked["pid"], 9)
    print(json.dumps([[len(h) for h in hits] == [3] * 400, ended != (0, 0) and os.waitstatus_to_exitcode(ended[1])]))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
def test_a_child_forked_from_a_hook_on_a_worker_ends_once_its_chunk_does_and_reports_a_failure(tmp_path):
    run = run_child(FORK_FROM_A_HOOK_ON_A_WORKER, str(tmp_path), timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [True, 1]
    assert "A child forked on one of the engine's worker threads cannot run the rest of its program" in run.stderr
