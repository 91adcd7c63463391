"""Masked searches (equality, `$all`) over payloads whose lists hold 1 to 10,000 values, the longer
ones setting every bit of their 64-bit signatures (a list of a few hundred distinct values is
enough), and the opens of such tables. Each search is timed warm (the best of a few calls after a
first), on a table written in the process ("fresh") and on the same table reopened ("reopened",
after a first search); the exact route (`search_advanced(force_brute_force=True)`) and the vector
index (`search` on 12,000 rows, the index built). A second table times the read-write open of 1,024
payloads of about 65 KB whose first name is written with an escape (which the text signer leaves to
the parser), and the first and a warm equality search after it. The builds take turns in fresh
processes pinned with taskset, a few rounds each; figures are processor milliseconds of the whole
process (every thread) and wall milliseconds, the best of the rounds; the last column is the last
build's processor time over each earlier build's.

    .venv/bin/python bench/python/saturated_payloads.py base=/work/base/build/python now=build/python \
        [--leaves 1,10,100,400,1000,10000] [--cpus 0-1] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import tempfile
import time

from pinned_run import run_pinned

DIM = 8
TOP_K = 10
WARM = 5
INDEX_ROWS = 12_000
INDEX_MOST_LEAVES = 1_000  # longer lists at 12,000 rows would take gigabytes of text
EXACT_LEAF_BUDGET = 4_000_000  # rows x leaves of an exact-route table, at most 2,000 rows
FILTERS = {"equality": {"g": "g0"}, "$all": {"tags": {"$all": ["t0"]}}}  # each keeps 2.5 %
ESCAPED_ROWS = 1_024
ESCAPED_VALUES = 10_000  # about 65 KB of text a payload


def payload(rank, leaves):
    # leaves - 1 numbers (distinct within the payload) and one text that the $all filter looks for.
    return {"g": f"g{rank % 40}", "tags": [f"t{rank % 40}", *range(rank, rank + leaves - 1)]}


def rows_for(route, leaves):
    return INDEX_ROWS if route == "index" else min(2_000, EXACT_LEAF_BUDGET // leaves)


def timed(call):
    cpu, wall = time.process_time(), time.perf_counter()
    call()
    return [(time.process_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3]


def best_of(calls):
    return [min(c[k] for c in calls) for k in (0, 1)]


def search_call(db, route, kind, query):
    if route == "index":
        return lambda: db.search(query, top_k=TOP_K, recall_k=640, min_score=-1.0, payload_filter=FILTERS[kind])
    return lambda: db.search_advanced(query, top_k=TOP_K, expand_depth=0, min_score=-1.0, force_brute_force=True,
                                      payload_filter=FILTERS[kind])


def measure_searches(folder, route, leaves):
    import numpy as np
    from dazevizer import DazevizER
    rows = rows_for(route, leaves)
    path = os.path.join(folder, "t.dvz")
    vectors = np.random.default_rng(7).standard_normal((rows, DIM), dtype=np.float32)
    query = np.random.default_rng(3).standard_normal(DIM, dtype=np.float32)
    db = DazevizER(path, dim=DIM, sync_mode="off")
    for at in range(0, rows, 1_000):
        db.batch_insert(vectors[at:at + 1_000], [payload(at + i, leaves) for i in range(len(vectors[at:at + 1_000]))])
    db.search(query, top_k=TOP_K)  # builds the vector index from 10,000 rows on
    figures = {}
    for state in ("fresh", "reopened"):
        if state == "reopened":
            db.close()
            db = DazevizER(path, dim=DIM, sync_mode="off")
        for kind in FILTERS:
            search = search_call(db, route, kind, query)
            search()
            figures[f"{state} {kind}"] = best_of([timed(search) for _ in range(WARM)])
    db.close()
    return figures


def escaped_payload(rank):
    # The writer escapes the quote: the stored text's first name is "\"q".
    return {'"q': rank, "g": f"g{rank % 40}", "tags": [rank + v for v in range(ESCAPED_VALUES)]}


def create_escaped(path):
    import numpy as np
    from dazevizer import DazevizER
    vectors = np.random.default_rng(5).standard_normal((ESCAPED_ROWS, DIM), dtype=np.float32)
    db = DazevizER(path, dim=DIM, sync_mode="off")
    db.batch_insert(vectors, [escaped_payload(rank) for rank in range(ESCAPED_ROWS)])
    db.close()


def measure_escaped_open(path):
    import numpy as np
    from dazevizer import DazevizER
    query = np.random.default_rng(3).standard_normal(DIM, dtype=np.float32)
    db = None

    def open_table():
        nonlocal db
        db = DazevizER(path, dim=DIM, sync_mode="off")
    opened = timed(open_table)
    search = search_call(db, "exact", "equality", query)
    first = timed(search)
    warm = best_of([timed(search) for _ in range(WARM)])
    db.close()
    return {"open": opened, "first": first, "warm": warm}


def run(module, cpus, *args):
    return run_pinned(__file__, module, cpus, *args)


def cell(figure):
    return f"{figure[0]:>8.2f}/{figure[1]:<8.2f}"


def ratio_cells(names, cpu_of):
    return " | " + " ".join(f"{cpu_of(names[-1]) / cpu_of(n):>6.2f}" for n in names[:-1]) if len(names) > 1 else ""


def search_table(builds, args):
    names = [name for name, _ in builds]
    print(f"warm masked searches, dim {DIM}, filters keeping 2.5 %; processor ms (all threads) / wall ms, best of "
          f"{args.rounds} rounds of {WARM} calls; cpus {args.cpus}")
    header = f"{'route':>5} {'rows':>6} {'leaves':>6} {'state':>8} {'filter':>8}"
    header += "".join(f" | {name:>17}" for name in names)
    if len(names) > 1:
        header += " | cpu " + " ".join(f"{names[-1]}/{n}" for n in names[:-1])
    print(header, flush=True)
    for route in ("exact", "index"):
        for leaves in (int(n) for n in args.leaves.split(",")):
            if route == "index" and leaves > INDEX_MOST_LEAVES:
                continue
            rounds = {name: [] for name in names}
            for _ in range(args.rounds):
                for name, module in builds:
                    folder = tempfile.mkdtemp(prefix="saturated_")
                    try:
                        rounds[name].append(run(module, args.cpus, folder, "--searches", route, str(leaves)))
                    finally:
                        shutil.rmtree(folder, ignore_errors=True)
            for key in rounds[names[0]][0]:
                state, kind = key.split(" ")
                best = {name: best_of([r[key] for r in rounds[name]]) for name in names}
                line = f"{route:>5} {rows_for(route, leaves):>6,} {leaves:>6,} {state:>8} {kind:>8}"
                line += "".join(f" | {cell(best[name])}" for name in names)
                print(line + ratio_cells(names, lambda n: best[n][0]), flush=True)


def escaped_table(builds, args):
    names = [name for name, _ in builds]
    print(f"\nread-write open of {ESCAPED_ROWS:,} payloads of about 65 KB whose first name is escaped, then an "
          f"equality search; processor ms / wall ms, best of {args.rounds}; cpus {args.cpus}")
    print(f"{'build':>8} | {'open':>17} | {'first search':>17} | {'warm search':>17}")
    folder = tempfile.mkdtemp(prefix="escaped_")
    try:
        path = os.path.join(folder, "e.dvz")
        run(builds[-1][1], args.cpus, path, "--create-escaped")
        rounds = {name: [] for name in names}
        for _ in range(args.rounds):
            for name, module in builds:
                rounds[name].append(run(module, args.cpus, path, "--escaped-open"))
        for name in names:
            best = {part: best_of([r[part] for r in rounds[name]]) for part in ("open", "first", "warm")}
            print(f"{name:>8} | {cell(best['open'])} | {cell(best['first'])} | {cell(best['warm'])}", flush=True)
        last = min(r["open"][0] for r in rounds[names[-1]])
        for name in names[:-1]:
            print(f"open cpu {names[-1]}/{name}: {last / min(r['open'][0] for r in rounds[name]):.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="name=module folder; the last also writes the escaped table")
    parser.add_argument("--leaves", default="1,10,100,400,1000,10000")
    parser.add_argument("--cpus", default="0-1", help="processor set to pin to (taskset -c)")
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per build and line")
    parser.add_argument("--skip-escaped", action="store_true", help="leave the escaped-name opens out")
    parser.add_argument("--searches", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--create-escaped", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--escaped-open", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.searches:
        print(json.dumps(measure_searches(args.builds[0], args.searches[0], int(args.searches[1]))))
        return
    if args.create_escaped:
        create_escaped(args.builds[0])
        print("{}")
        return
    if args.escaped_open:
        print(json.dumps(measure_escaped_open(args.builds[0])))
        return
    builds = [b.split("=", 1) for b in args.builds]
    search_table(builds, args)
    if not args.skip_escaped:
        escaped_table(builds, args)


if __name__ == "__main__":
    main()
