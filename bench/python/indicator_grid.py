"""Recall of indicator queries (zeros and some ones) on tables of many row kinds, builds side by side.

A query that is the indicator of a set (multi-hot features, fingerprints) is zeros and elements of one
positive value; how many it holds against how the stored rows look decides which code distance leads a
walk to its nearest rows. Each table is `--rows` seeded rows (10,000 by default) of 256 columns: 0/1 rows
with 1%, 2%, 5%, 10%, 20% and 50% ones, Zipf counts (50 draws over the columns), Poisson counts, uniform
values in [0, 1) (same sign, not binary), Gaussian values around 0.42 and 0.3 (mildly mixed sign) and
standard Gaussian values (mixed sign). Each is asked `--queries` (200) seeded queries per cell: a cell is
a number of ones (8 to 256 minus one) and a query kind, `random` (ones in random columns) or `rows` (the
columns of a random row's largest values), of value 1, or of value 3 (`random3`, `rows3`).

Every query is also sent with one zero made -1e-7: that leaves its code and its cosines as they are but
makes it no set's indicator, so it takes the walk of every other query (the cheap walk alone), and it is
the non-indicator query of the same cell. Recall is tie-aware recall@10 at `recall_k` 0 (the default)
and 640 (`--recall-ks` names others): 0/1 rows tie often, so a returned row counts when its exact cosine
reaches the tenth best.

Printed per table and cell, for each build given with `--build NAME=PYTHONPATH` (repeatable, at least
one; each in a child process of its own, the builds taking turns table by table) and for hnswlib (M 16,
ef_construction 128, ef = `recall_k` or 80) when `--peers-python` names an interpreter that has it:
recall of the indicator queries at each `recall_k`; the builds' queries/s at the first (the best of three
passes); then for the last build the
margin of its indicator recall over its own cheap walk at each `recall_k` (it must not fall below
-0.005), and against the first build the change of the non-indicator queries' recall and the ratios of
queries/s, indicator and non-indicator. A summary gives the worst margins and the ratios' medians and
ranges.

    .venv/bin/python bench/python/indicator_grid.py --build base=build-compare/<sha>/build/python \\
        --build new=build/python [--rows 10000] [--queries 200] [--tables ones-2,mixed-42] [--ones 8,160]
        [--kinds random,rows] [--recall-ks 0,640]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DIM = 256
TOP_K = 10
RECALL_KS = [0, 640]  # --recall-ks replaces them
ONES = [8, 32, 128, 160, 192, 255]
KINDS = ["random", "rows", "random3", "rows3"]
TABLES = ["ones-1", "ones-2", "ones-5", "ones-10", "ones-20", "ones-50", "zipf", "counts", "uniform", "mixed-42",
          "mixed-30", "gaussian"]
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
# Scores within this of the tenth best count as ties of it (float32 cosines).
TIE = 1e-5
# Timed passes of each query set at the first recall_k; queries/s is the best.
PASSES = 3
# How far an indicator query's recall may fall below its own cheap walk's.
SLACK = 0.005


def make_table(name, rows, seed=11):
    rng = np.random.default_rng(seed)
    if name.startswith("ones-"):
        table = (rng.random((rows, DIM)) < int(name[5:]) / 100).astype(np.float32)
        table[table.sum(axis=1) == 0, 0] = 1.0
        return table
    if name == "zipf":
        p = 1.0 / np.arange(1, DIM + 1) ** 1.1
        return rng.multinomial(50, p / p.sum(), size=rows).astype(np.float32)
    if name == "counts":
        table = rng.poisson(0.3, size=(rows, DIM)).astype(np.float32)
        table[table.sum(axis=1) == 0, 0] = 1.0
        return table
    if name == "uniform":
        return rng.random((rows, DIM)).astype(np.float32)
    if name.startswith("mixed-"):
        return rng.normal(int(name[6:]) / 100, 1.0, size=(rows, DIM)).astype(np.float32)
    return rng.normal(size=(rows, DIM)).astype(np.float32)


def make_queries(data, kind, ones, count, seed):
    """Indicator queries of `kind` with `ones` ones, and the same queries with one zero made -1e-7."""
    rng = np.random.default_rng(seed * 1000 + ones)
    value = 3.0 if kind.endswith("3") else 1.0
    queries = np.zeros((count, DIM), dtype=np.float32)
    for q in queries:
        if kind.startswith("rows"):
            row = data[rng.integers(len(data))]
            # The row's largest values, ties broken at random.
            columns = np.lexsort((rng.random(DIM), -row))[:ones]
        else:
            columns = rng.choice(DIM, ones, replace=False)
        q[columns] = value
    cheap = queries.copy()
    for q in cheap:
        q[rng.choice(np.flatnonzero(q == 0.0))] = -1e-7
    return queries, cheap


def exact_scores(data, queries):
    unit = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
    return (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ unit.T


def tie_aware_hits(scores, found):
    """How many of `found` (row numbers, at most TOP_K) score at least the tenth best exact score."""
    tenth = np.partition(scores, -TOP_K)[-TOP_K]
    return min(TOP_K, int(np.sum(scores[found] >= tenth - TIE)))


def run_searches(search, data, cells, count, seed, sides=("ind", "cheap")):
    """{cell: {"ind"|"cheap": {recall_k: (recall, queries/s)}}}; search(query, recall_k) gives row numbers."""
    out = {}
    for kind, ones in cells:
        queries, cheap = make_queries(data, kind, ones, count, seed)
        scores = exact_scores(data, queries)
        cell = out[f"{kind}/{ones}"] = {}
        for name, sent in (("ind", queries), ("cheap", cheap)):
            if name not in sides:
                continue
            cell[name] = {}
            for recall_k in RECALL_KS:
                # The best of a few passes: the machine is shared, and a slow pass says more about it.
                elapsed = float("inf")
                for _ in range(PASSES if recall_k == RECALL_KS[0] else 1):
                    start = time.perf_counter()
                    found = [search(q, recall_k) for q in sent]
                    elapsed = min(elapsed, time.perf_counter() - start)
                hits = sum(tie_aware_hits(scores[i], f) for i, f in enumerate(found))
                cell[name][recall_k] = (hits / (count * TOP_K), count / elapsed)
    return out


def worker(table, cells, rows, count, seed):
    from dazevizer import DazevizER

    data = make_table(table, rows)
    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "t.dvz"), dim=DIM, sync_mode="off")
        row_of = {}
        for at in range(0, rows, 10_000):
            ids = db.batch_insert(data[at:at + 10_000], [{} for _ in range(len(data[at:at + 10_000]))])
            row_of.update((id_, at + i) for i, id_ in enumerate(ids))
        db.search(data[0], top_k=TOP_K)

        def search(q, recall_k):
            hits = db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0)
            return np.array([row_of[h.id] for h in hits], dtype=np.int64)

        out = run_searches(search, data, cells, count, seed)
        db.close()
    print(json.dumps(out))


def hnsw_worker(table, cells, rows, count, seed):
    import hnswlib

    data = make_table(table, rows)
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=rows, M=16, ef_construction=128)
    index.add_items(data, np.arange(rows))

    def search(q, recall_k):
        index.set_ef(max(recall_k, 80))
        return index.knn_query(q, k=TOP_K)[0][0].astype(np.int64)

    print(json.dumps(run_searches(search, data, cells, count, seed, sides=("ind",))))


def child(python, path, role, table, args):
    env = dict(os.environ, PYTHONPATH=path) if path else dict(os.environ)
    command = [python, os.path.abspath(__file__), f"--{role}", table, "--ones", args.ones, "--kinds",
               args.kinds, "--rows", str(args.rows), "--queries", str(args.queries), "--seed", str(args.seed),
               "--recall-ks", args.recall_ks]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"  {role} {table} failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return {cell: {name: {int(k): v for k, v in by_k.items()} for name, by_k in sides.items()}
            for cell, sides in result.items()}


def summary(label, values, fmt):
    if values:
        worst = min(values)
        print(f"{label}: worst {fmt.format(worst[0])} ({worst[1]}), median {fmt.format(np.median([v for v, _ in values]))}, "
              f"best {fmt.format(max(values)[0])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="NAME=PYTHONPATH of one build (repeatable)")
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--ones", default=",".join(map(str, ONES)))
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--recall-ks", default=",".join(map(str, RECALL_KS)))
    parser.add_argument("--peers-python", default=os.path.join(ROOT, "build", "peers-venv", "bin", "python"))
    parser.add_argument("--worker")
    parser.add_argument("--hnsw")
    args = parser.parse_args()
    cells = [(kind, int(ones)) for kind in args.kinds.split(",") for ones in args.ones.split(",")]
    RECALL_KS[:] = [int(x) for x in args.recall_ks.split(",")]
    if args.worker:
        return worker(args.worker, cells, args.rows, args.queries, args.seed)
    if args.hnsw:
        return hnsw_worker(args.hnsw, cells, args.rows, args.queries, args.seed)
    if not args.build:
        parser.error("give at least one --build NAME=PYTHONPATH")
    builds = [b.split("=", 1) for b in args.build]
    first, last = builds[0][0], builds[-1][0]
    shown = [name for name, _ in builds] + (["hnswlib"] if os.path.exists(args.peers_python) else [])
    print(f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; {args.rows} x {DIM} rows, {args.queries} "
          f"queries per cell, tie-aware recall@{TOP_K} at recall_k " + " and ".join(map(str, RECALL_KS)))
    heads = " ".join(f"{name[:6] + ' r@' + str(k):>11}" for name in shown for k in RECALL_KS)
    rates = " ".join(f"{name[:6] + ' q/s':>10}" for name, _ in builds)
    margins = " ".join(f"{'-cheap@' + str(k):>9}" for k in RECALL_KS)
    against = "" if len(builds) == 1 else (" ".join(f"{'non-ind@' + str(k):>10}" for k in RECALL_KS)
                                            + f" {'ind q/s':>8} {'non q/s':>8}")
    print(f"{'table':<9} {'query':<13}  {heads}  {rates}  {margins}  {against}")
    worst_margin = {k: [] for k in RECALL_KS}
    non_indicator = {k: [] for k in RECALL_KS}
    ratios = {"ind": [], "cheap": []}
    for table in args.tables.split(","):
        results = {name: child(sys.executable, os.path.abspath(path), "worker", table, args) for name, path in builds}
        if "hnswlib" in shown:
            results["hnswlib"] = child(args.peers_python, None, "hnsw", table, args)
        got_all = {name: r for name, r in results.items() if r is not None}
        for kind, ones in cells:
            cell = f"{kind}/{ones}"
            got = {name: r[cell] for name, r in got_all.items()}
            recalls = " ".join(f"{got[name]['ind'][k][0]:11.3f}" if name in got else f"{'-':>11}"
                               for name in shown for k in RECALL_KS)
            speed = " ".join(f"{got[name]['ind'][RECALL_KS[0]][1]:10.0f}" if name in got else f"{'-':>10}"
                             for name, _ in builds)
            line = f"{table:<9} {cell:<13}  {recalls}  {speed} "
            where = f"{table}, {cell}"
            if last in got:
                for k in RECALL_KS:
                    m = got[last]["ind"][k][0] - got[last]["cheap"][k][0]
                    worst_margin[k].append((m, where))
                    line += f" {m:+9.3f}" + ("!" if m < -SLACK else " ")
            if len(builds) > 1 and first in got and last in got:
                line += " "
                for k in RECALL_KS:
                    d = got[last]["cheap"][k][0] - got[first]["cheap"][k][0]
                    non_indicator[k].append((d, where))
                    line += f" {d:+10.3f}"
                for name in ("ind", "cheap"):
                    r = got[last][name][RECALL_KS[0]][1] / got[first][name][RECALL_KS[0]][1]
                    ratios[name].append((r, where))
                    line += f" {r:8.2f}"
            print(line)
        sys.stdout.flush()
    for k in RECALL_KS:
        summary(f"{last}: indicator recall - its cheap walk's at recall_k {k}", worst_margin[k], "{:+.3f}")
    if len(builds) > 1:
        for k in RECALL_KS:
            summary(f"non-indicator recall, {last} - {first} at recall_k {k}", non_indicator[k], "{:+.3f}")
        summary(f"indicator queries/s at recall_k {RECALL_KS[0]}, {last} / {first}", ratios["ind"], "{:.2f}")
        summary(f"non-indicator queries/s at recall_k {RECALL_KS[0]}, {last} / {first}", ratios["cheap"], "{:.2f}")


if __name__ == "__main__":
    main()
