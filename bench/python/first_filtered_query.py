"""The first search after a reopen whose filter has a signature pre-check (equality, `$all`) against
the same search warm, and the reopen before it. The open checks and signs each stored payload in one
pass, on the engine's workers and the opening thread, before it puts the payloads in; the search
signs those the open left (texts only the parser reads) as it meets them, once each (older builds
signed loaded payloads beside the open on the other workers only, leaving the rest to the searches,
and before that signed none at the open). For each
table size a table of seeded rows with the vector index built is saved once (on the processors of
--create-cpus, outside the timed runs); then, for each build, route (`search` on the vector index,
`search_advanced(force_brute_force=True)` the exact scan), filter and processor set, a fresh process
reopens it and runs the first search and then the same search again (the warm one, best of a few); the
builds take turns, a few rounds each. Figures are processor milliseconds of the whole process (every
thread the engine uses) and wall milliseconds, the best of the rounds (the open's too), the first search's wall also as
its range over the rounds (on a shared machine the wall of several processors is noise); "first/warm"
is the first search's processor time over the warm one's, then the same in wall time. The last column
is the first search's processor time in the last build over that in each earlier one.

    .venv/bin/python bench/python/first_filtered_query.py base=/work/base/build/python now=build/python \
        [--rows 60000,1000000] [--cpus 0,0-5] [--create-cpus 0-5] [--tables DIR] [--dim 8] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import tempfile
import time

from pinned_run import run_pinned

TOP_K = 10
WARM = 5
FILTERS = {"equality": {"c40": "c0"}, "$all": {"tags": {"$all": ["t0"]}}}  # each keeps 2.5 %
ROUTES = ("index", "exact")


def payload(rank):
    return {"n": rank, "c40": f"c{rank % 40}", "c4": f"c{rank % 4}", "m40": rank % 40,
            "s": f"{'abcd'[rank % 4]}{rank % 40:02d}-{rank}", "tags": [f"t{rank % 40}", f"u{rank % 4}", "any"]}


def create(path, rows, dim):
    import numpy as np
    from dazevizer import DazevizER
    rng = np.random.default_rng(7)
    db = DazevizER(path, dim=dim, sync_mode="off")
    for at in range(0, rows, 50_000):
        chunk = rng.standard_normal((min(50_000, rows - at), dim), dtype=np.float32)
        db.batch_insert(chunk, [payload(at + i) for i in range(len(chunk))])
    db.search(rng.standard_normal(dim, dtype=np.float32), top_k=TOP_K)  # builds the vector index
    db.close()


def measure(path, dim, route, kind):
    import numpy as np
    from dazevizer import DazevizER
    query = np.random.default_rng(3).standard_normal(dim, dtype=np.float32)
    db = None

    def open_table():
        nonlocal db
        db = DazevizER(path, dim=dim, sync_mode="off")
    opened = timed(open_table)
    if route == "index":
        def search():
            return db.search(query, top_k=TOP_K, recall_k=640, min_score=-1.0, payload_filter=FILTERS[kind])
    else:
        def search():
            return db.search_advanced(query, top_k=TOP_K, expand_depth=0, min_score=-1.0, force_brute_force=True,
                                      payload_filter=FILTERS[kind])
    first = timed(search)
    warm = [timed(search) for _ in range(WARM)]
    db.close()
    return {"open": opened, "first": first, "warm": [min(w[0] for w in warm), min(w[1] for w in warm)]}


def timed(call):
    cpu, wall = time.process_time(), time.perf_counter()
    call()
    return [(time.process_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3]


def run(module, cpus, *args):
    return run_pinned(__file__, module, cpus, *args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="name=module folder; the first also saves the tables")
    parser.add_argument("--rows", default="60000,1000000")
    parser.add_argument("--cpus", default="0,0-5", help="processor sets to pin to (taskset -c)")
    parser.add_argument("--create-cpus", help="processor set that saves the tables (default: the last of --cpus)")
    parser.add_argument("--tables", help="folder keeping the saved tables for later runs (default: none kept)")
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per build and line")
    parser.add_argument("--create", help=argparse.SUPPRESS)
    parser.add_argument("--measure", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.create:
        path, rows = args.builds[0], int(args.create)
        create(path, rows, args.dim)
        print("{}")
        return
    if args.measure:
        print(json.dumps(measure(args.builds[0], args.dim, *args.measure)))
        return
    builds = [b.split("=", 1) for b in args.builds]
    names = [name for name, _ in builds]
    print(f"dim {args.dim}, 6 fields a payload, filters keeping 2.5 %; processor ms (all threads) / wall ms, "
          f"best of {args.rounds}")
    header = f"{'rows':>9} {'cpus':>4} {'route':>5} {'filter':>8}"
    for n in names:
        header += f" | {n + ' open':>15} {'first':>17} {'warm':>11} {'first/warm':>11}"
    if len(names) > 1:
        header += " | first cpu " + " ".join(f"{names[-1]}/{n}" for n in names[:-1])
    print(header, flush=True)
    for rows in (int(r) for r in args.rows.split(",")):
        folder = args.tables or tempfile.mkdtemp(prefix="first_query_")
        try:
            path = os.path.join(folder, f"t{rows}x{args.dim}.dvz")
            if not os.path.exists(path):
                run(builds[0][1], args.create_cpus or args.cpus.split(",")[-1], path, f"--dim={args.dim}",
                    f"--create={rows}")
            for cpus in args.cpus.split(","):
                for route in ROUTES:
                    for kind in FILTERS:
                        print(line_of(builds, rows, cpus, route, kind, path, args), flush=True)
        finally:
            if not args.tables:
                shutil.rmtree(folder, ignore_errors=True)


def line_of(builds, rows, cpus, route, kind, path, args):
    rounds = {name: [] for name, _ in builds}
    for _ in range(args.rounds):
        for name, module in builds:
            rounds[name].append(run(module, cpus, path, f"--dim={args.dim}", "--measure", route, kind))
    line = f"{rows:>9,} {cpus:>4} {route:>5} {kind:>8}"
    firsts = []
    for name, _ in builds:
        (first_cpu, first_wall), (warm_cpu, warm_wall) = (
            [min(r[part][k] for r in rounds[name]) for k in (0, 1)] for part in ("first", "warm"))
        worst_wall = max(r["first"][1] for r in rounds[name])
        open_cpu, open_wall = (min(r["open"][k] for r in rounds[name]) for k in (0, 1))
        firsts.append(first_cpu)
        line += (f" | {open_cpu:>7.1f}/{open_wall:<7.1f} {first_cpu:>7.1f}/{first_wall:.1f}-{worst_wall:<7.1f} {warm_cpu:>5.1f}/{warm_wall:<5.1f}"
                 f" {first_cpu / warm_cpu:>5.1f}/{first_wall / warm_wall:<5.1f}")
    if len(builds) > 1:
        line += " | " + " ".join(f"{firsts[-1] / first:.2f}" for first in firsts[:-1])
    return line

if __name__ == "__main__":
    main()
