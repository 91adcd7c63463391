"""Writes and searches in turn, as an application that stores a memory and then asks for neighbours
does: a search alone, an insert alone, and an insert, a delete, an insert into the freed slot and a
vector update each followed at once by a search, side by side for several builds of the module. Each
build runs in fresh processes and the builds take turns.

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline:
    .venv/bin/python bench/python/writes_and_searches.py before=/work/base/283663c/build/python \\
        after=build/python --shapes 200000x32,1000000x16 --directory /tmp/sigs

Each figure is the median of `--rounds` rounds in one process, and a second table gives the first to
third quartile over the rounds; with `--repeats` above 1 the tables give the run with the best median,
which a busy machine disturbs least. The last column block gives, for each
build, a write then a search over the write and the search measured apart (target: at most 1.5).
`peak MiB` is the worker's peak resident memory, the database's set-up (and index build) included.
"""

import argparse
import json
import os
import resource
import sys
import tempfile
import time

from edge_memory import answer_worker, run_worker

TOP_K = 10
TIMED = ("search_ms", "insert_ms", "insert_then_search_ms", "delete_then_search_ms", "refill_then_search_ms",
         "update_then_search_ms")


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def milliseconds(step):
    started = time.perf_counter()
    step()
    return (time.perf_counter() - started) * 1000.0


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def measure(directory, rows, dim, with_index, rounds=50):
    """Medians in milliseconds over `rounds` rounds on a fresh database of `rows` random vectors of
    `dim` float32 elements, searched through the vector index (built by a first search) or by the exact
    scan. Every write of a round is followed by a search that has to take it into account."""
    from dazevizer import DazevizER
    import numpy as np
    rows, dim, rounds = int(rows), int(dim), int(rounds)
    with_index = with_index in (True, "1", "True", "true", "index")
    path = os.path.join(directory, f"writes-{rows}x{dim}-{int(with_index)}-{os.getpid()}.dvz")
    rng = np.random.default_rng(7)
    db = DazevizER(path, dim=dim, sync_mode="off", auto_build_tarvik=with_index)
    for at in range(0, rows, 100_000):
        count = min(100_000, rows - at)
        db.batch_insert(rng.standard_normal((count, dim), dtype=np.float32), [None] * count)

    def search():
        db.search(rng.standard_normal(dim, dtype=np.float32), top_k=TOP_K)

    search()  # builds the index (when asked for) and the signatures
    search()
    settled_mib = resident_mib()
    times = {name: [] for name in TIMED}
    for _ in range(rounds):
        times["search_ms"].append(milliseconds(search))
        inserted = []
        times["insert_then_search_ms"].append(milliseconds(
            lambda: (inserted.append(db.insert(rng.standard_normal(dim, dtype=np.float32), None)), search())))
        times["delete_then_search_ms"].append(milliseconds(lambda: (db.delete(inserted[-1]), search())))
        # The next insert takes the slot the delete freed.
        times["refill_then_search_ms"].append(milliseconds(
            lambda: (inserted.append(db.insert(rng.standard_normal(dim, dtype=np.float32), None)), search())))
        times["update_then_search_ms"].append(milliseconds(
            lambda: (db.update_vector(rng.standard_normal(dim, dtype=np.float32), inserted[-1]), search())))
        times["insert_ms"].append(milliseconds(
            lambda: inserted.append(db.insert(rng.standard_normal(dim, dtype=np.float32), None))))
        search()
    db.close()
    for name in os.listdir(directory):
        if name.startswith(os.path.basename(path)):
            os.remove(os.path.join(directory, name))
    figures = {name: quantile(values, 0.5) for name, values in times.items()}
    # The spread of each figure over the rounds: its first and third quartiles.
    figures.update({f"{name}_q1": quantile(values, 0.25) for name, values in times.items()})
    figures.update({f"{name}_q3": quantile(values, 0.75) for name, values in times.items()})
    figures["settled_rss_mib"] = settled_mib
    figures["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return figures


def shape_name(rows, dim, with_index):
    return f"{rows:,} x {dim} {'index' if with_index else 'scan'}"


def main():
    if answer_worker({"measure": measure}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--shapes", default="200000x32,1000000x16", help="rows x dim, comma separated")
    parser.add_argument("--modes", default="index,scan")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--directory", default=None, help="where the databases go (default: a temporary one)")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    shapes = [tuple(int(x) for x in s.split("x")) for s in options.shapes.split(",")]
    modes = [m == "index" for m in options.modes.split(",")]
    if options.directory:
        os.makedirs(options.directory, exist_ok=True)
    runs = {}
    with tempfile.TemporaryDirectory(dir=options.directory) as directory:
        for repeat in range(options.repeats):
            for rows, dim in shapes:
                for with_index in modes:
                    # The builds take turns, so a change in the machine's load reaches them alike.
                    turn = len(runs) + repeat
                    order = builds if turn % 2 == 0 else builds[::-1]
                    for name, module in order:
                        got = run_worker(module, "measure", directory, str(rows), str(dim),
                                         "index" if with_index else "scan", str(options.rounds), script=__file__)
                        runs.setdefault((name, rows, dim, with_index), []).append(got)
                        print(f"# {name} {shape_name(rows, dim, with_index)}: {json.dumps(got)}", flush=True)
    columns = (("search", "search_ms"), ("insert", "insert_ms"), ("ins+s", "insert_then_search_ms"),
               ("del+s", "delete_then_search_ms"), ("refill+s", "refill_then_search_ms"),
               ("upd+s", "update_then_search_ms"))
    print(f"{'shape':<24} {'build':<10}" + "".join(f"{label:>10}" for label, _ in columns)
          + f"{'peak MiB':>10}{'ins+s/apart':>13}{'del+s/apart':>13}")
    for rows, dim in shapes:
        for with_index in modes:
            for name, _ in builds:
                got = runs[name, rows, dim, with_index]
                best = {key: min(r[key] for r in got) for key in got[0]}
                apart = best["insert_ms"] + best["search_ms"]
                print(f"{shape_name(rows, dim, with_index):<24} {name:<10}"
                      + "".join(f"{best[key]:>10.3f}" for _, key in columns)
                      + f"{best['peak_rss_mib']:>10.0f}"
                      + f"{best['insert_then_search_ms'] / apart:>12.2f}x"
                      + f"{best['delete_then_search_ms'] / apart:>12.2f}x")
    print("spread over the rounds, first to third quartile (ms), of the run whose median is shown:")
    for rows, dim in shapes:
        for with_index in modes:
            for name, _ in builds:
                got = runs[name, rows, dim, with_index]
                cells = []
                for _, key in columns:
                    run = min(got, key=lambda r: r[key])
                    cells.append(f"{run[key + '_q1']:.2f}-{run[key + '_q3']:.2f}")
                print(f"{shape_name(rows, dim, with_index):<24} {name:<10}" + "".join(f"{c:>14}" for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
