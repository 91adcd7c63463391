"""Resident memory of one thread mixing writes and searches on an indexed database.

Each round inserts a node, deletes an older one, patches a payload and runs one search; every 1,000
rounds the database is flushed. The changes keep dirtying the approximate index, so it is dropped and
rebuilt by the next search over and over: the resident size must level off instead of climbing with
every rebuild. The RSS (and glibc's in-use heap, for comparison) is sampled every few seconds; the last
line gives the slope after the settling time against the target.

Run from the repository root after `make build`:
    PYTHONPATH=build/python .venv/bin/python bench/python/churn_memory.py [--minutes 10] [--settle 4]
"""

import argparse
import os
import random
import tempfile
import time

import numpy as np

from dazevizer import DazevizER
from process_memory import heap_in_use, rss_bytes

NODES = 50_000
DIM = 64
FLUSH_EVERY = 1_000
TARGET_MB_PER_MIN = 0.5
MIB = 1 << 20


def slope_mb_per_min(samples):
    """Least-squares slope of (seconds, bytes) samples, in MiB per minute."""
    if len(samples) < 2:
        return float("nan")
    t = np.array([s[0] for s in samples]) / 60.0
    y = np.array([s[1] for s in samples]) / MIB
    return float(np.polyfit(t, y, 1)[0])


def load(db, rng):
    vectors = rng.standard_normal((NODES, DIM), dtype=np.float32)
    ids = db.batch_insert(vectors, [{"n": n, "hits": 0} for n in range(NODES)])
    return list(ids)


def run(minutes, sample_secs):
    rng = np.random.default_rng(7)
    pick = random.Random(7)
    samples = []
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        db = DazevizER(os.path.join(tmp, "churn.dvz"), dim=DIM)
        live = load(db, rng)
        start = time.monotonic()
        next_sample = start
        rounds = 0
        while True:
            now = time.monotonic()
            if now >= next_sample:
                elapsed = now - start
                rss = rss_bytes()
                samples.append((elapsed, rss))
                rows.append((elapsed, rss, heap_in_use(), rounds, db.estimated_memory()))
                next_sample += sample_secs
                if elapsed >= minutes * 60:
                    break
            live.append(db.insert(rng.standard_normal(DIM, dtype=np.float32), {"n": rounds, "hits": 0}))
            victim = live.pop(pick.randrange(len(live) - 1))
            db.delete(victim)
            db.patch_payload(live[pick.randrange(len(live))], {"hits": rounds})
            db.search(rng.standard_normal(DIM, dtype=np.float32), top_k=10, min_score=0.0)
            rounds += 1
            if rounds % FLUSH_EVERY == 0:
                db.flush()
        db.close()
    return samples, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the loop (default 10)")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="minutes left out of the slope (default 4; half the run when the run is shorter)")
    parser.add_argument("--sample", type=float, default=5.0, help="seconds between samples (default 5)")
    args = parser.parse_args()
    settle = args.settle if args.settle < args.minutes else args.minutes / 2

    samples, rows = run(args.minutes, args.sample)
    print(f"{'min':>6} {'rss MiB':>9} {'heap MiB':>9} {'rounds':>9} {'est MiB':>8}")
    for elapsed, rss, heap, rounds, estimate in rows:
        heap_text = f"{heap / MIB:9.1f}" if heap is not None else f"{'-':>9}"
        print(f"{elapsed / 60:6.2f} {rss / MIB:9.1f} {heap_text} {rounds:9d} {estimate / MIB:8.1f}")
    late = [s for s in samples if s[0] >= settle * 60]
    total_rounds = rows[-1][3]
    slope = slope_mb_per_min(late)
    per_round = slope * MIB / (total_rounds / (rows[-1][0] / 60)) if total_rounds else float("nan")
    print(f"rounds: {total_rounds}, {total_rounds / (rows[-1][0] / 60):.0f} per minute; "
          f"RSS growth about {per_round:.0f} B per round after minute {settle:g}")
    verdict = "met" if slope < TARGET_MB_PER_MIN else "missed"
    print(f"RSS slope after minute {settle:g}: {slope:.2f} MB/min (target < {TARGET_MB_PER_MIN} MB/min, {verdict})")


if __name__ == "__main__":
    main()
