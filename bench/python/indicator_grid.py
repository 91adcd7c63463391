"""Recall of indicator queries (zeros and some ones) on tables of many row densities, builds side by side.

A query that is the indicator of a set (multi-hot features, fingerprints) is zeros and ones; how many ones
it holds against how dense the stored rows are decides what the index's walk must weigh. Each table is
20,000 seeded rows of 256 columns: 0/1 rows with 2%, 5%, 20% and 50% ones, Zipf counts (50 draws over the
columns), uniform values in [0, 1) (same sign, not binary) and standard Gaussian values (mixed sign). Each
is asked 1,000 seeded indicator queries for each number of ones (1 to 192 of the 256 columns), at
`recall_k` 0 (the default) and 640 (`--recall-ks` names others), `top_k` 10.

Recall is tie-aware: 0/1 rows tie often, so a returned row counts when its exact cosine reaches the tenth
best (the truth scanned exactly), not only when it is one of some ten ids. Printed per table and number of
ones: recall at each `recall_k` and queries/s at the first for each build given with
`--build NAME=PYTHONPATH` (repeatable, at least one; each build in a child process of its own, the builds
taking turns table by table), hnswlib's (M 16, ef_construction 128, ef = `recall_k` or 80) when
`--peers-python` names an interpreter that has it, and last the difference of the last build's recall
from each earlier build's at each `recall_k`; then the worst of those differences and the ratio of
queries/s at the first `recall_k` (median and range over the cells).

    .venv/bin/python bench/python/indicator_grid.py --build old=/work/mods/670f3c0/python \\
        --build new=build/python [--queries 300] [--tables ones-2,gaussian] [--ones 8,128] [--recall-ks 0]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROWS = 20_000
DIM = 256
TOP_K = 10
RECALL_KS = [0, 640]  # --recall-ks replaces them
ONES = [1, 4, 8, 16, 32, 64, 96, 128, 192]
TABLES = ["ones-2", "ones-5", "ones-20", "ones-50", "zipf", "uniform", "gaussian"]
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
# Scores within this of the tenth best count as ties of it (float32 cosines).
TIE = 1e-5


def make_table(name, seed=11):
    rng = np.random.default_rng(seed)
    if name.startswith("ones-"):
        rows = (rng.random((ROWS, DIM)) < int(name[5:]) / 100).astype(np.float32)
        rows[rows.sum(axis=1) == 0, 0] = 1.0
        return rows
    if name == "zipf":
        p = 1.0 / np.arange(1, DIM + 1) ** 1.1
        return rng.multinomial(50, p / p.sum(), size=ROWS).astype(np.float32)
    if name == "uniform":
        return rng.random((ROWS, DIM)).astype(np.float32)
    return rng.normal(size=(ROWS, DIM)).astype(np.float32)


def make_queries(ones, count, seed):
    rng = np.random.default_rng(seed + ones)
    queries = np.zeros((count, DIM), dtype=np.float32)
    for q in queries:
        q[rng.choice(DIM, ones, replace=False)] = 1.0
    return queries


def exact_scores(data, queries):
    unit = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
    return (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ unit.T


def tie_aware_hits(scores, found):
    """How many of `found` (row numbers, at most TOP_K) score at least the tenth best exact score."""
    tenth = np.partition(scores, -TOP_K)[-TOP_K]
    return min(TOP_K, int(np.sum(scores[found] >= tenth - TIE)))


def run_searches(search, data, ones_list, count, seed):
    """{ones: {recall_k: (recall, queries/s)}} for one index; search(query, recall_k) gives row numbers."""
    out = {}
    for ones in ones_list:
        queries = make_queries(ones, count, seed)
        scores = exact_scores(data, queries)
        out[ones] = {}
        for recall_k in RECALL_KS:
            start = time.perf_counter()
            found = [search(q, recall_k) for q in queries]
            elapsed = time.perf_counter() - start
            hits = sum(tie_aware_hits(scores[i], f) for i, f in enumerate(found))
            out[ones][recall_k] = (hits / (count * TOP_K), count / elapsed)
    return out


def worker(table, ones_list, count, seed):
    from dazevizer import DazevizER

    data = make_table(table)
    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "t.dvz"), dim=DIM, sync_mode="off")
        row_of = {}
        for at in range(0, ROWS, 10_000):
            ids = db.batch_insert(data[at:at + 10_000], [{} for _ in range(len(data[at:at + 10_000]))])
            row_of.update((id_, at + i) for i, id_ in enumerate(ids))
        db.search(data[0], top_k=TOP_K)

        def search(q, recall_k):
            hits = db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0)
            return np.array([row_of[h.id] for h in hits], dtype=np.int64)

        out = run_searches(search, data, ones_list, count, seed)
        db.close()
    print(json.dumps(out))


def hnsw_worker(table, ones_list, count, seed):
    import hnswlib

    data = make_table(table)
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=ROWS, M=16, ef_construction=128)
    index.add_items(data, np.arange(ROWS))

    def search(q, recall_k):
        index.set_ef(max(recall_k, 80))
        return index.knn_query(q, k=TOP_K)[0][0].astype(np.int64)

    print(json.dumps(run_searches(search, data, ones_list, count, seed)))


def child(python, path, role, args):
    env = dict(os.environ, PYTHONPATH=path) if path else dict(os.environ)
    command = [python, os.path.abspath(__file__), f"--{role}", args.table_of_child, "--ones", args.ones,
               "--queries", str(args.queries), "--seed", str(args.seed), "--recall-ks", args.recall_ks]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"  {role} {args.table_of_child} failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return {int(ones): {int(k): v for k, v in by_k.items()} for ones, by_k in result.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="NAME=PYTHONPATH of one build (repeatable)")
    parser.add_argument("--peers-python", default=os.path.join(ROOT, "build", "peers-venv", "bin", "python"))
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--ones", default=",".join(map(str, ONES)))
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--recall-ks", default=",".join(map(str, RECALL_KS)))
    parser.add_argument("--worker")
    parser.add_argument("--hnsw")
    args = parser.parse_args()
    ones_list = [int(x) for x in args.ones.split(",")]
    RECALL_KS[:] = [int(x) for x in args.recall_ks.split(",")]
    if args.worker:
        return worker(args.worker, ones_list, args.queries, args.seed)
    if args.hnsw:
        return hnsw_worker(args.hnsw, ones_list, args.queries, args.seed)
    if not args.build:
        parser.error("give at least one --build NAME=PYTHONPATH")
    builds = [b.split("=", 1) for b in args.build]
    peers = os.path.exists(args.peers_python)
    names = [name for name, _ in builds] + (["hnswlib"] if peers else [])
    print(f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; {ROWS} x {DIM} rows, {args.queries} "
          f"queries per cell, tie-aware recall@{TOP_K} at recall_k " + " and ".join(map(str, RECALL_KS)))
    heads = " ".join(f"{name[:8] + ' r@' + str(k):>15}" for name in names for k in RECALL_KS)
    rates = " ".join(f"{name[:8] + ' q/s':>12}" for name in names)
    last = builds[-1][0]
    earlier = [name for name, _ in builds[:-1]]
    diffs = " ".join(f"{'-' + name[:7] + '@' + str(k):>13}" for name in earlier for k in RECALL_KS)
    print(f"{'table':<9} {'ones':>4}  {heads}  {rates}  {diffs}")
    worst = {(name, k): (1.0, None) for name in earlier for k in RECALL_KS}
    rate_ratios = {name: [] for name in earlier}
    for table in args.tables.split(","):
        args.table_of_child = table
        results = {name: child(sys.executable, os.path.abspath(path), "worker", args) for name, path in builds}
        if peers:
            results["hnswlib"] = child(args.peers_python, None, "hnsw", args)
        for ones in ones_list:
            got = {name: r[ones] for name, r in results.items() if r is not None}
            cells = " ".join(f"{got[name][k][0]:15.3f}" if name in got else f"{'-':>15}" for name in names
                             for k in RECALL_KS)
            speed = " ".join(f"{got[name][RECALL_KS[0]][1]:12.0f}" if name in got else f"{'-':>12}" for name in names)
            line = f"{table:<9} {ones:>4}  {cells}  {speed} "
            for name in earlier:
                if name not in got or last not in got:
                    line += "".join(f" {'-':>13}" for _ in RECALL_KS)
                    continue
                for k in RECALL_KS:
                    d = got[last][k][0] - got[name][k][0]
                    line += f" {d:+13.3f}"
                    if d < worst[name, k][0]:
                        worst[name, k] = (d, f"{table}, {ones} ones")
                rate_ratios[name].append(got[last][RECALL_KS[0]][1] / got[name][RECALL_KS[0]][1])
            print(line)
        sys.stdout.flush()
    for name in earlier:
        for k in RECALL_KS:
            print(f"worst {last} - {name} at recall_k {k}: {worst[name, k][0]:+.3f} ({worst[name, k][1]})")
        if rate_ratios[name]:
            r = rate_ratios[name]
            print(f"queries/s at recall_k {RECALL_KS[0]}, {last} / {name}: median {np.median(r):.2f}, "
                  f"range {min(r):.2f}-{max(r):.2f}")

if __name__ == "__main__":
    main()
