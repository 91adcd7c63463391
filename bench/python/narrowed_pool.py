"""A process whose processors narrow after its workers started, beside a process that had the fewer
processors from its start: the same search_batch in each, the two kinds of process taking turns, each
a fresh process pinned with taskset.

Run from the repository root after `make build`:
    .venv/bin/python bench/python/narrowed_pool.py build/python --wide 0-7 --narrow 0,1

The narrowed process starts on the wide set, makes its first batch there (one worker per processor),
then keeps its main thread to the narrow set (as a container's CPU set or `taskset -p` shrinking)
and waits past the pool's second before it is timed. Per kind: the best of a few batches' wall time
and processor time; the narrowed ÷ fresh ratio last.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROWS, DIM, QUERIES = 20_000, 64, 2_000

CHILD = """
import json, os, sys, time
import numpy as np
from dazevizer import DazevizER
narrow = [int(c) for c in sys.argv[1].split(",")]
narrowed = sys.argv[2] == "narrowed"
rng = np.random.default_rng(7)
db = DazevizER(sys.argv[3], dim=%(dim)d, sync_mode="off")
db.batch_insert(rng.standard_normal((%(rows)d, %(dim)d), dtype=np.float32), [None] * %(rows)d)
queries = rng.standard_normal((%(queries)d, %(dim)d), dtype=np.float32)
db.search_batch(queries[:64], top_k=10)
if narrowed:
    os.sched_setaffinity(0, narrow)
    time.sleep(1.2)
    db.search_batch(queries[:64], top_k=10)
best = None
for _ in range(3):
    wall, processor = time.perf_counter(), time.process_time()
    db.search_batch(queries, top_k=10)
    figures = (time.perf_counter() - wall, time.process_time() - processor)
    best = figures if best is None or figures[0] < best[0] else best
print(json.dumps([best[0], best[1], len(os.listdir("/proc/self/task"))]))
db.close()
""" % {"rows": ROWS, "dim": DIM, "queries": QUERIES}


def run(module, processors, narrow, kind, path):
    env = dict(os.environ, PYTHONPATH=module)
    out = subprocess.run(["taskset", "-c", processors, sys.executable, "-c", CHILD, narrow, kind, path],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("module", help="the module folder (build/python)")
    parser.add_argument("--wide", default="0-7", help="processors the narrowed process starts on")
    parser.add_argument("--narrow", default="0,1", help="processors it keeps to, and the fresh one's")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--directory", default="/tmp")
    args = parser.parse_args()
    results = {"fresh": [], "narrowed": []}
    for pair in range(args.pairs):
        order = ["fresh", "narrowed"] if pair % 2 == 0 else ["narrowed", "fresh"]
        for kind in order:
            folder = tempfile.mkdtemp(dir=args.directory)
            processors = args.narrow if kind == "fresh" else args.wide
            try:
                results[kind].append(run(args.module, processors, args.narrow, kind, os.path.join(folder, "db.dvz")))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    print(f"search_batch of {QUERIES:,} queries on {ROWS:,} x {DIM}, best of 3; {args.pairs} pairs; "
          f"wide {args.wide}, narrow {args.narrow}")
    print(f"{'kind':<10} {'wall ms (pairs)':<28} {'processor ms (pairs)':<28} {'threads':>7}")
    for kind, runs in results.items():
        walls = " ".join(f"{r[0] * 1000:.1f}" for r in runs)
        cpus = " ".join(f"{r[1] * 1000:.1f}" for r in runs)
        print(f"{kind:<10} {walls:<28} {cpus:<28} {runs[-1][2]:>7}")
    ratios = [n[0] / f[0] for n, f in zip(results["narrowed"], results["fresh"])]
    print(f"narrowed / fresh, wall, per pair: {' '.join(f'{r:.3f}' for r in ratios)}")


if __name__ == "__main__":
    main()
