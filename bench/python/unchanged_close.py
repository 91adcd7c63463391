"""The close of an unchanged 1M x 384 database: opened read-write and closed at once, with nothing
written in between. Each build runs in a fresh process per round, the builds taking turns on the same
files (the formats are the same).

Run from the repository root after `make build`, naming each build's module folder:
    .venv/bin/python bench/python/unchanged_close.py before=/work/base/build/python after=build/python
(`--nodes N` for a smaller database; N a multiple of 50,000.)

Each figure is the median of the rounds: the milliseconds `close()` took, and the megabytes of the files it
rewrote (those whose modification time changed). The last line gives the first build's close time
over the last build's.
"""

import os
import statistics
import sys
import tempfile
import time

from edge_memory import answer_worker, builds_and_nodes, run_worker

NODES = 1_000_000
DIM = 384
CHUNK = 50_000
ROUNDS = 3
SUFFIXES = ["", ".vec", ".flush_ok", ".tarvik", ".tarvik.meta", ".text", ".text.meta"]


def create(path, nodes):
    import numpy as np
    from dazevizer import DazevizER
    db = DazevizER(path, dim=DIM, sync_mode="off", auto_build_tarvik=False)
    rng = np.random.default_rng(5)
    for start in range(0, nodes, CHUNK):
        vectors = rng.standard_normal((CHUNK, DIM), dtype=np.float32)
        db.batch_insert(vectors, [{"n": start + i} for i in range(CHUNK)])
    db.close()
    return {}


def stamps(path):
    return {s: os.stat(path + s).st_mtime_ns for s in SUFFIXES if os.path.exists(path + s)}


def close_unchanged(path, nodes):
    from dazevizer import DazevizER
    db = DazevizER(path, dim=DIM, auto_build_tarvik=False)
    before = stamps(path)
    started = time.perf_counter()
    db.close()
    elapsed = time.perf_counter() - started
    after = stamps(path)
    rewritten = sum(os.path.getsize(path + s) for s in after if after[s] != before.get(s))
    return {"seconds": elapsed, "rewritten_mb": rewritten / 2**20}


def main():
    if answer_worker({"create": lambda path, nodes: create(path, int(nodes)),
                      "close": lambda path, nodes: close_unchanged(path, int(nodes))}):
        return 0
    builds, nodes = builds_and_nodes(NODES)
    figures = {name: [] for name, _ in builds}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as directory:
        path = os.path.join(directory, "close.dvz")
        run_worker(builds[-1][1], "create", path, str(nodes), script=__file__)
        for _ in range(ROUNDS):
            for name, module in builds:
                figures[name].append(run_worker(module, "close", path, str(nodes), script=__file__))
    print(f"close of an unchanged {nodes:,} x {DIM} database, median of {ROUNDS} rounds")
    print(f"{'build':<10}{'close (ms)':>12}{'rewritten (MB)':>18}")
    medians = {}
    for name, _ in builds:
        medians[name] = statistics.median(f["seconds"] for f in figures[name])
        rewritten = statistics.median(f["rewritten_mb"] for f in figures[name])
        print(f"{name:<10}{medians[name] * 1000:>12.3f}{rewritten:>18.1f}")
    first, last = builds[0][0], builds[-1][0]
    print(f"{first}/{last} close time ratio: {medians[first] / medians[last]:.0f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
