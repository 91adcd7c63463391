"""How long the process's other threads stop while a call waits behind an auto-compaction cycle.

A heartbeat thread sleeps 1 ms in a loop and notes its longest gap; a worker repeats one call (`get(1)`
or `insert`) and notes its longest call, while a compaction cycle runs every second. A call that waits
for the cycle's save with the interpreter lock held stops the heartbeat for the whole wait (gap / wait
near 1); one that gives the lock up for the wait leaves it a gap of a few thread switches. Each
method runs until the cycle has saved the database `--cycles` times.

Run from the repository root after `make build` (and against another build by its PYTHONPATH):
    PYTHONPATH=build/python .venv/bin/python bench/python/waits_beside_compaction.py [--nodes 1000000]
"""

import argparse
import os
import tempfile
import threading
import time

import numpy as np

from dazevizer import DazevizER

DIM = 128
CHUNK = 100_000


def load(db, nodes):
    rng = np.random.default_rng(3)
    for start in range(0, nodes, CHUNK):
        count = min(CHUNK, nodes - start)
        db.batch_insert(rng.standard_normal((count, DIM), dtype=np.float32), [None] * count)
    db.flush()


def saved_state(path):
    status = os.stat(path)
    return status.st_ino, status.st_mtime_ns


def measure(db, path, call, cycles):
    """The heartbeat's longest gap and the worker's longest call, in seconds, over `cycles` saves."""
    stop = threading.Event()
    figures = {"gap": 0.0, "wait": 0.0, "calls": 0}

    def heartbeat():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            figures["gap"] = max(figures["gap"], now - last)
            last = now

    def worker():
        while not stop.is_set():
            began = time.perf_counter()
            call()
            figures["wait"] = max(figures["wait"], time.perf_counter() - began)
            figures["calls"] += 1

    threads = [threading.Thread(target=heartbeat), threading.Thread(target=worker)]
    db.enable_auto_compaction(1)
    for thread in threads:
        thread.start()
    state = saved_state(path)
    for _ in range(cycles):
        while saved_state(path) == state:
            time.sleep(0.01)
        state = saved_state(path)
    calls_at_save = figures["calls"]
    while figures["calls"] < calls_at_save + 10:
        time.sleep(0.01)
    stop.set()
    for thread in threads:
        thread.join()
    db.disable_auto_compaction()
    return figures["gap"], figures["wait"], figures["calls"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000, help="vectors of 128 in the table (default 1M)")
    parser.add_argument("--cycles", type=int, default=3, help="compaction saves per method (default 3)")
    args = parser.parse_args()

    import dazevizer
    print(f"module: {os.path.dirname(dazevizer.__file__)}; {args.nodes:,} x {DIM}, {args.cycles} saves per method")
    vector = np.full(DIM, 0.5, dtype=np.float32)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "waits.dvz")
        db = DazevizER(path, dim=DIM, sync_mode="off")
        load(db, args.nodes)
        calls = {"get": lambda: db.get(1), "insert": lambda: db.insert(vector, None)}
        for method, call in calls.items():
            gap, wait, count = measure(db, path, call, args.cycles)
            rows.append((method, gap, wait, count))
        db.close()
    print(f"{'call':<8} {'heartbeat gap ms':>17} {'worker wait ms':>15} {'calls':>9} {'gap / wait':>11}")
    for method, gap, wait, count in rows:
        print(f"{method:<8} {gap * 1000:17.1f} {wait * 1000:15.1f} {count:9d} {gap / wait:11.3f}")
    worst = max(gap / wait for _, gap, wait, _ in rows)
    print(f"heartbeat gap / worker wait, worst of get and insert: {worst:.3f} (1 = every thread stopped for the wait)")


if __name__ == "__main__":
    main()
