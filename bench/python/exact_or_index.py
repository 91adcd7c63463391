"""`search_exact` beside `search` at a large `recall_k`: queries per second and recall, by table size.

For each data shape and row count a fresh table of seeded rows is filled and its first search builds
the vector index; then `search_exact` (recall 1 by definition) and `search` without a floor at each
`recall_k`, over the same queries (stored rows plus 5% noise), recall@10 being the share of
`search_exact`'s ids found, queries/s those of the fastest of three passes. An exact scan costs in
proportion to rows x dimension, a walk at a given `recall_k` about the same at any size, so each line
ends with the crossing: the rows x dimension below which `search_exact` answers more queries per
second than `search` at that `recall_k`, estimated from that line (this size x the exact rate / the
walk's rate).

    PYTHONPATH=build/python taskset -c 5 .venv/bin/python bench/python/exact_or_index.py \
        [--shapes int255-128,sparse-256] [--rows 25000,50000,100000] [--queries 100]

Pin it to one core to measure one core: `search_exact` uses every processor the process may use,
`search` one per call.
"""

import argparse
import os
import tempfile
import time

from dazevizer import DazevizER
from filtered_recall import SHAPES, recall_of, timed
from recall_k import load_text
from recall_shapes import make_data, make_queries

TOP_K = 10
RECALL_KS = [640, 2560]


def measure(kind, rows, dim, query_count):
    data = make_data(kind, rows, dim)
    _, queries = make_queries(data)
    queries = queries[:query_count]
    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "e.db"), dim=dim)
        for at in range(0, rows, 10_000):
            chunk = data[at:at + 10_000]
            db.batch_insert(chunk, [None] * len(chunk))
        start = time.perf_counter()
        db.search(queries[0], top_k=TOP_K)
        build = time.perf_counter() - start
        truth, exact_rate = timed(lambda q: db.search_exact(q, TOP_K), queries)
        cells = []
        for recall_k in RECALL_KS:
            found, rate = timed(lambda q: db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0), queries)
            recall = recall_of(found, truth)
            crossing = rows * dim * exact_rate / rate
            cells.append(f"{recall:>6.2f} {rate:>6.0f} {crossing / 1e6:>7.1f}M")
        db.close()
    print(f"{kind + f'-{dim}':<14} {rows:>8,} {rows * dim / 1e6:>6.1f}M {build:>6.1f} {exact_rate:>6.0f}   "
          + "   ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shapes", default="int255-128,sparse-256")
    parser.add_argument("--rows", default="25000,50000,100000")
    parser.add_argument("--queries", type=int, default=100)
    args = parser.parse_args()
    print(f"processors usable: {len(os.sched_getaffinity(0))}; {load_text()}")
    print(f"{'shape':<14} {'rows':>8} {'r x d':>7} {'build':>6} {'exact':>6}   "
          + "   ".join(f"rk {rk:>4}: recall    q/s  crossing" for rk in RECALL_KS))
    for shape in args.shapes.split(","):
        kind, dim = SHAPES[shape]
        for rows in (int(r) for r in args.rows.split(",")):
            measure(kind, rows, dim, args.queries)
    print(f"done; {load_text()}")


if __name__ == "__main__":
    main()
