"""Recall of filtered searches against the filter's share and `recall_k`, and the exact scan beside them.

For each data shape a fresh table of `--rows` seeded rows is filled, each row's payload naming one
group: `seven` (7% of the rows), `three` (2.7%), `rare` (0.2%), `quarter` (25%) or `other`, drawn at
random, so a filter {"group": name} keeps that share. The first search builds the vector index.
Then, per filter (none, then each group), the truth is the same filter scanned exactly
(`search_advanced` with `force_brute_force=True`, no floor, no spreading), whose queries/s are
printed as `exact`; then `search` with that filter and no floor at each `recall_k`: recall@10
against that truth, queries/s, and the share of queries the walk left with fewer than top_k hits,
which then scan every row exactly (read from the debug event each such fallback logs). Queries are
stored rows plus 5% noise; queries/s are those of the fastest of three passes.

    PYTHONPATH=build/python taskset -c 5 .venv/bin/python bench/python/filtered_recall.py \
        [--rows 30000] [--queries 40] [--shapes sparse-256,uniform-64,embedding-384]

Pin it to one core to compare the walk with the scan as a single-threaded caller sees them: the exact
scan uses every processor the process may use.
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time

import numpy as np

import dazevizer
from dazevizer import DazevizER
from recall_k import load_text
from recall_shapes import make_data, make_queries

TOP_K = 10
RECALL_KS = [0, 80, 640, 2560]
PASSES = 3
# group: share of the rows; the remaining rows are "other". A group added last leaves the rows of the
# others as they were.
GROUPS = {"seven": 0.07, "three": 0.027, "rare": 0.002, "quarter": 0.25}
FALLBACK_EVENT = b"falling back to exact scan"
# name: (kind of recall_shapes.make_data, dimension)
SHAPES = {
    "sparse-256": ("sparse", 256),
    "uniform-64": ("uniform", 64),
    "embedding-384": ("embedding", 384),
    "int255-128": ("int255", 128),
    "gaussian-64": ("gaussian", 64),
}


def group_names(rows, seed=11):
    """A group per row, each group holding its exact share of the rows, in a seeded random order."""
    names = np.full(rows, "other", dtype=object)
    at = 0
    for name, share in GROUPS.items():
        count = round(share * rows)
        names[at:at + count] = name
        at += count
    return names[np.random.default_rng(seed).permutation(rows)]


@contextlib.contextmanager
def counted_lines(counts):
    """Sends standard output to a file while the block runs and adds to counts[event] the number of times
    each event (bytes) was printed meanwhile."""
    with tempfile.TemporaryFile() as sink:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            printed = sink.read()
            for event in counts:
                counts[event] += printed.count(event)


def log_events_of(target):
    """Starts the module's logging with `target`'s debug events and only warnings from the rest, without
    colour codes, unless DAZEVIZER_LOG or NO_COLOR say otherwise."""
    os.environ.setdefault("DAZEVIZER_LOG", f"dazevizer=warn,{target}=debug")
    os.environ.setdefault("NO_COLOR", "1")
    dazevizer.init_logger()


def timed(call, queries):
    """The answers' id sets and the queries per second of `call` over `queries`, from the fastest of
    PASSES passes: on a shared core one pass of a few milliseconds can lose its slice to other work."""
    fastest = float("inf")
    for _ in range(PASSES):
        start = time.perf_counter()
        answers = [{hit.id for hit in call(q)} for q in queries]
        fastest = min(fastest, time.perf_counter() - start)
    return answers, len(queries) / fastest


def recall_of(found, truth):
    """The share of the true ids found, over all queries."""
    return sum(len(f & t) for f, t in zip(found, truth)) / sum(len(t) for t in truth)


def measure_shape(kind, rows, dim, query_count):
    data = make_data(kind, rows, dim)
    names = group_names(rows)
    _, queries = make_queries(data)
    queries = queries[:query_count]
    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "f.db"), dim=dim)
        for at in range(0, rows, 10_000):
            db.batch_insert(data[at:at + 10_000], [{"group": g} for g in names[at:at + 10_000]])
        start = time.perf_counter()
        db.search(queries[0], top_k=TOP_K)
        print(f"{kind} {rows} x {dim}: index built in {time.perf_counter() - start:.1f} s; {load_text()}")
        print(f"  {'filter':<16} {'exact q/s':>9}  " + "  ".join(f"rk {rk:>4}: recall  q/s scans" for rk in RECALL_KS))
        for name in [None, *GROUPS]:
            payload_filter = {"group": name} if name else None
            truth, exact_rate = timed(lambda q: db.search_advanced(
                q, top_k=TOP_K, expand_depth=0, min_score=-1.0, force_brute_force=True,
                payload_filter=payload_filter), queries)
            cells = []
            for recall_k in RECALL_KS:
                fallbacks = {FALLBACK_EVENT: 0}
                with counted_lines(fallbacks):
                    found, rate = timed(lambda q: db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0,
                                                            payload_filter=payload_filter), queries)
                recall = recall_of(found, truth)
                cells.append(f"{recall:>17.2f} {rate:>5.0f} {fallbacks[FALLBACK_EVENT] / (PASSES * len(queries)):>5.2f}")
            label = f"{name} {GROUPS[name]:.1%}" if name else "none"
            print(f"  {label:<16} {exact_rate:>9.0f}  " + "  ".join(cells), flush=True)
        db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=30_000)
    parser.add_argument("--queries", type=int, default=40)
    parser.add_argument("--shapes", default="sparse-256,uniform-64,embedding-384")
    args = parser.parse_args()
    log_events_of("dazevizer::database::pipeline")
    print(f"processors usable: {len(os.sched_getaffinity(0))}")
    for shape in args.shapes.split(","):
        kind, dim = SHAPES[shape]
        measure_shape(kind, args.rows, dim, args.queries)


if __name__ == "__main__":
    main()
