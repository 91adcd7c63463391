"""Does a call that runs out of memory anywhere always end in MemoryError? A loop over capped runs.

Each run is a child process that builds a small table, caps its address space, fills the heap up to
the cap, gives a little of it back (more from run to run, so the allocation that fails falls at every
stage of the call in turn) and makes one call. The table counts, per call and build, the runs
that ended in MemoryError, the runs the cap let finish, and those ended by a signal (an abort such as
"terminate called after throwing std::bad_alloc" or "free(): invalid pointer"); the last lines of each
run ended otherwise are printed. `--calls set` runs the query-language statement of
tests/python/test_iql.py instead.

Run from the repository root; each build is a directory holding the `dazevizer` package:
    .venv/bin/python bench/python/match_out_of_memory.py 670f3c0=/work/mods/670f3c0/python \\
        after=build/python --runs 1000 --at-once 8
"""

import argparse
import os
import subprocess
import sys

SETUP = """
import os, resource, sys, tempfile
from dazevizer import DazevizER
db = DazevizER(tempfile.mkdtemp() + "/db", dim=8)
ids = db.batch_insert([[1.0] * 7 + [float(i)] for i in range(50)], [{"i": i, "tags": [i, {"d": i}]} for i in range(50)])
for a, b in zip(ids, ids[1:]):
    db.link(a, b)
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (16 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
held = []
try:
    while True:
        held.append(bytes(1000))  # past the interpreter's small-object pools: the C heap fills up
except MemoryError:
    pass
for _ in range(int(sys.argv[1])):  # the room the call finds (a slice deletion would allocate)
    held.pop()
try:
    CALL
    print("done")
except MemoryError:
    print("MemoryError")
"""

LINK_ALL = """tx = db.transaction()
    for a in ids:
        for b in ids[::3]:
            tx.link(a, b, "t", 2.0)
    tx.commit()"""

CALLS = {
    "insert": 'db.insert([0.5] * 8, {"t": 1})',
    "batch_insert": 'db.batch_insert([[2.0] * 8] * 50, [{"t": i} for i in range(50)])',
    "transaction": LINK_ALL,
    "leiden_cluster": "db.leiden_cluster(min_community_size=1)",
    "reachable": "db.reachable(ids[0], 1, 20, direction='both')",
}
SET_TEST = "tests/python/test_iql.py::test_set_running_out_of_memory_anywhere_raises_memory_error"
# Blocks of 1,000 bytes given back before the call: run r of a call gives back 1 + (r % 400) * SCALE[call],
# so the runs step through the point where the call's allocations stop failing.
SCALE = {"insert": 1, "batch_insert": 4, "transaction": 8, "leiden_cluster": 4, "reachable": 2}


def one_batch(build, call, first, count):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    if call == "set":
        commands = [[sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", SET_TEST]] * count
    else:
        code = SETUP.replace("CALL", CALLS[call])
        commands = [[sys.executable, "-c", code, str(1 + (run % 400) * SCALE[call])] for run in range(first, first + count)]
    runs = [subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for command in commands]
    return [(run.wait(), run.stdout.read()) for run in runs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="name=directory holding the dazevizer package")
    parser.add_argument("--runs", type=int, default=1000, help="runs per call and build (default 1000)")
    parser.add_argument("--at-once", type=int, default=8, help="runs at a time (default 8)")
    parser.add_argument("--calls", default=",".join(CALLS), help=f"comma-separated, of {', '.join(CALLS)}, set")
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.builds]
    print(f"{'call':<15} {'build':<10} {'runs':>6} {'MemoryError':>11} {'done':>6} {'by signal':>9} {'other':>6}")
    for call in args.calls.split(","):
        for name, build in builds:
            counts = {"MemoryError": 0, "done": 0, "signal": 0, "other": 0}
            done = 0
            while done < args.runs:
                count = min(args.at_once, args.runs - done)
                for status, output in one_batch(build, call, done, count):
                    last = output.strip().splitlines()[-1:] or [""]
                    if status < 0 or status == 134:
                        counts["signal"] += 1
                    elif status == 0 and last[0] in ("MemoryError", "done"):
                        counts[last[0]] += 1
                        continue
                    elif status == 0 and call == "set":
                        counts["done"] += 1
                        continue
                    else:
                        counts["other"] += 1
                    print(f"{call} {name} status {status}: " + " | ".join(output.splitlines()[-3:]), file=sys.stderr)
                done += count
            print(f"{call:<15} {name:<10} {done:>6} {counts['MemoryError']:>11} {counts['done']:>6} "
                  f"{counts['signal']:>9} {counts['other']:>6}", flush=True)


if __name__ == "__main__":
    main()
