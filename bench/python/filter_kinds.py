"""The exact filtered route per kind of filter: `search_advanced(force_brute_force=True)` with a filter
that keeps 2.5 % or 25 % of the rows, against the same search without a filter, for one or more builds.

Each row's payload holds a number, texts, a list and fields present on some rows only, all drawn from a
seeded rank so that every filter below keeps exactly its share. Figures are queries per processor
second (the exact scan uses every processor the process may use; processor time counts them all), the
best of a few passes after the first query, each filter on a fresh reopen of the table: the first
query also parses or hashes whatever the route parses or hashes at first use, and its processor time
is shown apart. Each
build runs in its own process; the last columns are the ratios of the last build to the first.

    .venv/bin/python bench/python/filter_kinds.py base=build-compare/<sha>/build/python now=build/python \
        [--rows 30000] [--dim 64] [--queries 40]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from functools import partial

PASSES = 5
TOP_K = 10
SHARES = {"2.5%": 40, "25%": 4}  # share kept: one rank in this many


def payload(rank):
    return {"n": rank, "c40": f"c{rank % 40}", "c4": f"c{rank % 4}", "m40": rank % 40, "m4": rank % 4,
            "s": f"{'abcd'[rank % 4]}{rank % 40:02d}-{rank}", "c400": f"c{rank % 400}",
            "tags": [f"t{rank % 40}", f"u{rank % 4}", "any"],
            **({"x40": True} if rank % 40 == 0 else {}), **({"x4": True} if rank % 4 == 0 else {})}


def filters(every, rows):
    """kind: the filter keeping one row in `every`."""
    wanted = 400 // every
    return {
        "equality, text": {f"c{every}": "c0"},
        "equality, number": {f"m{every}": 0},
        "$gte": {"n": {"$gte": rows - rows // every}},
        "$lt, text": {"s": {"$lt": "a01" if every == 40 else "b"}},
        "$startsWith": {"s": {"$startsWith": "a00-" if every == 40 else "a"}},
        "$contains": {"s": {"$contains": "00-" if every == 40 else "a"}},
        f"$in, {wanted} texts": {"c400": {"$in": [f"c{v * every}" for v in range(wanted)]}},
        f"$in, {40 // every} numbers": {"m40": {"$in": list(range(40 // every))}},
        "$all": {"tags": {"$all": ["t0" if every == 40 else "u0"]}},
        "$exists": {f"x{every}": {"$exists": True}},
        "$and of $gte, $lt": {"n": {"$gte": 0, "$lt": rows // every}},
    }


def measure(rows, dim, query_count):
    import numpy as np
    import tempfile
    from dazevizer import DazevizER

    rng = np.random.default_rng(5)
    data = rng.standard_normal((rows, dim), dtype=np.float32)
    ranks = rng.permutation(rows)
    queries = rng.standard_normal((query_count, dim), dtype=np.float32)
    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "k.dvz")
        db = DazevizER(path, dim=dim, sync_mode="off", auto_build_tarvik=False)
        for at in range(0, rows, 10_000):
            db.batch_insert(data[at:at + 10_000], [payload(int(r)) for r in ranks[at:at + 10_000]])
        db.close()

        def rates(payload_filter):
            db = DazevizER(path, dim=dim, sync_mode="off", auto_build_tarvik=False)
            search = partial(db.search_advanced, top_k=TOP_K, expand_depth=0, min_score=-1.0,
                             force_brute_force=True, payload_filter=payload_filter)
            first = processor_seconds(lambda: search(queries[0]))
            best = min(processor_seconds(lambda: [search(q) for q in queries]) for _ in range(PASSES))
            db.close()
            return first * 1e3, query_count / best

        figures["none"] = rates(None)
        for share, every in SHARES.items():
            for kind, payload_filter in filters(every, rows).items():
                figures[f"{kind}|{share}"] = rates(payload_filter)
    return figures


def processor_seconds(call):
    started = time.process_time()
    call()
    return time.process_time() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", help="name=module folder; none: this process's module")
    parser.add_argument("--rows", type=int, default=30_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--queries", type=int, default=40)
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.rows, args.dim, args.queries)))
        return
    builds = [b.split("=", 1) for b in args.builds] or [["this", ""]]
    results = {}
    for name, folder in builds:
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        if folder:
            env["PYTHONPATH"] = os.path.abspath(folder)
        out = subprocess.run([sys.executable, __file__, "--measure", f"--rows={args.rows}", f"--dim={args.dim}",
                              f"--queries={args.queries}"], env=env, check=True, capture_output=True, text=True)
        results[name] = json.loads(out.stdout.strip().splitlines()[-1])
    names = [name for name, _ in builds]
    print(f"{args.rows:,} x {args.dim} rows, reopened; exact route (force_brute_force=True): the first query after "
          f"the reopen in processor ms, then queries per processor second, and those against no filter")
    header = f"{'filter':<22} {'kept':>5}" + "".join(f" {n + ' first':>13} {'q/s':>6} {'/ none':>6}" for n in names)
    if len(names) > 1:
        header += f" {'first ' + names[-1] + ' / ' + names[0]:>20} {'q/s ' + names[-1] + ' / ' + names[0]:>18}"
    print(header)
    for key in results[names[0]]:
        kind, _, share = key.partition("|")
        line = f"{kind:<22} {share or '100%':>5}"
        for n in names:
            first, rate = results[n][key]
            line += f" {first:>13.1f} {rate:>6.0f} {rate / results[n]['none'][1]:>6.2f}"
        if len(names) > 1:
            (first_a, rate_a), (first_b, rate_b) = results[names[0]][key], results[names[-1]][key]
            line += f" {first_b / first_a:>20.2f} {rate_b / rate_a:>18.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
