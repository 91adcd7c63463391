"""Queries per second at equal recall on same-sign data: `search` beside hnswlib's and faiss's HNSW.

Two shapes from recall_shapes.py, the same seeded rows for every system: uniform floats in [0, 1),
100,000 x 64, and integers 0..255 as floats, 100,000 x 128. 100 queries (stored rows plus 5% noise);
the truth is the exact cosine top 10. Each system runs in a child process of its own, one after the
other: dazevizer (the module folder given with `--build`) in a fresh database under `--directory`,
removed when its sweep ends (`batch_insert`, then one untimed search builds the index), hnswlib (cosine
space, M 16, ef_construction 128) and faiss (`IndexHNSWFlat` of M 16, efConstruction 128, inner product
on L2-normalised rows; the queries are normalised before the clock starts) in `--peers-python`, an
interpreter that imports them; a peer it cannot import, or all of them without `--peers-python`, is
skipped, and the output says so. The indexes are built with every processor; queries run on one
thread, one query per call, top 10, `search` with `min_score=-1.0`. Swept: `recall_k` for dazevizer,
ef for the others, each 40 to 2,560; recall@10 and queries/s, best of three passes.

    .venv/bin/python bench/python/same_sign_peers.py --directory /some/folder [--build build/python] \
        [--peers-python /path/to/venv/bin/python] [--shapes uniform,int255]

Printed per shape: each system's fastest setting with recall@10 >= 0.9, then the whole sweep, and last
the ratios dazevizer / hnswlib and dazevizer / faiss in queries/s at that recall. The processor count
and the load average are printed at the start and after each system, since the machine may be shared.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from recall_shapes import TOP_K, exact_truth, make_data, make_queries

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
# name: (kind in make_data, rows, dim)
SHAPES = {"uniform": ("uniform", 100_000, 64), "int255": ("int255", 100_000, 128)}
SYSTEMS = ["dazevizer", "hnswlib", "faiss"]
PEERS = {"hnswlib", "faiss"}
SETTINGS = [40, 80, 160, 320, 640, 1280, 2560]
SETTING_NAMES = {"dazevizer": "recall_k", "hnswlib": "ef", "faiss": "ef"}
PASSES = 3
TARGET = 0.9
M = 16
EF_CONSTRUCTION = 128
INSERT_CHUNK = 10_000


def shape_data(shape):
    """The shape's rows, its queries and each query's exact top 10 as a set of row numbers."""
    kind, rows, dim = SHAPES[shape]
    data = make_data(kind, rows, dim)
    _, queries = make_queries(data)
    return data, queries, exact_truth(data, queries)


def unit_rows(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def sweep(ask_at, rows_of, queries, truth):
    """Per setting, recall@10 and the best of PASSES passes' queries/s. `ask_at(setting)` gives the
    one-query call to time; `rows_of(answer)` turns its answer into row numbers, off the clock."""
    out = []
    for setting in SETTINGS:
        ask, best = ask_at(setting), 0.0
        for _ in range(PASSES):
            start = time.perf_counter()
            answers = [ask(q) for q in queries]
            best = max(best, len(queries) / (time.perf_counter() - start))
        found = sum(len(set(rows_of(a)) & exact) for a, exact in zip(answers, truth))
        out.append({"setting": setting, "recall": found / (TOP_K * len(queries)), "qps": best})
    return out


def dazevizer_sweep(shape, directory):
    from dazevizer import DazevizER

    data, queries, truth = shape_data(shape)
    os.makedirs(directory, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=directory) as scratch:
        db = DazevizER(os.path.join(scratch, "peers.dvz"), dim=data.shape[1], sync_mode="off")
        ids = []
        for at in range(0, len(data), INSERT_CHUNK):
            rows = data[at:at + INSERT_CHUNK]
            ids += db.batch_insert(rows, [{} for _ in range(len(rows))])
        db.search(queries[0], top_k=TOP_K)
        row_of = {node: row for row, node in enumerate(ids)}

        def ask_at(recall_k):
            return lambda q: db.search(q, top_k=TOP_K, recall_k=recall_k, min_score=-1.0)

        result = sweep(ask_at, lambda hits: [row_of[h.id] for h in hits], queries, truth)
        db.close()
    return result


def hnswlib_sweep(shape):
    import hnswlib

    data, queries, truth = shape_data(shape)
    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION)
    index.add_items(data, np.arange(len(data)))
    index.set_num_threads(1)

    def ask_at(ef):
        index.set_ef(max(ef, TOP_K))
        return lambda q: index.knn_query(q, k=TOP_K)[0]

    return sweep(ask_at, lambda labels: labels[0].tolist(), queries, truth)


def faiss_sweep(shape):
    import faiss

    data, queries, truth = shape_data(shape)
    index = faiss.IndexHNSWFlat(data.shape[1], M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(unit_rows(data))
    faiss.omp_set_num_threads(1)

    def ask_at(ef):
        index.hnsw.efSearch = ef
        return lambda q: index.search(q, TOP_K)[1]

    # One (1, dim) array per query, so each call asks one query.
    return sweep(ask_at, lambda labels: labels[0].tolist(), unit_rows(queries)[:, None, :], truth)


def worker(system, shape, directory):
    if system == "dazevizer":
        result = dazevizer_sweep(shape, directory)
    elif system == "hnswlib":
        result = hnswlib_sweep(shape)
    else:
        result = faiss_sweep(shape)
    print(json.dumps(result))


def skipped_peers(python):
    """{peer: why it is skipped} for the peers `python` cannot run."""
    if python is None:
        return {peer: "no --peers-python given" for peer in PEERS}
    skipped = {}
    for peer in PEERS:
        try:
            done = subprocess.run([python, "-c", f"import {peer}"], capture_output=True, text=True)
        except OSError as error:
            skipped[peer] = f"{python} does not run ({error.strerror})"
            continue
        if done.returncode != 0:
            skipped[peer] = f"{python} cannot import {peer}"
    return skipped


def child(system, shape, args):
    """Runs one system's sweep in a fresh process; None when it failed."""
    python = args.peers_python if system in PEERS else sys.executable
    env = dict(os.environ)
    if system not in PEERS:
        env["PYTHONPATH"] = os.path.abspath(args.build)
    done = subprocess.run([python, os.path.abspath(__file__), "--worker", system, shape, "--directory", args.directory],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"  {system} failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def load_text():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def fastest(result):
    """The setting with the most queries/s among those reaching TARGET, or None."""
    reaching = [r for r in result if r["recall"] >= TARGET]
    return max(reaching, key=lambda r: r["qps"]) if reaching else None


def print_shape(shape, results, skipped):
    kind, rows, dim = SHAPES[shape]
    print(f"{shape}: {rows:,} x {dim}; fastest setting with recall@10 >= {TARGET}")
    print(f"  {'system':<10} {'setting':<14} {'recall':>7} {'queries/s':>10}")
    for system, result in results.items():
        best = fastest(result)
        if best is None:
            print(f"  {system:<10} {'none reaches ' + str(TARGET):<14}")
            continue
        setting = f"{SETTING_NAMES[system]} {best['setting']}"
        print(f"  {system:<10} {setting:<14} {best['recall']:7.3f} {best['qps']:10.1f}")
    print("  sweep (the setting is recall_k for dazevizer, ef for hnswlib and faiss):")
    print(f"  {'system':<10} {'':<9} " + " ".join(f"{s:>7}" for s in SETTINGS))
    for system, result in results.items():
        print(f"  {system:<10} {'recall@10':<9} " + " ".join(f"{r['recall']:7.3f}" for r in result))
        print(f"  {'':<10} {'queries/s':<9} " + " ".join(f"{r['qps']:7.1f}" for r in result))
    print_ratios(results, skipped)


def print_ratios(results, skipped):
    ours = fastest(results["dazevizer"]) if "dazevizer" in results else None
    parts = []
    for peer in SYSTEMS[1:]:
        theirs = fastest(results[peer]) if peer in results else None
        if peer in skipped:
            ratio = "skipped"
        else:
            ratio = "-" if ours is None or theirs is None else f"{ours['qps'] / theirs['qps']:.3f}"
        parts.append(f"dazevizer / {peer} {ratio}")
    print(f"  queries/s at recall@10 >= {TARGET}: " + ", ".join(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "python"), help="the dazevizer module folder")
    parser.add_argument("--peers-python", default=None, help="an interpreter with hnswlib and faiss")
    parser.add_argument("--directory", required=True, help="where the dazevizer database is made")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--worker", nargs=2, metavar=("SYSTEM", "SHAPE"))
    args = parser.parse_args()
    if args.worker:
        return worker(*args.worker, args.directory)
    print(f"{os.cpu_count()} processors, {load_text()}; {PASSES} passes, the best counted")
    skipped = skipped_peers(args.peers_python)
    for peer, why in sorted(skipped.items()):
        print(f"skipped {peer}: {why}")
    for shape in args.shapes.split(","):
        results = {}
        for system in (s for s in SYSTEMS if s not in skipped):
            result = child(system, shape, args)
            print(f"{shape} {system} done, {load_text()}")
            sys.stdout.flush()
            if result is not None:
                results[system] = result
        print_shape(shape, results, skipped)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
