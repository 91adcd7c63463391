"""batch_insert from Python (a NumPy array and lists) and single inserts under "normal", beside the
engine's own batch_insert rate measured by the C++ engine benchmark in the same run.

Run from the repository root after `make build` (and the benchmark targets):
    PYTHONPATH=build/python .venv/bin/python bench/python/batch_insert.py [build-dir]
The machine may be shared: absolute figures are noisy, the ratios less so (each side's best of
several rounds counts).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

from dazevizer import DazevizER

ROWS = 100_000
DIM = 384
ROUNDS = 3
SINGLE_INSERTS = 20_000


def vectors():
    # The engine benchmark's vectors: ((n * 31 + k * 7) % 97) / 97 + 0.01.
    n = np.arange(ROWS, dtype=np.uint64)[:, None]
    k = np.arange(DIM, dtype=np.uint64)[None, :]
    return (((n * 31 + k * 7) % 97).astype(np.float32) / np.float32(97.0) + np.float32(0.01)).astype(np.float32)


def payloads():
    return [{"n": n, "tag": "bench"} for n in range(ROWS)]


def best_rate(run):
    best = 0.0
    for round_no in range(ROUNDS):
        with tempfile.TemporaryDirectory() as tmp:
            db = DazevizER(os.path.join(tmp, "b.dvz"), dim=DIM, sync_mode="normal")
            count, elapsed = run(db)
            best = max(best, count / elapsed)
            del db
    return best


def timed_batch(data):
    def run(db):
        p = payloads()
        start = time.perf_counter()
        db.batch_insert(data, p)
        return ROWS, time.perf_counter() - start

    return run


def single_inserts(db):
    rows = vectors()[:SINGLE_INSERTS].tolist()
    start = time.perf_counter()
    for n, row in enumerate(rows):
        db.insert(row, {"n": n, "tag": "bench"})
    return SINGLE_INSERTS, time.perf_counter() - start


def engine_batch_rate(build_dir):
    program = os.path.join(build_dir, "bench", "bench_engine")
    output = subprocess.run([program], capture_output=True, text=True, check=True).stdout
    match = re.search(r"^batch_insert 100k\s+(\d+)", output, re.MULTILINE)
    if not match:
        sys.exit("bench_engine printed no batch_insert row:\n" + output)
    return float(match.group(1))


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    array = vectors()
    lists = array.tolist()
    # The engine's figure is the better of a run before and a run after ours, so a quiet or busy
    # moment of the shared machine does not favour one side.
    engine = engine_batch_rate(build_dir)
    numpy_rate = best_rate(timed_batch(array))
    list_rate = best_rate(timed_batch(lists))
    single_rate = best_rate(single_inserts)
    engine = max(engine, engine_batch_rate(build_dir))
    print(f"Python inserts, {ROWS} x {DIM} f32 rows, small payloads, sync \"normal\" (best of {ROUNDS})\n")
    print(f"{'case':<34} {'rows/s':>12} {'vs engine':>10}")
    print(f"{'engine batch_insert (C++ bench)':<34} {engine:>12.0f} {1.0:>10.2f}")
    print(f"{'batch_insert, NumPy float32 2-D':<34} {numpy_rate:>12.0f} {numpy_rate / engine:>10.2f}")
    print(f"{'batch_insert, lists':<34} {list_rate:>12.0f} {list_rate / engine:>10.2f}")
    print(f"{'single insert, lists':<34} {single_rate:>12.0f} {single_rate / engine:>10.2f}")
    print(f"\nratio NumPy batch_insert / engine batch_insert: {numpy_rate / engine:.2f}")


if __name__ == "__main__":
    main()
