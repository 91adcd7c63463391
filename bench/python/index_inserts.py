"""What single inserts cost the vector index and what they leave behind, several builds of the module
side by side, each measurement in a fresh process and the builds taking turns.

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline, the last the one the ratios are for:
    .venv/bin/python bench/python/index_inserts.py old=/work/base/283663c/build/python \\
        main=/work/base/012cbf9/build/python new=build/python [--repeats 2] [--skip large]

Per build:
- `empty`: 20,000 single inserts into an index grown from empty (clustered float 20,000 x 128, u64
  20,000 x 64): wall and processor seconds, the mean layer-0 row (of 2 * m0 = 64 cells; m0 = 32) and
  the share of nodes reachable from the entry. A database builds its index only at 10,000 nodes, so
  this step compiles bench/tarvik/grow_inserts.cpp against each build's own core library and headers
  (the module folder's parent is the build directory, its grandparent the source tree).
- `round`: a database of 20,000 x 128 whose first search built the index, then 2,000 deletes and
  2,000 single inserts: their seconds, then mean row and reach from the index file the close writes.
- `large`: single inserts into a built 100,000 x 256 index: processor seconds of 2,000 inserts.
- `queries`: recall@10 (100 queries, stored vectors plus 5% noise, against the exact top 10) and
  queries per processor second (3 passes) at recall_k 80 and 640, bulk-built and grown (80% built
  and indexed, the other 20% inserted one by one).
Each figure is the best (times) or the first (rows, recall) of `--repeats` runs. Databases live under
/tmp/index/ and are removed.

`measure_inserts(kind, rows, dim, inserts)` is importable: it measures with the module on the path.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

from edge_memory import answer_worker, run_worker
from recall_shapes import GROWN_SHARE, TOP_K, exact_truth, graph_figures, make_data, make_queries

WORK = "/tmp/index"
EMPTY_SHAPES = [("clustered", 20_000, 128), ("u64", 20_000, 64)]
ROUND = ("clustered", 20_000, 128, 2_000)
LARGE = ("gaussian", 100_000, 256, 2_000)
QUERY_SHAPES = [("clustered", 20_000, 128), ("uniform", 20_000, 64)]
QUERY_KS = ("80", "640")
QUERY_PASSES = 3
STEPS = ("empty", "round", "large", "queries")


def mean_row(folder):
    """Mean layer-0 degree over every node of the newest index file under folder (None without one)."""
    files = [os.path.join(d, f) for d, _, names in os.walk(folder) for f in names if f.endswith(".tarvik")]
    if not files:
        return None
    raw = open(max(files, key=os.path.getmtime), "rb").read()
    _dim, n, _m, m0 = struct.unpack_from("<4I", raw, 8)
    words = struct.unpack_from("<I", raw, 48)[0]
    stride = 2 * m0 + 1
    rows = np.frombuffer(raw, dtype="<u4", count=n * stride, offset=52 + 2 * n * words * 8).reshape(n, stride)
    return float(np.minimum(rows[:, 0], stride - 1).mean())


def filled_database(folder, kind, data):
    """A database holding data, batch-inserted, whose first search built the index; and the ids."""
    from dazevizer import DazevizER

    db = DazevizER(os.path.join(folder, "t.dvz"), dim=data.shape[1], sync_mode="off",
                   dtype="u64" if kind == "u64" else "f32")
    ids = []
    for at in range(0, len(data), 10_000):
        rows = data[at:at + 10_000]
        ids += db.batch_insert(rows, [{} for _ in range(len(rows))])
    db.search(data[0], top_k=10)
    return db, ids


def grow(kind, rows, dim, inserts, folder, deletes=0):
    """rows rows indexed, then `deletes` of them deleted and `inserts` rows inserted one call at a time."""
    data = make_data(kind, rows + inserts, dim, seed=11)
    with tempfile.TemporaryDirectory(dir=folder) as work:
        db, ids = filled_database(work, kind, data[:rows])
        wall, cpu = time.perf_counter(), time.process_time()
        for victim in ids[::rows // deletes][:deletes] if deletes else []:
            db.delete(victim)
        for row in data[rows:]:
            db.insert(row, {})
        out = {"insert_s": time.perf_counter() - wall, "cpu_s": time.process_time() - cpu}
        db.close()
        out["mean_row"] = mean_row(work)
        out["reach"] = graph_figures(work)[0]
    return out


def measure_inserts(kind, rows, dim, inserts, folder=None):
    """`rows` rows batch-inserted and indexed by a search, then `inserts` more inserted one by one.

    Returns mean_row (layer-0 degree over every node), insert_s (wall) and cpu_s (processor) of the
    single inserts, and reach (share of live nodes reachable from the entry). rows must be at least
    10,000 (the index is built from there) and inserts below rows / 3 (past that the table drops it).
    """
    return grow(kind, rows, dim, inserts, folder)


def measure_round(folder):
    kind, rows, dim, count = ROUND
    return grow(kind, rows, dim, count, folder, deletes=count)


def measure_large(folder):
    kind, rows, dim, count = LARGE
    return measure_inserts(kind, rows, dim, count, folder)


def query_figures(db, queries, truth, ids):
    """Recall@10 and queries per processor second at each of QUERY_KS, the queries asked QUERY_PASSES times."""
    out = {"recall": {}, "qps": {}}
    for recall_k in QUERY_KS:
        cpu = time.process_time()
        for _ in range(QUERY_PASSES):
            hits = 0
            for q, want in zip(queries, truth):
                found = db.search(q, top_k=TOP_K, recall_k=int(recall_k), min_score=-1.0)
                hits += len({h.id for h in found} & {ids[j] for j in want})
        out["qps"][recall_k] = QUERY_PASSES * len(queries) / (time.process_time() - cpu)
        out["recall"][recall_k] = hits / (len(queries) * TOP_K)
    return out


def measure_queries(folder):
    """Per shape, a bulk-built index and a grown one (the last GROWN_SHARE inserted one by one)."""
    out = {}
    for kind, rows, dim in QUERY_SHAPES:
        data = make_data(kind, rows, dim)
        _, queries = make_queries(data)
        truth = exact_truth(data, queries)
        for grown in (False, True):
            first = rows - int(GROWN_SHARE * rows) if grown else rows
            with tempfile.TemporaryDirectory(dir=folder) as work:
                db, ids = filled_database(work, kind, data[:first])
                ids += [db.insert(row, {}) for row in data[first:]]
                out[f"{kind} {'grown' if grown else 'bulk'}"] = query_figures(db, queries, truth, ids)
                db.close()
    return out


WORKERS = {"round": measure_round, "large": measure_large, "queries": measure_queries}


def harness(module_dir, folder):
    """grow_inserts compiled against the build whose module folder is given (cached in folder)."""
    build = os.path.dirname(os.path.abspath(module_dir))
    source = os.path.dirname(build)
    target = os.path.join(folder, f"grow_inserts_{abs(hash(build))}")
    if os.path.exists(target):
        return target
    ninja = open(os.path.join(build, "build.ninja")).read()
    libraries = next(line.split("=", 1)[1].split() for line in ninja.splitlines()
                     if line.strip().startswith("LINK_LIBRARIES") and "libdazevizer_core.a" in line)
    libraries = [os.path.join(build, lib) if lib == "libdazevizer_core.a" else lib for lib in libraries]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tarvik", "grow_inserts.cpp")
    subprocess.run(["g++", "-std=c++23", "-O3", "-march=native", "-DFMT_SHARED", "-DSPDLOG_COMPILED_LIB",
                    "-DSPDLOG_FMT_EXTERNAL", "-DSPDLOG_SHARED_LIB", f"-I{os.path.join(source, 'src')}", here,
                    "-o", target, *libraries], check=True)
    return target


def grow_from_empty(program, folder, kind, rows, dim):
    path = os.path.join(folder, f"{kind}_{rows}x{dim}.f32")
    if not os.path.exists(path):
        # The memory table hands u64 vectors to the index as the nearest 32-bit floats.
        make_data(kind, rows, dim, seed=11).astype(np.float32).tofile(path)
    done = subprocess.run([program, path, str(dim)], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def best(runs, key):
    return min(r[key] for r in runs)


def print_tables(names, results):
    last = names[-1]

    def row(label, values, form, ratio):
        cells = "".join(f"{format(v, form):>12}" if v is not None else f"{'-':>12}" for v in values)
        tail = f"{values[-1] / values[0]:>9.2f}x" if ratio and values[0] else ""
        print(f"  {label:<34}{cells}{tail}")

    def measured(step):
        return all(results[n].get(step) for n in names)

    header = "".join(f"{n:>12}" for n in names)
    print(f"\n{'':<36}{header}  {last}/{names[0]}")
    for kind, rows, dim in EMPTY_SHAPES:
        runs = {n: results[n]["empty"][kind] for n in names}
        if not all(runs.values()):
            continue
        print(f"{kind} {rows:,} x {dim}, single inserts from empty:")
        row("seconds (wall)", [best(runs[n], "insert_s") for n in names], ".2f", True)
        row("seconds (processor)", [best(runs[n], "cpu_s") for n in names], ".2f", True)
        row("mean layer-0 row (of 64)", [runs[n][0]["mean_row"] for n in names], ".2f", True)
        row("reachable from the entry", [runs[n][0]["reach"] for n in names], ".4f", False)
    if measured("round"):
        print_round(names, results, row)
    if measured("large"):
        kind, rows, dim, count = LARGE
        print(f"built {kind} {rows:,} x {dim}, {count:,} single inserts:")
        runs = {n: results[n]["large"] for n in names}
        row("seconds (processor)", [best(runs[n], "cpu_s") for n in names], ".3f", True)
        row("mean layer-0 row", [runs[n][0]["mean_row"] for n in names], ".2f", True)
    if measured("queries"):
        print_queries(names, results, row)


def print_round(names, results, row):
    kind, rows, dim, count = ROUND
    print(f"database {rows:,} x {dim}, {count:,} deletes + {count:,} single inserts:")
    runs = {n: results[n]["round"] for n in names}
    row("seconds", [best(runs[n], "insert_s") for n in names], ".3f", True)
    row("mean layer-0 row", [runs[n][0]["mean_row"] for n in names], ".2f", True)
    row("reachable from the entry", [runs[n][0]["reach"] for n in names], ".4f", False)


def print_queries(names, results, row):
    last = names[-1]
    print("queries, recall@10 and queries per processor second (best of the runs):")
    for key in results[names[0]]["queries"][0]:
        for k in QUERY_KS:
            row(f"{key} recall_k {k}: recall", [results[n]["queries"][0][key]["recall"][k] for n in names], ".3f", False)
            row(f"{key} recall_k {k}: q/s",
                [max(r[key]["qps"][k] for r in results[n]["queries"]) for n in names], ".0f", True)
    print(f"{last}, grown / bulk queries/s:")
    for kind, _, _ in QUERY_SHAPES:
        for k in QUERY_KS:
            rates = [max(r[f"{kind} {shape}"]["qps"][k] for r in results[last]["queries"]) for shape in ("grown", "bulk")]
            print(f"  {kind} recall_k {k}: {rates[0] / rates[1]:.2f}")


def main():
    if answer_worker(WORKERS):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--skip", default="", help="steps to leave out, comma-separated: " + ", ".join(STEPS))
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    skip = set(filter(None, options.skip.split(",")))
    os.makedirs(WORK, exist_ok=True)
    folder = tempfile.mkdtemp(dir=WORK)
    print(f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    results = {name: {"empty": {kind: [] for kind, _, _ in EMPTY_SHAPES}} for name, _ in builds}
    try:
        programs = {name: harness(module, folder) for name, module in builds if "empty" not in skip}
        for repeat in range(options.repeats):
            # The builds take turns, so a change in the machine's load reaches them alike.
            order = builds if repeat % 2 == 0 else builds[::-1]
            for name, module in order:
                if "empty" not in skip:
                    for kind, rows, dim in EMPTY_SHAPES:
                        results[name]["empty"][kind].append(grow_from_empty(programs[name], folder, kind, rows, dim))
                for step in ("round", "large", "queries"):
                    if step not in skip:
                        got = run_worker(module, step, folder, script=__file__)
                        results[name].setdefault(step, []).append(got)
                print(f"# {name}, run {repeat + 1}: {json.dumps(results[name])[:2000]}", flush=True)
        print_tables([name for name, _ in builds], results)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
