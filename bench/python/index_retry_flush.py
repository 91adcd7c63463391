"""Flushes after a vector-index save failed: a database of N x 16 vectors builds its vector index with a
search, a directory in the way of the index file's temporary name makes the next flush's index save fail
(a warning), then five flushes with nothing new run while the way is still blocked, and a close once it
is clear. Each build runs in fresh processes, the builds taking turns, each on a database of its own.

Run from the repository root after `make build`, naming each build's module folder:
    .venv/bin/python bench/python/index_retry_flush.py before=/work/base/012cbf9/build/python after=build/python

Each figure is the median of the rounds: the milliseconds one flush with nothing new took and the
megabytes of the files it rewrote (those whose modification time changed), the milliseconds of the
close, and whether the index file and its record are there after it. The last line gives the first
build's flush time over the last build's.
"""
import os
import random
import statistics
import sys
import tempfile
import time

from edge_memory import answer_worker, builds_and_nodes, run_worker

DIM = 16
NODES = 20_000
ROUNDS = 5
FLUSHES = 5
SUFFIXES = ["", ".vec", ".flush_ok", ".tarvik", ".tarvik.meta", ".text", ".text.meta", ".wal"]


def stamps(path):
    return {s: os.stat(path + s).st_mtime_ns for s in SUFFIXES if os.path.exists(path + s)}


def rewritten_mb(path, before):
    after = stamps(path)
    return sum(os.path.getsize(path + s) for s in after if after[s] != before.get(s)) / 2**20


def run(path, nodes):
    from dazevizer import DazevizER
    rng = random.Random(1)
    db = DazevizER(path, dim=DIM)
    db.batch_insert_with_ids(list(range(1, nodes + 1)), [[rng.random() for _ in range(DIM)] for _ in range(nodes)],
                             [None] * nodes)
    blocked = path + ".tarvik.tmp"
    os.mkdir(blocked)
    db.search([0.5] * DIM, top_k=2)
    db.flush()  # the index save fails with a warning
    seconds, rewritten = [], []
    for _ in range(FLUSHES):
        before = stamps(path)
        started = time.perf_counter()
        db.flush()
        seconds.append(time.perf_counter() - started)
        rewritten.append(rewritten_mb(path, before))
    os.rmdir(blocked)
    started = time.perf_counter()
    db.close()
    closed = time.perf_counter() - started
    return {"flush": statistics.median(seconds), "rewritten_mb": statistics.median(rewritten), "close": closed,
            "index_saved": os.path.exists(path + ".tarvik") and os.path.exists(path + ".tarvik.meta")}


def main():
    if answer_worker({"run": lambda path, nodes: run(path, int(nodes))}):
        return 0
    builds, nodes = builds_and_nodes(NODES)
    figures = {name: [] for name, _ in builds}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as directory:
        for round_number in range(ROUNDS):
            for name, module in builds:
                path = os.path.join(directory, f"{name}-{round_number}", "retry.dvz")
                os.makedirs(os.path.dirname(path))
                figures[name].append(run_worker(module, "run", path, str(nodes), script=__file__))
    print(f"flushes after a failed vector-index save, {nodes:,} x {DIM}, median of {ROUNDS} rounds")
    print(f"{'build':<10}{'flush (ms)':>12}{'rewritten (MB)':>16}{'close (ms)':>12}{'index saved':>13}")
    medians = {}
    for name, _ in builds:
        rows = figures[name]
        medians[name] = statistics.median(r["flush"] for r in rows)
        print(f"{name:<10}{medians[name] * 1000:>12.3f}{statistics.median(r['rewritten_mb'] for r in rows):>16.1f}"
              f"{statistics.median(r['close'] for r in rows) * 1000:>12.1f}"
              f"{sum(r['index_saved'] for r in rows):>10}/{len(rows)}")
    first, last = builds[0][0], builds[-1][0]
    print(f"flush time {first}/{last}: {medians[first] / max(medians[last], 1e-9):.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
