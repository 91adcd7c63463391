"""`search` on short rows: u64 sign codes of a few words and float rows of a few dimensions.

Per shape and row count: the share of self-queries (a stored row asked for itself) whose row is in
`search`'s top 5, tie-aware recall@10 of `search` against `search_exact` (a returned row counts when its
exact similarity reaches the tenth best), the wall and processor milliseconds per query of `search`
and its queries per second (one after another, from the wall time), those of `search_exact`, with the route `search` took (index or exact scan). Each build runs each shape
in a fresh process, the builds alternating; the last column is search's wall time over the first build's.

The u64 rows are sign codes of a random projection of clustered data (64 × words bits); the float rows
are the clustered data itself at that dimension.

    PYTHONPATH=build/python .venv/bin/python bench/python/short_rows.py --build after=build/python \
        [--build before=/work/main/build/python] [--sizes 10000,100000] [--shapes u64-1,f32-4]

Pin it (`taskset -c 0-2 ...`): the exact scans and the index build use every processor allowed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SHAPES = {  # name: (dtype, dim); u64 dims are 64-bit words
    "u64-1": ("u64", 1), "u64-2": ("u64", 2), "u64-4": ("u64", 4), "u64-8": ("u64", 8), "u64-64": ("u64", 64),
    "f32-3": ("f32", 3), "f32-4": ("f32", 4), "f32-8": ("f32", 8), "f32-12": ("f32", 12), "f32-16": ("f32", 16),
    "f16-3": ("f16", 3), "f16-8": ("f16", 8), "f16-16": ("f16", 16),
}
QUERIES = 100
SELF_TOP_K = 5
TOP_K = 10
CHUNK = 20_000


def clustered(rng, rows, dim):
    """A 256-component Gaussian mixture in 16 latent dimensions mapped to dim, plus noise."""
    centres = np.random.default_rng(42).normal(size=(256, 16))
    mapping = np.random.default_rng(43).normal(size=(16, dim))
    latent = centres[rng.integers(0, 256, rows)] + 0.3 * rng.normal(size=(rows, 16))
    return latent @ mapping + 0.1 * rng.normal(size=(rows, dim))


def rows_of(dtype, dim, rows, seed):
    rng = np.random.default_rng(seed)
    if dtype == "u64":
        bits = clustered(rng, rows, 64 * dim) > 0
        return np.packbits(bits.reshape(rows, dim, 64), axis=2, bitorder="little").view("<u8").reshape(rows, dim)
    return clustered(rng, rows, dim).astype(np.float16 if dtype == "f16" else np.float32)


def similarity(dtype, data, query):
    if dtype == "u64":
        same = ~(data ^ query)
        return np.unpackbits(same.view(np.uint8), axis=1).sum(axis=1).astype(np.float64)
    a = data.astype(np.float64)
    q = query.astype(np.float64)
    return a @ q / (np.linalg.norm(a, axis=1) * np.linalg.norm(q) + 1e-300)


def per_query_ms(call, queries):
    wall, cpu = time.perf_counter(), time.process_time()
    for q in queries:
        call(q)
    return 1e3 * (time.perf_counter() - wall) / len(queries), 1e3 * (time.process_time() - cpu) / len(queries)


def measure(shape, rows, directory=None):
    """The figures of one shape at `rows` rows, in a table made under `directory` (a temporary one)."""
    from dazevizer import DazevizER
    dtype, dim = SHAPES[shape]
    parts = [rows_of(dtype, dim, min(CHUNK, rows - at), at + 1) for at in range(0, rows, CHUNK)]
    data = np.concatenate(parts)
    with tempfile.TemporaryDirectory(dir=directory) as folder:
        db = DazevizER(os.path.join(folder, "t.dvz"), dim=dim, dtype=dtype, sync_mode="off")
        for at in range(0, rows, CHUNK):
            chunk = data[at:at + CHUNK]
            db.batch_insert_with_ids(list(range(at + 1, at + len(chunk) + 1)), chunk, [None] * len(chunk))
        picks = np.random.default_rng(5).choice(rows, QUERIES, replace=False)
        queries = [data[p] for p in picks]
        _, context = db.search_with_context(queries[0], top_k=TOP_K)  # builds the index
        route = "index" if context.observations.get("vector_route_tarvik") else "exact"
        found = recalled = 0
        for p, q in zip(picks, queries):
            found += int(p + 1) in [hit.id for hit in db.search(q, top_k=SELF_TOP_K)]
            exact = db.search_exact(q, TOP_K)
            tenth = similarity(dtype, data[[exact[-1].id - 1]], q)[0]
            got = [hit.id - 1 for hit in db.search(q, top_k=TOP_K, min_score=-1.0)]
            scores = similarity(dtype, data[got], q) if got else np.array([])
            recalled += min(TOP_K, int((scores >= tenth - 1e-6 * abs(tenth)).sum()))
        search = per_query_ms(lambda q: db.search(q, top_k=TOP_K, min_score=-1.0), queries)
        exact = per_query_ms(lambda q: db.search_exact(q, TOP_K), queries)
        db.close()
    return {"route": route, "self": found / QUERIES, "recall": recalled / (QUERIES * TOP_K),
            "search_ms": search[0], "search_cpu_ms": search[1], "exact_ms": exact[0], "exact_cpu_ms": exact[1]}


def run_in(build, shape, rows):
    env = dict(os.environ, PYTHONPATH=build)
    done = subprocess.run([sys.executable, __file__, "--child", shape, str(rows)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], help="name=path of a build's python folder")
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child[0], int(args.child[1]))))
        return
    builds = [b.split("=", 1) for b in args.build] or [["this", os.environ.get("PYTHONPATH", "")]]
    print(f"processors {len(os.sched_getaffinity(0))}, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'build':8} {'shape':7} {'rows':>9} {'route':5} {'self@5':>6} {'rec@10':>6} "
          f"{'search ms':>9} {'cpu':>6} {'q/s':>7} {'exact ms':>8} {'cpu':>6} {'÷first':>6}")
    for rows in (int(s) for s in args.sizes.split(",")):
        for shape in args.shapes.split(","):
            first = None
            for name, path in builds:
                r = run_in(path, shape, rows)
                first = first or r["search_ms"]
                print(f"{name:8} {shape:7} {rows:>9,} {r['route']:5} {r['self']:6.2f} {r['recall']:6.3f} "
                      f"{r['search_ms']:9.3f} {r['search_cpu_ms']:6.3f} {1e3 / r['search_ms']:7.0f} {r['exact_ms']:8.3f} "
                      f"{r['exact_cpu_ms']:6.3f} {r['search_ms'] / first:6.2f}", flush=True)


if __name__ == "__main__":
    main()
