"""Which call pays for the vector index's rebuild once writes have changed more than a quarter of it.

A fresh table of `--rows` seeded Gaussian rows of `--dim` floats is filled and searched once, which
builds the index; then `--writes` writes of one kind change it (single `insert`s of new rows,
`update_vector`s or `delete`s of distinct stored rows, one-row `batch_insert`s, or the same inserts
in one transaction), and two searches follow. Printed per kind: the writes' total, median and longest call
in seconds, the same for the two searches, how many times the index was dropped by a write (the debug
event "... discarded; it will rebuild before the next search") and how many "Tarvik 索引自动构建完成"
info lines the writes and the searches printed. A fresh table per kind.

    PYTHONPATH=build/python taskset -c 5 .venv/bin/python bench/python/single_write_rebuild.py \
        [--rows 10000] [--dim 16] [--writes 4000] [--kinds insert,update_vector,delete,batch_insert_one,transaction]

The index build uses every processor the process may use: pin it to one core to measure one core.
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from dazevizer import DazevizER
from filtered_recall import counted_lines, log_events_of
from recall_k import load_text

DROPPED_EVENT = b"it will rebuild before the next search"
BUILT_EVENT = "Tarvik 索引自动构建完成".encode()


def write_calls(db, kind, rows, fresh):
    """The calls of one kind of write, each changing one row (`fresh` holds the new vectors)."""
    if kind == "insert":
        return [lambda v=v: db.insert(v, None) for v in fresh]
    if kind == "update_vector":
        return [lambda v=v, node=node: db.update_vector(v, node) for node, v in zip(range(1, rows + 1), fresh)]
    if kind == "delete":
        return [lambda node=node: db.delete(node) for node in range(1, len(fresh) + 1)]
    if kind == "batch_insert_one":
        return [lambda v=v: db.batch_insert([v], [None]) for v in fresh]

    def one_transaction():
        with db.transaction() as tx:
            for v in fresh:
                tx.insert(v, None)
    return [one_transaction]


def timed_calls(calls):
    times = []
    for call in calls:
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def summary(times):
    return f"{sum(times):>7.2f} {statistics.median(times):>8.4f} {max(times):>7.2f}"


def measure(kind, rows, dim, writes):
    rng = np.random.default_rng(5)
    data = rng.normal(size=(rows, dim)).astype(np.float32)
    fresh = rng.normal(size=(writes, dim)).astype(np.float32).tolist()
    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "w.db"), dim=dim)
        db.batch_insert(data, [None] * rows)
        db.search(data[0], top_k=10)
        by_writes, by_searches = {DROPPED_EVENT: 0, BUILT_EVENT: 0}, {BUILT_EVENT: 0}
        calls = write_calls(db, kind, rows, fresh)
        with counted_lines(by_writes):
            write_times = timed_calls(calls)
        with counted_lines(by_searches):
            search_times = timed_calls([lambda: db.search(data[1], top_k=10)] * 2)
        db.close()
    print(f"{kind:<17} {len(calls):>6} {summary(write_times)}   {search_times[0]:>7.2f} {search_times[1]:>7.4f}"
          f"   {by_writes[DROPPED_EVENT]:>7} {by_writes[BUILT_EVENT]:>7} {by_searches[BUILT_EVENT]:>8}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--writes", type=int, default=4_000)
    parser.add_argument("--kinds", default="insert,update_vector,delete,batch_insert_one,transaction")
    args = parser.parse_args()
    log_events_of("dazevizer::storage::memtable")
    print(f"{args.rows:,} x {args.dim}; processors usable: {len(os.sched_getaffinity(0))}; {load_text()}")
    print(f"{'writes':<17} {'calls':>6} {'total s':>7} {'median s':>8} {'max s':>7}   {'search1':>7} {'search2':>7}"
          f"   {'dropped':>7} {'built in writes, searches':>14}")
    for kind in args.kinds.split(","):
        measure(kind, args.rows, args.dim, args.writes)
    print(f"done; {load_text()}")


if __name__ == "__main__":
    main()
