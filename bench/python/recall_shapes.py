"""Recall of `search` against `recall_k` on many shapes of data, builds of the module side by side.

For each data shape the same seeded vectors go into a fresh table under each build given with
`--build NAME=PYTHONPATH` (repeatable, at least one; for example `--build before=/work/base/283663c/build/python
--build after=build/python`); each build runs in a child process of its own, the builds taking turns
shape by shape. Two indexes per build and shape: `bulk` (every row inserted, then the first search
builds the index) and `grown` (80% inserted and built, the other 20% inserted one row at a time, which
the index takes one by one). Printed per index: recall@10 at recall_k 0, 80, 640 and 2,560 (queries:
stored vectors plus 5% noise, the truth the exact cosine top 10; binary rows are asked fresh random rows;
for u64 codes the queries are stored codes and the figure is how often that code is in the top 5, for
the identical rows how often a distinct inserted vector is in the top 10 of a search for itself),
queries/s at each, the build's wall and processor seconds, the share of live nodes reachable on layer 0
from the entry, the largest in-degree and the mean layer-0 row length (the last three read from the
index file the close writes). hnswlib (M 16, ef_construction 128, ef = recall_k or 80) runs on the same
data as the reference line when `--peers-python` names an interpreter that has it.

    PYTHONPATH=build/python .venv/bin/python bench/python/recall_shapes.py --build after=build/python \
        [--build before=/work/base/283663c/build/python] [--scale 0.2] [--shapes uniform,u64-8]

`--scale` multiplies every row count (the shapes' sizes are the full ones at 1; at least 13,000 rows).
The identical shape is 20,000 equal dim-32 rows and then, inserted one by one in a seeded order, 4,000
more copies and 200 distinct rows (its bulk index takes all of them at once); `--scale` shrinks the
equal rows only. The last line gives the last ÷ first build ratio of the mean recall@10 at recall_k 640
over all shapes and both indexes.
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
import zlib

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
    "sparse-256": ("sparse", 50_000, 256),
    "zipf-128": ("zipf", 50_000, 128),
    "trigram-256": ("trigram", 50_000, 256),
    "binary-128": ("binary", 20_000, 128),
    "identical-32": ("identical", 24_200, 32),
}
# Kinds whose queries are stored rows and whose figure is how often that row is found.
SELF_QUERIED = {"u64": U64_TOP_K, "identical": TOP_K}
# The identical shape's rows inserted one by one after its equal rows: copies, then distinct rows.
IDENTICAL_COPIES = 4_000
IDENTICAL_DISTINCT = 200
BINARY_QUERIES = 1_000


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


def tf_idf_like(rng, rows, dim):
    """About 5% of the terms per row, drawn by Zipf frequency; term count times inverse document frequency."""
    p = 1.0 / np.arange(1, dim + 1) ** 1.1
    p /= p.sum()
    out = np.zeros((rows, dim))
    terms = max(1, int(0.05 * dim))
    for i in range(rows):
        chosen = rng.choice(dim, size=terms, replace=False, p=p)
        out[i, chosen] = 1 + rng.poisson(1.0, size=terms)
    document_frequency = np.maximum((out > 0).sum(axis=0), 1)
    return out * np.log(rows / document_frequency)


def zipf_counts(rng, rows, dim):
    """Counts of 50 draws per row over dim features of Zipf frequency (exponent 1.1)."""
    p = 1.0 / np.arange(1, dim + 1) ** 1.1
    p /= p.sum()
    return rng.multinomial(50, p, size=rows)


def trigram_counts(rng, rows, dim):
    """Paragraphs of 30 to 90 words from a Zipf vocabulary of 3,000 made-up words; each word's character
    trigrams (spaces around it) counted into dim buckets by their CRC-32."""
    letters = np.array(list("etaoinshrdlcumwfgypbvkjxqz"))
    weights = 1.0 / np.arange(1, 27)
    words = ["".join(rng.choice(letters, size=rng.integers(2, 10), p=weights / weights.sum())) for _ in range(3000)]
    per_word = np.zeros((len(words), dim))
    for w, word in enumerate(words):
        padded = f" {word} "
        for at in range(len(padded) - 2):
            per_word[w, zlib.crc32(padded[at:at + 3].encode()) % dim] += 1
    frequency = 1.0 / np.arange(1, len(words) + 1)
    frequency /= frequency.sum()
    out = np.zeros((rows, dim))
    for first in range(0, rows, 5_000):
        count = min(5_000, rows - first)
        usage = np.zeros((count, len(words)))
        for i in range(count):
            np.add.at(usage[i], rng.choice(len(words), size=rng.integers(30, 91), p=frequency), 1)
        out[first:first + count] = usage @ per_word
    return out


def identical_rows(rng, rows, dim):
    """rows - 4,200 equal rows, then 4,000 copies and 200 distinct rows in a seeded order."""
    same = rng.normal(size=dim)
    tail = np.repeat(same[None, :], IDENTICAL_COPIES + IDENTICAL_DISTINCT, axis=0)
    tail[IDENTICAL_COPIES:] = rng.normal(size=(IDENTICAL_DISTINCT, dim))
    tail = tail[rng.permutation(len(tail))]
    return np.vstack([np.repeat(same[None, :], rows - len(tail), axis=0), tail])


def shape_rows(kind, rows, scale):
    """The rows of a shape at `scale`: at least 13,000; the identical shape scales its equal rows only."""
    if kind == "identical":
        tail = IDENTICAL_COPIES + IDENTICAL_DISTINCT
        return tail + max(13_000, int((rows - tail) * scale))
    return max(13_000, int(rows * scale))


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
    if kind == "sparse":
        return tf_idf_like(rng, rows, dim).astype(np.float32)
    if kind == "zipf":
        return zipf_counts(rng, rows, dim).astype(np.float32)
    if kind == "trigram":
        return trigram_counts(rng, rows, dim).astype(np.float32)
    if kind == "binary":
        return (rng.random((rows, dim)) < 0.25).astype(np.float32)
    if kind == "identical":
        return identical_rows(rng, rows, dim).astype(np.float32)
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


def shape_queries(kind, data, seed=8):
    """make_queries for every kind: the distinct inserted rows of the identical shape, fresh random rows
    for binary rows (picks then name nothing)."""
    rng = np.random.default_rng(seed)
    if kind == "identical":
        distinct = np.nonzero(np.any(data != data[0], axis=1))[0]
        picks = rng.choice(distinct, min(QUERIES, len(distinct)), replace=False)
        return picks, data[picks]
    if kind == "binary":
        queries = (rng.random((BINARY_QUERIES, data.shape[1])) < 0.25).astype(np.float32)
        queries[queries.sum(axis=1) == 0, 0] = 1.0
        return np.zeros(0, dtype=np.int64), queries
    return make_queries(data, seed)


def grown_first(kind, rows):
    """How many rows a grown index is built from before the rest is inserted one by one."""
    if kind == "identical":
        return rows - IDENTICAL_COPIES - IDENTICAL_DISTINCT
    return rows - int(GROWN_SHARE * rows)


def exact_truth(data, queries):
    unit = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    scores = q @ unit.T
    return [set(np.argpartition(-row, TOP_K)[:TOP_K].tolist()) for row in scores]


def graph_figures(folder):
    """Share of live layer-0 nodes reachable from the entry, and the largest in-degree, from the index file."""
    figures = row_figures(folder)
    return figures[:2]


def row_figures(folder):
    """graph_figures and the mean layer-0 row length over live nodes, from the index file."""
    files = [f for f in glob.glob(os.path.join(folder, "**", "*.tarvik"), recursive=True)]
    if not files:
        return None, None, None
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
    return float(reached[live].mean()), int(in_degree.max()), float(degree[live].mean())


def run_index(db_class, kind, data, queries, picks, truth, grown):
    with tempfile.TemporaryDirectory() as folder:
        name = os.path.join(folder, "t.dvz")
        db = db_class(name, dim=data.shape[1], sync_mode="off", dtype="u64" if kind == "u64" else "f32")
        first = grown_first(kind, len(data)) if grown else len(data)
        ids = []
        for at in range(0, first, 10_000):
            rows = data[at:min(first, at + 10_000)]
            ids += db.batch_insert(rows, [{} for _ in range(len(rows))])
        start, cpu = time.perf_counter(), time.process_time()
        db.search(queries[0], top_k=TOP_K)
        build, build_cpu = time.perf_counter() - start, time.process_time() - cpu
        for row in data[first:]:
            ids.append(db.insert(row, {}))
        out = {"build_s": build, "build_cpu_s": build_cpu, "recall": {}, "qps": {}}
        self_top = SELF_QUERIED.get(kind)
        for recall_k in RECALL_KS:
            hits, start = 0, time.perf_counter()
            for i, q in enumerate(queries):
                found = {h.id for h in db.search(q, top_k=self_top or TOP_K, recall_k=recall_k, min_score=-1.0)}
                if self_top:
                    hits += ids[picks[i]] in found
                else:
                    hits += len(found & {ids[j] for j in truth[i]})
            elapsed = time.perf_counter() - start
            out["recall"][recall_k] = hits / (len(queries) * (1 if self_top else TOP_K))
            out["qps"][recall_k] = len(queries) / elapsed
        db.close()
        out["reach"], out["max_in"], out["mean_row"] = row_figures(folder)
    return out


def worker(shape, scale):
    from dazevizer import DazevizER

    kind, rows, dim = SHAPES[shape]
    data = make_data(kind, shape_rows(kind, rows, scale), dim)
    picks, queries = shape_queries(kind, data)
    truth = None if kind in SELF_QUERIED else exact_truth(data, queries)
    result = {}
    for grown in (False, True):
        result["grown" if grown else "bulk"] = run_index(DazevizER, kind, data, queries, picks, truth, grown)
    print(json.dumps(result))


def hnsw_worker(shape, scale):
    import hnswlib

    kind, rows, dim = SHAPES[shape]
    data = make_data(kind, shape_rows(kind, rows, scale), dim)
    picks, queries = shape_queries(kind, data)
    if kind == "u64":
        # Equal bits as an inner product of +-1 vectors.
        data = np.unpackbits(data.view(np.uint8), axis=1).astype(np.float32) * 2 - 1
        queries = data[picks]
    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=16, ef_construction=128)
    start, cpu = time.perf_counter(), time.process_time()
    index.add_items(data, np.arange(len(data)))
    build, build_cpu = time.perf_counter() - start, time.process_time() - cpu
    truth = None if kind in SELF_QUERIED else exact_truth(data, queries)
    out = {"build_s": build, "build_cpu_s": build_cpu, "recall": {}, "qps": {}, "reach": None, "max_in": None,
           "mean_row": None}
    top_k = SELF_QUERIED.get(kind, TOP_K)
    for recall_k in RECALL_KS:
        index.set_ef(max(recall_k, 80))
        start = time.perf_counter()
        labels = [index.knn_query(q, k=top_k)[0][0] for q in queries]
        elapsed = time.perf_counter() - start
        if kind in SELF_QUERIED:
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
    print(f"  {label:<8} {index:<6} {recalls}   {rates}   {r['build_s']:7.2f} {fmt(r.get('build_cpu_s'), '7.2f'):>7}"
          f" {reach:>7} {fmt(r['max_in'], '7d'):>7} {fmt(r.get('mean_row'), '6.2f'):>6}")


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
    if not args.build:
        parser.error("give at least one --build NAME=PYTHONPATH")
    builds = [b.split("=", 1) for b in args.build]
    print(f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; {QUERIES} queries per shape "
          f"({BINARY_QUERIES} fresh for binary rows), scale {args.scale}")
    print(f"  {'build':<8} {'index':<6} " + " ".join(f"r@{k:<4}" for k in RECALL_KS) + "   "
          + " ".join(f"q/s{k:<3}" for k in RECALL_KS) + "   build_s   cpu_s  reach%  max_in mean_row")
    notes = {"u64": " (u64; self-queries, top 5)", "identical": " (self-queries of the distinct rows, top 10)"}
    means = {name: [] for name, _ in builds}
    for shape in args.shapes.split(","):
        kind, rows, dim = SHAPES[shape]
        print(f"{shape}: {shape_rows(kind, rows, args.scale)} x {dim}" + notes.get(kind, ""))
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
