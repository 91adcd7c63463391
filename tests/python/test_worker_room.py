"""Worker threads start only where they can live: never more than the processors the process may use,
only where every one has room for its stack and what it needs once it runs, and a start put off for
want of room or threads is tried again by a later call. Each case is a fresh process pinned to a few
of the processors this one may use."""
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


# As another user (root ignores the thread limit), allowed `spare` threads beyond those it runs: an
# open reading the index ahead, batch and exact searches, and a batch insert.
UNDER_A_THREAD_LIMIT = """
path, user, spare = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
os.setgroups([])
os.setgid(user)
os.setuid(user)
start = threads()
resource.setrlimit(resource.RLIMIT_NPROC, (start + spare, start + spare))
queries = [[float(i % 5), 1.0, float(i % 3), -1.0] for i in range(16)]
db = DazevizER(path, dim=4)
answers = [[[h.id for h in hits] for hits in db.search_batch(queries, top_k=3)],
           [h.id for h in db.search_exact(queries[1], 3)]]
db.batch_insert([[float(i % 9), 2.0, 1.0, float(i)] for i in range(3000)], [None] * 3000)
print(json.dumps([answers, threads() - start]))
"""

INDEXED = """
import math, sys
from dazevizer import DazevizER
db = DazevizER(sys.argv[1], dim=4)
db.batch_insert([[math.sin(i * 0.37), math.cos(i * 0.11), math.sin(i * 0.013), i / 10000] for i in range(10000)],
                [None] * 10000)
db.search([1.0, 1.0, 1.0, 1.0], top_k=3)  # builds the index, which the close writes out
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
