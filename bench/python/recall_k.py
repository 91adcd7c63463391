"""Recall and queries per second of `search` against `recall_k`, on one table with the Tarvik index.

The table (100,000 x 384 float32 vectors: the Gaussian mixture of search.py, or with `--random`
independent normal vectors) is made afresh in a temporary folder; the first search builds the index,
and its time is printed with the processors this process may use and the load average, since the
machine may be shared. Recall is the share of `search_exact`'s top_k ids that `search` returns, with
the floor dropped (min_score=-1); the last lines count the queries that the default floor of 0.5
leaves with fewer than top_k hits.

    PYTHONPATH=build/python .venv/bin/python bench/python/recall_k.py [--random] [--nodes N]

Pin it to some cores (`taskset -c 0-2 ...`) to measure on those; the exact scans and the index build
use every processor the process may use.
"""

import argparse
import os
import tempfile
import time

import numpy as np

from dazevizer import DazevizER
from search import DIM, clustered

TOP_K = 10
QUERIES = 500
PASSES = 3
RECALL_KS = [10, 20, 40, 0, 160, 320, 640]


def random_vectors(count, seed):
    return np.random.default_rng(seed).normal(size=(count, DIM)).astype(np.float32)


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"load {one:.1f} {five:.1f} {fifteen:.1f}"


def fill(db, vectors):
    for at in range(0, len(vectors), 10_000):
        rows = vectors[at:at + 10_000]
        db.batch_insert(rows, [{"n": at + i} for i in range(len(rows))])


def timed_build(db, query):
    """The first search builds the index: wall and processor seconds of that search."""
    wall, cpu = time.perf_counter(), time.process_time()
    db.search(query, top_k=TOP_K)
    return time.perf_counter() - wall, time.process_time() - cpu


def recall_and_rate(db, queries, truth, recall_k):
    found = 0
    for q, exact in zip(queries, truth):
        found += len(exact & {hit.id for hit in db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0)})
    best = 0.0
    for _ in range(PASSES):
        start = time.perf_counter()
        for q in queries:
            db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0)
        best = max(best, len(queries) / (time.perf_counter() - start))
    return found / (TOP_K * len(queries)), best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--random", action="store_true", help="independent normal vectors instead of the mixture")
    parser.add_argument("--nodes", type=int, default=100_000)
    args = parser.parse_args()
    make = random_vectors if args.random else clustered
    vectors, queries = make(args.nodes, 1), make(QUERIES, 2)
    processors = len(os.sched_getaffinity(0))

    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "recall.dvz"), dim=DIM, sync_mode="off")
        fill(db, vectors)
        before = load_text()
        wall, cpu = timed_build(db, queries[0])
        truth = [{hit.id for hit in db.search_exact(q, TOP_K)} for q in queries]
        short = sum(len(db.search(q, top_k=TOP_K)) < TOP_K for q in queries)

        name = "random normal" if args.random else "clustered"
        print(f"{args.nodes} x {DIM} f32 {name}; {processors} processors, {before} before the build")
        print(f"index build (first search): {wall:.1f} s wall, {cpu:.1f} s processor")
        print(f"{QUERIES} queries, top_k {TOP_K}, min_score -1; queries/s best of {PASSES} passes")
        print(f"{'recall_k':>10} {'beam':>6} {'recall':>8} {'queries/s':>10}")
        for recall_k in RECALL_KS:
            recall, rate = recall_and_rate(db, queries, truth, recall_k)
            k = max(recall_k, TOP_K) if recall_k else max(8 * TOP_K, 64)
            label = f"{recall_k} (default)" if recall_k == 0 else str(recall_k)
            print(f"{label:>10} {8 * k:>6} {recall:8.3f} {rate:10.0f}")
        db.close()
    print(f"{short} of {QUERIES} queries got fewer than {TOP_K} hits with the default min_score 0.5")
    print(f"({load_text()} after the run)")


if __name__ == "__main__":
    main()
