"""`search` at top_k 10 from Python against the engine's own pipeline search on the same saved
database and the same queries, and `search_batch` at parallelism 1 and on every available processor.

The database (100,000 x 384 float32 vectors drawn from a Gaussian mixture, small payloads, the Tarvik
index built by the first search and saved) is made once in the given directory and reused. The
engine's figure comes from build/bench/bench_search_file, run on the same files between the Python
passes; each side keeps its best pass.

    PYTHONPATH=build/python .venv/bin/python bench/python/search.py [directory] [--prepare]

`--prepare` only makes the database (slow: the index build; run it off the measuring cores). The
machine may be shared: absolute figures are noisy, the ratio less so. With the process pinned to
few cores, "all processors" means those.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from dazevizer import DazevizER

NODES = 100_000
DIM = 384
QUERIES = 1_000
TOP_K = 10
PASSES = 3
BATCH_QUERIES = 4_000
HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(HERE, "..", "..", "build", "bench", "bench_search_file")


def clustered(count, seed):
    """Unit vectors from a 256-component Gaussian mixture in 64 latent dimensions mapped to DIM, plus noise."""
    rng = np.random.default_rng(seed)
    centres = np.random.default_rng(42).normal(size=(256, 64))
    mapping = np.random.default_rng(43).normal(size=(64, DIM)) / 8.0
    latent = centres[rng.integers(0, 256, count)] + rng.normal(size=(count, 64))
    vectors = latent @ mapping + 0.5 * rng.normal(size=(count, DIM))
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors.astype(np.float32)


def paths(directory):
    return os.path.join(directory, "search.dvz"), os.path.join(directory, "queries.f32")


def prepare(directory):
    db_path, query_path = paths(directory)
    if os.path.exists(query_path):
        return
    start = time.perf_counter()
    db = DazevizER(db_path, dim=DIM, sync_mode="off")
    vectors = clustered(NODES, 1)
    for at in range(0, NODES, 10_000):
        rows = vectors[at:at + 10_000]
        db.batch_insert(rows, [{"n": at + i, "group": (at + i) % 100} for i in range(len(rows))])
    db.search(vectors[0], top_k=TOP_K)  # builds the index
    db.close()  # saves the data files and the index sidecar
    clustered(max(QUERIES, BATCH_QUERIES), 2).tofile(query_path)
    print(f"prepared {NODES} x {DIM} in {time.perf_counter() - start:.1f} s", file=sys.stderr)


def engine_pass(directory):
    db_path, query_path = paths(directory)
    out = subprocess.run([ENGINE, db_path, query_path, str(TOP_K), "1"], check=True, capture_output=True,
                         text=True).stdout
    fields = dict(line.split(" ", 1) for line in out.strip().splitlines())
    ids = [int(x) for x in fields["first"].split()[1:]]
    return float(fields["queries/s"]), ids


def python_pass(db, queries):
    start = time.perf_counter()
    first = None
    for q in queries:
        hits = db.search(q, top_k=TOP_K)
        if first is None:
            first = [hit.id for hit in hits]
    return len(queries) / (time.perf_counter() - start), first


def batch_rate(db, queries, parallelism):
    best = 0.0
    for _ in range(PASSES):
        start = time.perf_counter()
        db.search_batch(queries, top_k=TOP_K, parallelism=parallelism)
        best = max(best, len(queries) / (time.perf_counter() - start))
    return best


def main():
    args = [a for a in sys.argv[1:] if a != "--prepare"]
    directory = args[0] if args else os.path.join(tempfile.gettempdir(), "dazevizer-bench-search")
    os.makedirs(directory, exist_ok=True)
    prepare(directory)
    if "--prepare" in sys.argv:
        return
    db_path, query_path = paths(directory)
    all_queries = np.fromfile(query_path, dtype=np.float32).reshape(-1, DIM)
    queries = all_queries[:QUERIES]
    rows = list(queries)  # 1-D arrays, read through the buffer protocol
    lists = queries.tolist()
    db = DazevizER(db_path, dim=DIM, access_mode="read_only")
    python_pass(db, rows)  # warm-up

    engine, python_arrays, python_lists = 0.0, 0.0, 0.0
    for _ in range(PASSES):
        rate, engine_ids = engine_pass(directory)
        engine = max(engine, rate)
        rate, python_ids = python_pass(db, rows)
        python_arrays = max(python_arrays, rate)
        python_lists = max(python_lists, python_pass(db, lists)[0])
    if engine_ids != python_ids:
        sys.exit(f"the two sides found different hits: {engine_ids} against {python_ids}")

    batch = all_queries[:BATCH_QUERIES]
    processors = len(os.sched_getaffinity(0))
    serial = batch_rate(db, batch, 1)
    parallel = batch_rate(db, batch, 0)
    db.close()

    print(f"{NODES} x {DIM} f32 clustered, Tarvik index; {QUERIES} queries, top_k {TOP_K}; best of {PASSES} passes")
    print(f"{'':44} {'queries/s':>10} {'ratio':>8}")
    print(f"{'engine search_hybrid (C++)':44} {engine:10.0f} {1.0:8.2f}")
    print(f"{'Python search, NumPy rows':44} {python_arrays:10.0f} {python_arrays / engine:8.2f}")
    print(f"{'Python search, lists':44} {python_lists:10.0f} {python_lists / engine:8.2f}")
    print(f"{'Python search_batch, parallelism 1':44} {serial:10.0f} {serial / engine:8.2f}")
    print(f"{f'Python search_batch, all {processors} processors':44} {parallel:10.0f} {parallel / engine:8.2f}")
    print(f"Python / C++ search queries/s: {python_arrays / engine:.2f} (target >= 0.85)")


if __name__ == "__main__":
    main()
