"""Does a call that runs out of memory anywhere always end in MemoryError? A loop over capped runs.

Each run is a child process that builds a small table, caps its address space, fills the C heap up to
the cap down to its last 16-byte chunk, gives some bytes of it back (a different amount from run to run,
so the allocation that fails falls at every stage of the call in turn) and makes one call. The table counts, per call and build, the runs that
ended in MemoryError, those refused with "Capacity allocation failed" (the engine's own error, a
RuntimeError, when the table cannot reserve room for rows), the runs the cap let finish, and those
ended by a signal (an abort such as "terminate called after throwing std::bad_alloc" or "free():
invalid pointer") and those a watchdog ended as hung; the last lines of each run ended otherwise are
printed (an exit such as 127, "cannot allocate memory for thread-local data", counts as other).
`--calls set` runs the query-language statement of tests/python/test_iql.py instead.

The capped first calls (`first_call_capped_1`, `first_call_capped_2`, `band_first_batch`,
`band_first_exact`) differ: a fresh process pinned to
one or two of the processors this one may use caps its address space at what it has mapped plus run
r's room, r * 64 KiB (runs 0 to 1023 step from no room to 64 MiB), and makes its first parallel calls,
an exact search over 300 rows and a batch search. The band runs, on two processors, step through 9 to
12 MiB of room in 4 KiB steps (run r: 9 MiB + r * 4 KiB) at a first batch or exact search, then lift
the cap, wait 1.2 s and search again: a process still on one thread counts as other ("workers lost").
`read_only_batch` opens a 5,000 x 32 table read-only,
caps the address space 0.5 MiB above what is mapped and makes the process's first batch search.

Run from the repository root; each build is a directory holding the `dazevizer` package:
    .venv/bin/python bench/python/match_out_of_memory.py 670f3c0=/work/mods/670f3c0/python \\
        after=build/python --runs 1000 --at-once 8
"""

import argparse
import os
import subprocess
import sys
import tempfile

SETUP = """
import ctypes, os, resource, sys, tempfile
from dazevizer import DazevizER
path = tempfile.mkdtemp() + "/db"
db = DazevizER(path, dim=8)
ids = db.batch_insert([[1.0] * 7 + [float(i)] for i in range(50)], [{"i": i, "tags": [i, {"d": i}]} for i in range(50)])
for a, b in zip(ids, ids[1:]):
    db.link(a, b)
PREPARE
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
held = (ctypes.c_void_p * 4_000_000)()  # made before the cap: filling the heap allocates nothing else
sizes = (ctypes.c_uint32 * len(held))()
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (16 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
count = 0
for size in (1 << 16, 4096, 512, 64, 16):  # the C heap filled to its last small chunk
    while count < len(held) and (block := libc.malloc(size)):
        held[count], sizes[count] = block, size
        count += 1
given_back = 0
while count and given_back < int(sys.argv[1]):  # the room the call finds, smallest blocks first
    count -= 1
    libc.free(held[count])
    given_back += sizes[count]
try:
    CALL
    print("done")
except MemoryError:
    print("MemoryError")
except RuntimeError as error:  # a refused capacity reservation keeps its own type
    print("capacity" if "Capacity allocation failed" in str(error) else repr(error))
"""

MIXED = """tx = db.transaction()
    tx.insert([3.0] * 8, {"t": [1, {"u": 2}]})
    tx.update_payload(ids[7], {"i": 7, "new": {"k": [1, 2]}})
    tx.update_vector(ids[8], [4.0] * 8)
    tx.link(ids[9], ids[40], "mixed", 0.5)
    tx.unlink(ids[11], ids[12])
    tx.delete(ids[13])
    tx.commit()"""

LINK_ALL = """tx = db.transaction()
    for a in ids:
        for b in ids[::3]:
            tx.link(a, b, "t", 2.0)
    tx.commit()"""

# A fork while another thread makes the process's first parallel call: the heap is given back and the
# cap raised by room for about three threads' stacks, so that the thread starts and the runtime starts a
# few of its own, not all. The child (its alarm ends a hang) searches a table of its own; the parent
# reports the child's status.
FORK_DURING_FIRST_PARALLEL_CALL = """while count:
        count -= 1
        libc.free(held[count])
    cap, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (cap + (26 << 20), hard))
    import signal, threading
    searcher = threading.Thread(target=lambda: db.search_batch([[1.0] * 8, [0.5] * 8] * 4, top_k=5))
    searcher.start()
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        try:
            own = DazevizER(tempfile.mkdtemp() + "/own", dim=8)
            own.batch_insert([[1.0] * 7 + [float(i)] for i in range(50)], [None] * 50)
            own.search_exact([1.0] * 8, 5)
            own.search_batch([[1.0] * 8] * 4, top_k=5)
        except MemoryError:
            pass
        os._exit(0)
    status = os.waitpid(pid, 0)[1]
    searcher.join()
    assert status == 0, f"child status {status}"
"""

# argv: the room in bytes, then the table of read_only_batch. The table is made before the cap and
# without a parallel call (a batch insert of 300 rows is one block), so that the runtime starts under it.
PINNED_FIRST_CALL = """
import json, math, os, random, resource, sys, tempfile, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:PROCESSORS])
from dazevizer import DazevizER
TABLE
limits = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[1]), limits[1]))
try:
    CALL
    outcome = "done"
except MemoryError:
    outcome = "MemoryError"
AFTER
print(outcome)
"""
# After a band run's call: the cap lifted, the retry's second gone by, a batch search; a process that
# then still runs one thread has lost its worker.
WORKERS_BACK = """resource.setrlimit(resource.RLIMIT_AS, limits)
time.sleep(1.2)
db.search_batch(queries, top_k=5)
if len(os.listdir("/proc/self/task")) != 2:
    outcome = "workers lost"
"""
SMALL_TABLE = """db = DazevizER(tempfile.mkdtemp() + "/db", dim=8)
db.batch_insert([[math.sin(i * (k + 1)) for k in range(8)] for i in range(300)], [None] * 300)
queries = [[math.cos(i * (k + 2)) for k in range(8)] for i in range(16)]"""
READ_ONLY_TABLE = """db = DazevizER(sys.argv[2], dim=32, access_mode="read_only")
queries = [[random.Random(i).gauss(0, 1) for _ in range(32)] for i in range(16)]"""
# The 5,000 x 32 table read_only_batch opens, made once by a process of its own.
MAKE_READ_ONLY_TABLE = """
import random, sys
from dazevizer import DazevizER
db = DazevizER(sys.argv[1], dim=32)
rng = random.Random(1)
db.batch_insert([[rng.gauss(0, 1) for _ in range(32)] for _ in range(5000)], [None] * 5000)
db.close()
"""
FIRST_CALLS = "db.search_exact(queries[0], 5)\n    db.search_batch(queries, top_k=5)"
PINNED = {
    "first_call_capped_1": (1, SMALL_TABLE, FIRST_CALLS),
    "first_call_capped_2": (2, SMALL_TABLE, FIRST_CALLS),
    "read_only_batch": (2, READ_ONLY_TABLE, "db.search_batch(queries, top_k=5)"),
    "band_first_batch": (2, SMALL_TABLE, "db.search_batch(queries, top_k=5)"),
    "band_first_exact": (2, SMALL_TABLE, "db.search_exact(queries[0], 5)"),
}
# The room a pinned run r finds: r steps of this (the read-only batch: this, every run), above BAND_FROM
# for the band runs, where the workers barely fit (9 to 12 MiB in 768 runs).
PINNED_ROOM = {"first_call_capped_1": 64 << 10, "first_call_capped_2": 64 << 10, "read_only_batch": 512 << 10,
               "band_first_batch": 4 << 10, "band_first_exact": 4 << 10}
BAND_FROM = 9 << 20

CALLS = {
    "insert": 'db.insert([0.5] * 8, {"t": 1})',
    "batch_insert": 'db.batch_insert([[2.0] * 8] * 50, [{"t": i} for i in range(50)])',
    "transaction": LINK_ALL,
    "link": 'db.link(ids[0], ids[49], "far", 2.0)',
    "delete": "db.delete(ids[10])",
    "update_payload": 'db.update_payload(ids[5], {"i": 999, "new": [1, {"k": 2}]})',
    "patch_payload": 'db.patch_payload(ids[5], {"tags": None, "extra": {"a": [1, 2]}})',
    "mixed_transaction": MIXED,
    "leiden_cluster": "db.leiden_cluster(min_community_size=1)",
    "reachable": "db.reachable(ids[0], 1, 20, direction='both')",
    "first_search": "db.search([1.0] * 8, top_k=5)",
    "search_batch": "db.search_batch([[1.0] * 8, [0.5] * 8, [2.0] * 7 + [1.0]] * 4, top_k=5)",
    "search_hybrid": 'db.search_hybrid([1.0] * 8, "w3 w7", top_k=5)',
    "fork_first_parallel": FORK_DURING_FIRST_PARALLEL_CALL,
}
# What a call does before the cap: the table saved and opened again, so that its payloads are parsed at
# first use by the call (the search runs once first, on a row far from the call's, so that the parallel
# runtime has started); saved and closed for an open; rows deleted for a compaction.
REOPEN = """db.close()
db = DazevizER(path, dim=8)
db.search([0.0] * 7 + [1.0], top_k=1)"""
PREPARE = {
    "reopened_get_payload": REOPEN,
    "reopened_search": REOPEN,
    "reopened_iql": REOPEN,
    "reopened_update_payload": REOPEN,
    "reopened_transaction": REOPEN,
    "open": "db.close()",
    "compact": "for i in ids[::5]:\n    db.delete(i)",
}
CALLS.update({
    "reopened_get_payload": "db.get_payload(ids[5])",
    "reopened_search": "db.search([1.0] * 8, top_k=5)",
    "reopened_iql": 'db.iql("MATCH (n) RETURN n LIMIT 3")',
    "reopened_update_payload": 'db.update_payload(ids[5], {"i": 5, "tags": [[1], {"k": 2}]})',
    "reopened_transaction": """tx = db.transaction()
    tx.update_payload(ids[7], {"i": 7, "new": [1, [2]]})
    tx.delete(ids[9])
    tx.commit()""",
    "iql_create": """db.iql_mut("CREATE (a {t: 1, tags: [1, ['x', [2]]]})-[:k]->(b {u: [1, 2]})")""",
    "iql_set": """db.iql_mut("MATCH (n {i: 3}) SET n.tags == [1, [2]], n.more == [[1]]")""",
    "iql_find": """db.iql("FIND {i: {$in: [1, [2], 3]}, tags: {$exists: true}} RETURN n")""",
    "iql_where": """db.iql("MATCH (n) WHERE n.i == 1 OR NOT n.i == 2 AND n.i == 3 RETURN n")""",
    "open": "DazevizER(path, dim=8)",
    "compact": "db.compact()",
})
SET_TEST = "tests/python/test_iql.py::test_set_running_out_of_memory_anywhere_raises_memory_error"
# Run r of a call gives back about r * 7919 % ROOM[call] bytes of the filled heap, so the runs step through
# the point where the call's allocations stop failing; ROOM is about twice what the call allocates.
ROOM = {"insert": 4096, "batch_insert": 128 << 10, "transaction": 1 << 20, "link": 2048, "delete": 64,
        "update_payload": 4096, "patch_payload": 4096, "mixed_transaction": 16 << 10, "leiden_cluster": 8192,
        "reachable": 4096, "reopened_get_payload": 4096, "reopened_search": 16 << 10, "reopened_iql": 16 << 10,
        "reopened_update_payload": 4096, "reopened_transaction": 4096, "iql_create": 16 << 10, "iql_set": 6144,
        "iql_find": 6144, "iql_where": 4096, "open": 4 << 20, "compact": 32 << 10,
        "first_search": 512 << 10, "search_batch": 512 << 10, "search_hybrid": 512 << 10,
        "fork_first_parallel": 1}


# A run still going after this long (a few seconds is the most any takes) counts as a hang.
HANG_SECONDS = 120


def pinned_commands(call, first, count, table):
    processors, made, calls = PINNED[call]
    band = call.startswith("band_")
    code = (PINNED_FIRST_CALL.replace("PROCESSORS", str(processors)).replace("TABLE", made).replace("CALL", calls)
            .replace("AFTER", WORKERS_BACK if band else ""))
    step = PINNED_ROOM[call]
    rooms = ([step] * count if call == "read_only_batch" else
             [(BAND_FROM if band else 0) + run * step for run in range(first, first + count)])
    return [[sys.executable, "-c", code, str(room), table] for room in rooms]


def one_batch(build, call, first, count, table):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    if call in PINNED:
        commands = pinned_commands(call, first, count, table)
    elif call == "set":
        commands = [[sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", SET_TEST]] * count
    else:
        code = SETUP.replace("PREPARE", PREPARE.get(call, "")).replace("CALL", CALLS[call])
        commands = [[sys.executable, "-c", code, str(run * 7919 % ROOM[call])] for run in range(first, first + count)]
    runs = [subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for command in commands]
    return [ending(run) for run in runs]


def ending(run):
    """(exit status, output) of a run; status None for a run the watchdog ended after HANG_SECONDS."""
    try:
        return run.wait(timeout=HANG_SECONDS), run.stdout.read()
    except subprocess.TimeoutExpired:
        run.kill()
        run.wait()
        return None, run.stdout.read() + "\nhang"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="name=directory holding the dazevizer package")
    parser.add_argument("--runs", type=int, default=1000, help="runs per call and build (default 1000)")
    parser.add_argument("--at-once", type=int, default=8, help="runs at a time (default 8)")
    parser.add_argument("--calls", default=",".join(CALLS),
                        help=f"comma-separated, of {', '.join([*CALLS, *PINNED])}, set")
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.builds]
    table = os.path.join(tempfile.mkdtemp(), "read_only.dvz")
    if "read_only_batch" in args.calls.split(","):
        subprocess.run([sys.executable, "-c", MAKE_READ_ONLY_TABLE, table], check=True,
                       env=dict(os.environ, PYTHONPATH=os.path.abspath(builds[0][1])))
    print(f"{'call':<19} {'build':<10} {'runs':>6} {'MemoryError':>11} {'capacity':>8} {'done':>6} {'by signal':>9} "
          f"{'hang':>5} {'other':>6}")
    for call in args.calls.split(","):
        for name, build in builds:
            counts = {"MemoryError": 0, "capacity": 0, "done": 0, "signal": 0, "hang": 0, "other": 0}
            done = 0
            while done < args.runs:
                count = min(args.at_once, args.runs - done)
                for status, output in one_batch(build, call, done, count, table):
                    last = output.strip().splitlines()[-1:] or [""]
                    if status is None:
                        counts["hang"] += 1
                    elif status < 0 or status == 134:
                        counts["signal"] += 1
                    elif status == 0 and last[0] in ("MemoryError", "capacity", "done"):
                        counts[last[0]] += 1
                        continue
                    elif status == 0 and call == "set":
                        counts["done"] += 1
                        continue
                    else:
                        counts["other"] += 1
                    print(f"{call} {name} status {status}: " + " | ".join(output.splitlines()[-3:]), file=sys.stderr)
                done += count
            print(f"{call:<19} {name:<10} {done:>6} {counts['MemoryError']:>11} {counts['capacity']:>8} {counts['done']:>6} "
                  f"{counts['signal']:>9} {counts['hang']:>5} {counts['other']:>6}", flush=True)


if __name__ == "__main__":
    main()
