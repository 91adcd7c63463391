"""Recall of `search` against `recall_k` on many shapes of data, two builds of the module side by side.

For each data shape the same seeded vectors go into a fresh table under each build given with
`--build NAME=PYTHONPATH` (default: `before=/work/base/build/python` and `after=build/python`); each
build runs in a child process of its own. Two indexes per build and shape: `bulk` (every row inserted,
then the first search builds the index) and `grown` (80% inserted and built, the other 20% inserted one
row at a time, which the index takes one by one). Printed per index: recall@10 at recall_k 0, 80, 640 and
2,560 (queries: stored vectors plus 5% noise, the truth the exact cosine top 10; for u64 codes the
queries are stored codes and the figure is how often that code is in the top 5), queries/s at each, the
build time, the share of live nodes reachable on layer 0 from the entry and the largest in-degree (both
read from the index file the close writes). hnswlib (M 16, ef_construction 128, ef = recall_k or 80)
runs on the same data as the reference line when `--peers-python` names an interpreter that has it.

    PYTHONPATH=build/python .venv/bin/python bench/python/recall_shapes.py [--scale 0.2] [--shapes uniform,u64-8]

`--scale` multiplies every row count (the shapes' sizes are the full ones at 1). The last line gives
the after ÷ before ratio of the mean recall@10 at recall_k 640 over all shapes and both indexes.
"""

import argparse
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

TOP_K = 10
U64_TOP_K = 5
QUERIES = 100
RECALL_KS = [0, 80, 640, 2560]
GROWN_SHARE = 0.2
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")

# name: (kind, rows, dim)
SHAPES = {
    "uniform": ("uniform", 20_000, 64),
    "relu": ("relu", 20_000, 64),
    "int255": ("int255", 100_000, 128),
    "u64-8": ("u64", 10_000, 8),
    "u64-64": ("u64", 100_000, 64),
    "gaussian": ("gaussian", 20_000, 64),
    "clustered-128": ("clustered", 20_000, 128),
    "clustered-256": ("clustered", 20_000, 256),
    "clustered-384": ("clustered", 20_000, 384),
    "embedding-128": ("embedding", 20_000, 128),
    "embedding-256": ("embedding", 20_000, 256),
    "embedding-384": ("embedding", 20_000, 384),
}


def clustered(rng, rows, dim):
    """A 256-component Gaussian mixture in 64 latent dimensions mapped to dim, plus noise."""
    centres = np.random.default_rng(42).normal(size=(256, 64))
    mapping = np.random.default_rng(43).normal(size=(64, dim)) / 8.0
    latent = centres[rng.integers(0, 256, rows)] + rng.normal(size=(rows, 64))
    return latent @ mapping + 0.5 * rng.normal(size=(rows, dim))


def embedding_like(rng, rows, dim):
    """A shared mean direction, a decaying spectrum, many small topics of uneven sizes, 10% near-copies."""
    latent = 256
    sigma = np.arange(1, latent + 1) ** -0.25
    mapping = rng.normal(size=(latent, dim)) / np.sqrt(latent)
    weights = 1.0 / (np.arange(2000) + 10)
    topics = rng.choice(2000, size=rows, p=weights / weights.sum())
    centres = rng.normal(size=(2000, latent))
    spread = ((centres[topics] + rng.normal(size=(rows, latent))) * sigma) @ mapping
    spread += 0.05 * np.sqrt((spread ** 2).mean(axis=1, keepdims=True)) * rng.normal(size=(rows, dim))
    mean = rng.normal(size=dim)
    mean /= np.linalg.norm(mean)
    vectors = spread + 0.42 * np.linalg.norm(spread, axis=1).mean() * mean
    copies = np.nonzero(rng.random(rows) < 0.1)[0]
    copies = copies[copies > 0]
    originals = (rng.random(len(copies)) * copies).astype(np.int64)
    vectors[copies] = vectors[originals] + 0.15 * spread[copies]
    return vectors


def make_data(kind, rows, dim, seed=7):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((rows, dim)).astype(np.float32)
    if kind == "relu":
        return (np.maximum(rng.normal(size=(rows, dim)), 0.0) + 0.01).astype(np.float32)
    if kind == "int255":
        return rng.integers(0, 256, (rows, dim)).astype(np.float32)
    if kind == "u64":
        return rng.integers(0, 2**64, (rows, dim), dtype=np.uint64)
    if kind == "gaussian":
        return rng.normal(size=(rows, dim)).astype(np.float32)
    if kind == "clustered":
        return clustered(rng, rows, dim).astype(np.float32)
    return embedding_like(rng, rows, dim).astype(np.float32)


def make_queries(data, seed=8):
    """Indices of the stored vectors the queries start from, and the queries."""
    rng = np.random.default_rng(seed)
    picks = rng.choice(len(data), QUERIES, replace=False)
    if data.dtype == np.uint64:
        return picks, data[picks]
    base = data[picks].astype(np.float64)
    scale = 0.05 * np.linalg.norm(base, axis=1, keepdims=True) / np.sqrt(data.shape[1])
    return picks, (base + scale * rng.normal(size=base.shape)).astype(np.float32)


def exact_truth(data, queries):
    unit = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    scores = q @ unit.T
    return [set(np.argpartition(-row, TOP_K)[:TOP_K].tolist()) for row in scores]


def graph_figures(folder):
    """Share of live layer-0 nodes reachable from the entry, and the largest in-degree, from the index file."""
    files = [f for f in glob.glob(os.path.join(folder, "**", "*.tarvik"), recursive=True)]
    if not files:
        return None, None
    raw = open(max(files, key=os.path.getmtime), "rb").read()
    dim, n, _m, m0 = struct.unpack_from("<4I", raw, 8)
    entry = struct.unpack_from("<I", raw, 32)[0]
    words = struct.unpack_from("<I", raw, 48)[0]
    stride = 2 * m0 + 1
    at = 52 + 2 * n * words * 8
    rows = np.frombuffer(raw, dtype="<u4", count=n * stride, offset=at).reshape(n, stride)
    tombstones = np.frombuffer(raw, dtype=np.uint8, count=n, offset=at + 4 * n * stride)
    degree = np.minimum(rows[:, 0], stride - 1)
    mask = np.arange(1, stride)[None, :] <= degree[:, None]
    targets = rows[:, 1:][mask]
    targets = targets[targets < n]
    in_degree = np.bincount(targets, minlength=n)
    reached = np.zeros(n, dtype=bool)
    reached[entry] = True
    frontier = [entry]
    while frontier:
        nxt = rows[frontier, 1:][mask[frontier]]
        nxt = np.unique(nxt[nxt < n])
        nxt = nxt[~reached[nxt]]
        reached[nxt] = True
        frontier = nxt.tolist()
    live = tombstones == 0
    return float(reached[live].mean()), int(in_degree.max())


def run_index(db_class, kind, data, queries, picks, truth, grown):
    with tempfile.TemporaryDirectory() as folder:
        name = os.path.join(folder, "t.dvz")
        db = db_class(name, dim=data.shape[1], sync_mode="off", dtype="u64" if kind == "u64" else "f32")
        first = len(data) - int(GROWN_SHARE * len(data)) if grown else len(data)
        ids = []
        for at in range(0, first, 10_000):
            rows = data[at:min(first, at + 10_000)]
            ids += db.batch_insert(rows, [{} for _ in range(len(rows))])
        start = time.perf_counter()
        db.search(queries[0], top_k=TOP_K)
        build = time.perf_counter() - start
        for row in data[first:]:
            ids.append(db.insert(row, {}))
        out = {"build_s": build, "recall": {}, "qps": {}}
        top_k = U64_TOP_K if kind == "u64" else TOP_K
        for recall_k in RECALL_KS:
            hits, start = 0, time.perf_counter()
            for i, q in enumerate(queries):
                found = {h.id for h in db.search(q, top_k=top_k, recall_k=recall_k, min_score=-1.0)}
                if kind == "u64":
                    hits += ids[picks[i]] in found
                else:
                    hits += len(found & {ids[j] for j in truth[i]})
            elapsed = time.perf_counter() - start
            out["recall"][recall_k] = hits / (len(queries) * (1 if kind == "u64" else TOP_K))
            out["qps"][recall_k] = len(queries) / elapsed
        db.close()
        out["reach"], out["max_in"] = graph_figures(folder)
    return out


def worker(shape, scale):
    from dazevizer import DazevizER

    kind, rows, dim = SHAPES[shape]
    data = make_data(kind, max(13_000, int(rows * scale)), dim)
    picks, queries = make_queries(data)
    truth = None if kind == "u64" else exact_truth(data, queries)
    result = {}
    for grown in (False, True):
        result["grown" if grown else "bulk"] = run_index(DazevizER, kind, data, queries, picks, truth, grown)
    print(json.dumps(result))


def hnsw_worker(shape, scale):
    import hnswlib

    kind, rows, dim = SHAPES[shape]
    data = make_data(kind, max(13_000, int(rows * scale)), dim)
    picks, queries = make_queries(data)
    if kind == "u64":
        # Equal bits as an inner product of +-1 vectors.
        data = np.unpackbits(data.view(np.uint8), axis=1).astype(np.float32) * 2 - 1
        queries = data[picks]
    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=16, ef_construction=128)
    start = time.perf_counter()
    index.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - start
    truth = None if kind == "u64" else exact_truth(data, queries)
    out = {"build_s": build, "recall": {}, "qps": {}, "reach": None, "max_in": None}
    top_k = U64_TOP_K if kind == "u64" else TOP_K
    for recall_k in RECALL_KS:
        index.set_ef(max(recall_k, 80))
        start = time.perf_counter()
        labels = [index.knn_query(q, k=top_k)[0][0] for q in queries]
        elapsed = time.perf_counter() - start
        if kind == "u64":
            hits = sum(picks[i] in set(l.tolist()) for i, l in enumerate(labels))
            out["recall"][recall_k] = hits / len(queries)
        else:
            hits = sum(len(set(l.tolist()) & truth[i]) for i, l in enumerate(labels))
            out["recall"][recall_k] = hits / (len(queries) * TOP_K)
        out["qps"][recall_k] = len(queries) / elapsed
    print(json.dumps({"bulk": out}))


def child(python, path, role, shape, scale):
    env = dict(os.environ, PYTHONPATH=path) if path else dict(os.environ)
    done = subprocess.run([python, os.path.abspath(__file__), f"--{role}", shape, "--scale", str(scale)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"  {role} {shape} failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def fmt(x, form):
    return "-" if x is None else format(x, form)


def print_row(label, index, r):
    recalls = " ".join(f"{r['recall'][str(k)]:6.3f}" for k in RECALL_KS)
    rates = " ".join(f"{r['qps'][str(k)]:6.0f}" for k in RECALL_KS)
    reach = fmt(None if r["reach"] is None else 100 * r["reach"], "6.1f")
    print(f"  {label:<8} {index:<6} {recalls}   {rates}   {r['build_s']:7.2f} {reach:>7} {fmt(r['max_in'], '7d'):>7}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="NAME=PYTHONPATH of one build (repeatable)")
    parser.add_argument("--peers-python", default=os.path.join(ROOT, "build", "peers-venv", "bin", "python"))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--worker")
    parser.add_argument("--hnsw")
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.scale)
    if args.hnsw:
        return hnsw_worker(args.hnsw, args.scale)
    builds = [b.split("=", 1) for b in (args.build or ["before=/work/base/build/python", f"after={os.path.join(ROOT, 'build', 'python')}"])]
    print(f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; {QUERIES} queries per shape, scale {args.scale}")
    print(f"  {'build':<8} {'index':<6} " + " ".join(f"r@{k:<4}" for k in RECALL_KS) + "   "
          + " ".join(f"q/s{k:<3}" for k in RECALL_KS) + "   build_s  reach%   max_in")
    means = {name: [] for name, _ in builds}
    for shape in args.shapes.split(","):
        kind, rows, dim = SHAPES[shape]
        print(f"{shape}: {max(13_000, int(rows * args.scale))} x {dim}" + (" (u64; self-queries, top 5)" if kind == "u64" else ""))
        for name, path in builds:
            result = child(sys.executable, os.path.abspath(path), "worker", shape, args.scale)
            if result is None:
                continue
            for index in ("bulk", "grown"):
                print_row(name, index, result[index])
                means[name].append(result[index]["recall"]["640"])
        if os.path.exists(args.peers_python):
            result = child(args.peers_python, None, "hnsw", shape, args.scale)
            if result is not None:
                print_row("hnswlib", "", result["bulk"])
        sys.stdout.flush()
    (first, _), (last, _) = builds[0], builds[-1]
    a, b = np.mean(means[first]), np.mean(means[last])
    print(f"mean recall at recall_k 640: {first} {a:.3f}, {last} {b:.3f}; {last} / {first} = {b / a:.2f}")


if __name__ == "__main__":
    main()
