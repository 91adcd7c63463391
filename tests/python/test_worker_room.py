"""Worker threads start only where they can live: never more than the processors the process may use,
only where every one has room for its stack and what it needs once it runs, and a start put off for
want of room or threads is tried again by a later call. Each case is a fresh process pinned to a few
of the processors this one may use."""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
from conftest import CHILD_PRELUDE

import dazevizer

ALLOWED = sorted(os.sched_getaffinity(0))

# Counts threads against the processors the process may use and caps address space by the room threads take.
pytestmark = pytest.mark.serial

# argv: processors, then the case's own. Threads are counted from /proc/self/task.
PINNED = """
import json, math, os, resource, sys, tempfile, time
os.sched_setaffinity(0, [int(c) for c in sys.argv[1].split(",")])
from dazevizer import DazevizER

def threads():
    return len(os.listdir("/proc/self/task"))

def answer(call):
    try:
        return call()
    except MemoryError as error:
        return str(error)
"""

TABLE = """
db = DazevizER(tempfile.mkdtemp() + "/db", dim=8)
db.batch_insert([[math.sin(i * (k + 1)) for k in range(8)] for i in range(300)], [None] * 300)
queries = [[math.cos(i * (k + 2)) for k in range(8)] for i in range(16)]
exact = lambda: [h.id for h in db.search_exact(queries[0], 5)]
batch = lambda: [[h.id for h in hits] for hits in db.search_batch(queries, top_k=5)]
"""


def run_pinned(code, processors, *args):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent))
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + PINNED + textwrap.dedent(code),
                           ",".join(map(str, processors)), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=60)


FIRST_CALLS_UNDER_A_CAP = TABLE + """
cap_address_space(int(sys.argv[2]) << 10)
print(json.dumps([answer(exact), answer(batch), threads()]))
"""


@pytest.mark.parametrize("room_kib", [12 << 10, 20 << 10, 24_640, 28 << 10])
def test_a_capped_first_parallel_call_on_one_processor_starts_no_thread_and_answers(room_kib):
    # One processor allows the runtime no worker, whatever room the address space leaves.
    run = run_pinned(FIRST_CALLS_UNDER_A_CAP, ALLOWED[:1], room_kib)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    assert run.stderr == ""
    exact, batch, threads = json.loads(run.stdout)
    free = json.loads(run_pinned(TABLE + "print(json.dumps([exact(), batch()]))", ALLOWED[:1]).stdout)
    assert [exact, batch] == free
    assert threads == 1


SHORT_THEN_ROOMY = TABLE + """
limits = resource.getrlimit(resource.RLIMIT_AS)
cap_address_space(4 << 20)
first = [answer(exact), answer(batch), threads()]
resource.setrlimit(resource.RLIMIT_AS, limits)
soon = [batch(), threads()]
time.sleep(1.2)
later = [batch(), threads()]
print(json.dumps([first, soon, later]))
"""


@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
def test_a_first_call_short_of_room_answers_and_a_later_call_starts_the_workers():
    run = run_pinned(SHORT_THEN_ROOMY, ALLOWED[:2])
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    assert run.stderr == ""
    (exact, batch, threads), (soon, soon_threads), (later, later_threads) = json.loads(run.stdout)
    assert threads == 1
    # Within a second of the short start, calls keep to the calling thread; after it, they start the worker.
    assert soon_threads == 1
    assert later == soon
    assert later_threads == 2


# The first parallel calls come from a thread of the process that keeps to one of its processors; then
# the affinity of each other thread, as soon as every worker the process's processors call for is up.
FIRST_CALLS_FROM_A_PINNED_THREAD = TABLE + """
import threading
def first_calls():
    os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    exact()
    batch()
caller = threading.Thread(target=first_calls)
caller.start()
caller.join()
wanted = len(os.sched_getaffinity(0)) - 1
deadline = time.monotonic() + 5
while True:
    workers = [sorted(os.sched_getaffinity(int(t))) for t in os.listdir("/proc/self/task") if int(t) != os.getpid()]
    if (len(workers) == wanted and all(w == sorted(os.sched_getaffinity(0)) for w in workers)) or time.monotonic() > deadline:
        break
    time.sleep(0.01)
print(json.dumps(workers))
"""


@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
def test_workers_run_on_every_processor_of_the_process_whichever_thread_starts_them():
    # A worker per processor of the process, each free to run on all of them, not the count or the
    # processors of the thread that happened to make the first call.
    processors = ALLOWED[:3]
    run = run_pinned(FIRST_CALLS_FROM_A_PINNED_THREAD, processors)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    assert json.loads(run.stdout) == [processors] * (len(processors) - 1)


# The first calls on one processor; then the process may use all it was given.
WIDENED_AFTER_THE_FIRST_CALLS = TABLE + """
wide = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, wide[:1])
first = [exact(), batch(), threads()]
os.sched_setaffinity(0, wide)
time.sleep(1.2)
later = [exact(), batch()]
deadline = time.monotonic() + 5
while threads() < len(wide) and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps([first, later, threads()]))
"""


@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
def test_a_process_widened_after_its_first_calls_starts_the_workers_its_processors_call_for():
    processors = ALLOWED[:4]
    run = run_pinned(WIDENED_AFTER_THE_FIRST_CALLS, processors)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    (exact, batch, threads), later, widened_threads = json.loads(run.stdout)
    assert threads == 1
    assert later == [exact, batch]
    assert widened_threads == len(processors)


# As another user (root ignores the thread limit), allowed `spare` threads beyond those it runs: an
# open reading the index ahead, batch and exact searches, and a batch insert.
UNDER_A_THREAD_LIMIT = """
path, user, spare = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
os.setgroups([])
os.setgid(user)
os.setuid(user)
start = threads()
resource.setrlimit(resource.RLIMIT_NPROC, (start + spare, start + spare))
queries = [[float(i % 5), 1.0, float(i % 3), -1.0] + [0.0] * 14 for i in range(16)]
db = DazevizER(path, dim=18)
answers = [[[h.id for h in hits] for hits in db.search_batch(queries, top_k=3)],
           [h.id for h in db.search_exact(queries[1], 3)]]
db.batch_insert([[float(i % 9), 2.0, 1.0, float(i)] + [0.0] * 14 for i in range(3000)], [None] * 3000)
print(json.dumps([answers, threads() - start]))
"""

INDEXED = """
import math, sys
from dazevizer import DazevizER
db = DazevizER(sys.argv[1], dim=18)  # more than 16 floats a row, so it gets an index
db.batch_insert([[math.sin(i * 0.37), math.cos(i * 0.11), math.sin(i * 0.013), i / 10000] + [0.0] * 14
                 for i in range(10000)], [None] * 10000)
db.search([1.0] * 18, top_k=3)  # builds the index, which the close writes out
db.close()
"""


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("indexed")
    path = str(folder / "db.dvz")
    subprocess.run([sys.executable, "-c", INDEXED, path], check=True, timeout=300,
                   env=dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent)))
    assert os.path.exists(path + ".tarvik")
    return path


@pytest.mark.skipif(os.geteuid() != 0, reason="a user of its own needs root")
@pytest.mark.parametrize("processors, spare", [(1, 0), (2, 0), (2, 1), (4, 2)])
def test_under_a_thread_limit_calls_answer_on_the_threads_they_can_have_and_print_nothing(
        indexed, processors, spare):
    if len(ALLOWED) < processors:
        pytest.skip(f"needs {processors} processors")
    # A user no other process runs as: the limit counts that user's threads.
    user = 200_000 + os.getpid() % 100_000
    folder = tempfile.mkdtemp()  # beside no folder the user cannot enter
    try:
        def copy(name):
            os.mkdir(os.path.join(folder, name))
            for file in pathlib.Path(indexed).parent.iterdir():
                shutil.copyfile(file, os.path.join(folder, name, file.name))
            for root in [folder, os.path.join(folder, name)]:
                os.chmod(root, 0o755)
            for file in [os.path.join(folder, name), *pathlib.Path(folder, name).iterdir()]:
                os.chown(file, user, user)
            return os.path.join(folder, name, "db.dvz")

        unlimited = run_pinned(UNDER_A_THREAD_LIMIT, ALLOWED[:processors], copy("unlimited"), user, 100)
        assert unlimited.returncode == 0, unlimited.stderr[-2000:]
        limited = run_pinned(UNDER_A_THREAD_LIMIT, ALLOWED[:processors], copy("limited"), user, spare)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert limited.returncode == 0, limited.stderr[-2000:]
    assert limited.stderr == ""
    answers, started = json.loads(limited.stdout)
    assert answers == json.loads(unlimited.stdout)[0]
    assert started <= spare


# The host's own library with a worker pool (built against the system's oneTBB), beside the package.
FOREIGN_POOL = pathlib.Path(dazevizer.__file__).parent.parent / "foreign_pool" / "libforeign_pool.so"

BESIDE_A_BUSY_FOREIGN_POOL = TABLE + """
import ctypes
foreign = ctypes.CDLL(sys.argv[2])
foreign.foreign_pool_start.argtypes = [ctypes.c_int, ctypes.c_double]
foreign.foreign_pool_start(2, 10.0)
while foreign.foreign_pool_running() < 2:
    time.sleep(0.01)
took = []
for call in [exact, batch]:
    started = time.monotonic()
    call()
    took.append(time.monotonic() - started)
print(json.dumps(took))
os._exit(0)  # the foreign tasks would hold the exit for their 10 s
"""


@pytest.mark.skipif(not FOREIGN_POOL.exists(), reason="the foreign pool library was not built (no oneTBB)")
@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
def test_first_parallel_calls_beside_another_librarys_long_parallel_work_answer_at_once():
    run = run_pinned(BESIDE_A_BUSY_FOREIGN_POOL, ALLOWED[:2], FOREIGN_POOL)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    exact, batch = json.loads(run.stdout)
    # A call waiting for the foreign library's workers would take their 10 s.
    assert exact < 1.0 and batch < 1.0, (exact, batch)


# A first call of each kind at `room` KiB of address space above what is mapped; then, memory back and
# the retry's second gone by, a batch search.
CAPPED_FIRST_CALL_THEN_ROOMY = TABLE + """
first = {"exact": exact, "batch": batch}[sys.argv[3]]
limits = resource.getrlimit(resource.RLIMIT_AS)
cap_address_space(int(sys.argv[2]) << 10)
answered = answer(first)
resource.setrlimit(resource.RLIMIT_AS, limits)
time.sleep(1.2)
batch()
print(json.dumps([answered == first(), threads()]))
"""


@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
@pytest.mark.parametrize("call", ["exact", "batch"])
def test_first_calls_in_the_band_of_room_where_workers_barely_fit_never_die_and_the_workers_come_later(call):
    rooms = range(9 << 10, (12 << 10) + 1, 64)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda room: run_pinned(CAPPED_FIRST_CALL_THEN_ROOMY, ALLOWED[:2], room, call), rooms))
    died = [(room, run.returncode, run.stderr[-300:]) for room, run in zip(rooms, runs) if run.returncode != 0]
    assert died == []
    outcomes = {room: json.loads(run.stdout) for room, run in zip(rooms, runs)}
    # A MemoryError is an answer too; then the process has its worker once memory is back.
    assert all(threads == 2 for _, threads in outcomes.values()), outcomes


# Short-lived threads, one after another, each making the process's first parallel calls of its own, as
# another user allowed `spare` threads beyond those the calls need: one for the thread and one for each
# worker its processors call for. The main thread makes no parallel call.
SHORT_LIVED_THREADS_UNDER_A_THREAD_LIMIT = TABLE + """
import threading
user, spare = int(sys.argv[2]), int(sys.argv[3])
os.setgroups([])
os.setgid(user)
os.setuid(user)
start = threads()
most = start + len(os.sched_getaffinity(0)) + spare
resource.setrlimit(resource.RLIMIT_NPROC, (most, most))
answers = []
deadline = time.monotonic() + 1.0
while time.monotonic() < deadline:
    thread = threading.Thread(target=lambda: answers.append([exact(), batch()]))
    try:
        thread.start()
    except RuntimeError:  # the thread before, joined, has not quite left the system yet
        time.sleep(0.001)
        continue
    thread.join()
print(json.dumps([len(answers) > 0, all(a == answers[0] for a in answers)]))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a user of its own needs root")
@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
def test_short_lived_threads_making_parallel_calls_under_a_thread_limit_never_end_the_process():
    # Up to eight processors: the more workers the calls want, the nearer their starts come to the limit,
    # which just fits the calls' threads or leaves one spare. A thread limit is never the call's error.
    first_user = 300_000 + os.getpid() % 100_000

    def one(k):
        return run_pinned(SHORT_LIVED_THREADS_UNDER_A_THREAD_LIMIT, ALLOWED[:8], first_user + k, k % 2)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(one, range(100)))
    ended = [(run.returncode, run.stderr[-300:]) for run in runs if run.returncode != 0 or run.stderr]
    assert ended == []
    assert all(json.loads(run.stdout) == [True, True] for run in runs)


# A fork server: it saves a table of 300 rows, then for each room (KiB of address space above what is
# mapped) forks a child that opens a copy, caps its address space and makes its first call of a kind.
# argv: processors, kind, then the rooms.
FIRST_CALLS_IN_FORKED_CHILDREN = """
import shutil
kind = sys.argv[2]
folder = tempfile.mkdtemp()
db = DazevizER(folder + "/db", dim=8)
db.batch_insert([[math.sin(i * (k + 1)) for k in range(8)] for i in range(300)], [{"n": i} for i in range(300)])
db.close()
queries = [[math.cos(i * (k + 2)) for k in range(8)] for i in range(16)]
calls = {
    "batch": lambda db: db.search_batch(queries, top_k=5),
    "exact": lambda db: db.search_exact(queries[0], 5),
    "filtered exact": lambda db: db.search_advanced(queries[0], top_k=5, payload_filter={"n": {"$gte": 0}},
                                                    force_brute_force=True),
    "batch, then 6 MiB of the program's": lambda db: db.search_batch(queries, top_k=5) and bytearray(6 << 20),
}
outcomes = {}
for room in map(int, sys.argv[3:]):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        copy = tempfile.mkdtemp()
        shutil.copytree(folder, copy, dirs_exist_ok=True)
        opened = DazevizER(copy + "/db")
        cap_address_space(room << 10)
        outcome = answer(lambda: calls[kind](opened) and "answered")
        os.write(write, outcome.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        outcome = pipe.read()
    status = os.waitpid(pid, 0)[1]
    outcomes[room] = outcome if status == 0 else f"ended with {status}"
print(json.dumps(outcomes))
"""


@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
@pytest.mark.parametrize("kind", ["batch", "exact", "filtered exact"])
def test_first_calls_at_the_edge_of_each_workers_room_answer_in_forked_children(kind):
    # The rooms just past each worker's stack, where a worker fits but little is left beside it, and
    # those where the first worker now comes. The calling thread alone answers in all of them.
    processors = ALLOWED[:8]
    rooms = [edge + step for edge in range(4 << 10, len(processors) * (4 << 10), 4 << 10) for step in range(0, 800, 16)]
    rooms += range(136 << 10, 148 << 10, 128)
    run = run_pinned(FIRST_CALLS_IN_FORKED_CHILDREN, processors, kind, *rooms)
    assert run.returncode == 0, run.stderr[-2000:]
    outcomes = json.loads(run.stdout)
    assert {room: outcome for room, outcome in outcomes.items() if outcome != "answered"} == {}


@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors")
def test_workers_started_under_a_cap_leave_the_program_its_room():
    # Each worker takes its stack and an allocator arena; the program that made the first parallel call
    # still has the few MiB it could use on one processor, wherever the workers came or did not.
    rooms = range(7 << 10, 300 << 10, 1 << 10)
    run = run_pinned(FIRST_CALLS_IN_FORKED_CHILDREN, ALLOWED[:8], "batch, then 6 MiB of the program's", *rooms)
    assert run.returncode == 0, run.stderr[-2000:]
    outcomes = json.loads(run.stdout)
    assert {room: outcome for room, outcome in outcomes.items() if outcome != "answered"} == {}
