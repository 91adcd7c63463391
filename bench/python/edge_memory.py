"""What the graph's edges cost, side by side for several builds of the module, each measurement in a
fresh process and the builds taking turns:

- heap per edge after reopening 1M edges (100k nodes, 10 edges each), labels of 7 characters or
  fewer and of 20-27 characters: the heap the open holds less that of the same nodes without edges;
- the peak resident size while that open loads, and the open's time;
- `link` in transactions of 10,000 (1M edges into 100k nodes);
- walks against edge direction on the 1M-edge graph (`reachable` incoming and both ways, depth 2,
  and `get_incoming_edges`);
- the rotating-target loop: each round links 20,000 of 30,000 nodes to a new target and unlinks them
  all again; the heap and resident size grow per round (slope over the rounds after the first two);
- with `--degrees`, heap per edge after a reopen and the reopen's time when every hub has D incoming
  (or outgoing) edges: 1M edges over 1M / D hubs up to D = 1,000, one hub above (`measure`).

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline of the ratios:
    .venv/bin/python bench/python/edge_memory.py \\
        base=/work/wt/base-f127680/build/python main=/work/main/build/python new=build/python

The last line gives, for the last build against the first, the memory-per-edge ratios (target at most
1.25), the reopen and transactional-link ratios (target within 10%) and the rotating loop's heap slope.
With `--degrees 1,200,300,1000,200000` only the per-degree figures are measured, for the shapes of
`--directions` (in, out or in,out).
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

from process_memory import heap_in_use, rss_bytes, status_bytes

NODES = 100_000
EDGES_PER_NODE = 10
TX_SIZE = 10_000
ROTATE_NODES = 30_000
ROTATE_SOURCES = 20_000
ROTATE_ROUNDS = 12
WALK_STARTS = 2_000
MIB = 1 << 20


def peak_rss_bytes():
    return status_bytes("VmHWM")


def reset_peak_rss():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def labels_of(kind):
    rng = random.Random(kind)
    if kind == "short":
        return ["".join(rng.choice("abcdefgh") for _ in range(rng.randint(3, 7))) for _ in range(8)]
    return ["".join(rng.choice("abcdefgh") for _ in range(rng.randint(20, 27))) for _ in range(8)]


def edge_list(kind):
    """(src, dst, label) of the 1M-edge graph: each node links to 10 random others."""
    rng = random.Random(11)
    labels = labels_of(kind)
    edges = []
    for src in range(1, NODES + 1):
        for dst in rng.sample(range(1, NODES + 1), EDGES_PER_NODE):
            edges.append((src, dst, labels[(src + dst) % len(labels)]))
    return edges


def fill_nodes(db):
    import numpy as np
    vectors = np.random.default_rng(3).standard_normal((NODES, 4), dtype=np.float32)
    db.batch_insert_with_ids(np.arange(1, NODES + 1, dtype=np.uint64), vectors, [None] * NODES)


def link_all(db, edges):
    for start in range(0, len(edges), TX_SIZE):
        with db.transaction() as tx:
            for src, dst, label in edges[start:start + TX_SIZE]:
                tx.link(src, dst, label, 1.0)


# Measurements, each run in a worker process whose module path is the build's.

def make_files(directory):
    from dazevizer import DazevizER
    for kind in ("none", "short", "long"):
        db = DazevizER(os.path.join(directory, f"{kind}.dvz"), dim=4, sync_mode="off")
        fill_nodes(db)
        if kind != "none":
            link_all(db, edge_list(kind))
        db.close()
    return {}


def reopen(directory, kind):
    from dazevizer import DazevizER
    path = os.path.join(directory, f"{kind}.dvz")
    heap_before, rss_before = heap_in_use(), rss_bytes()
    reset_peak_rss()
    started = time.perf_counter()
    db = DazevizER(path, dim=4, sync_mode="off")
    seconds = time.perf_counter() - started
    result = {"heap": heap_in_use() - heap_before, "peak": peak_rss_bytes() - rss_before, "seconds": seconds}
    if kind == "short":
        result.update(walks(db))
    db.close()
    return result


def walks(db):
    rng = random.Random(5)
    starts = [rng.randint(1, NODES) for _ in range(WALK_STARTS)]
    timings = {}
    for direction in ("incoming", "both"):
        started = time.perf_counter()
        for start in starts:
            db.reachable(start, max_depth=2, direction=direction)
        timings[f"reachable_{direction}"] = time.perf_counter() - started
    targets = [rng.randint(1, NODES) for _ in range(20_000)]
    started = time.perf_counter()
    for target in targets:
        db.get_incoming_edges(target)
    timings["get_incoming"] = time.perf_counter() - started
    return timings


def tx_link(directory):
    from dazevizer import DazevizER
    db = DazevizER(os.path.join(directory, f"tx-{os.getpid()}.dvz"), dim=4, sync_mode="off")
    fill_nodes(db)
    edges = edge_list("short")
    started = time.perf_counter()
    link_all(db, edges)
    seconds = time.perf_counter() - started
    db.close()
    return {"rate": len(edges) / seconds}


def rotate(directory):
    from dazevizer import DazevizER
    import numpy as np
    db = DazevizER(os.path.join(directory, f"rot-{os.getpid()}.dvz"), dim=4, sync_mode="off")
    vectors = np.random.default_rng(3).standard_normal((ROTATE_NODES, 4), dtype=np.float32)
    db.batch_insert_with_ids(np.arange(1, ROTATE_NODES + 1, dtype=np.uint64), vectors, [None] * ROTATE_NODES)
    sources = range(1, ROTATE_SOURCES + 1)
    heaps, rsses = [], []
    for round_ in range(ROTATE_ROUNDS):
        target = ROTATE_SOURCES + 1 + round_
        for src in sources:
            db.link(src, target, "related", 1.0)
        for src in sources:
            db.unlink(src, target)
        heaps.append(heap_in_use())
        rsses.append(rss_bytes())
    db.close()
    return {"heap_slope": slope(heaps[2:]), "rss_slope": slope(rsses[2:])}


def slope(values):
    """Least-squares growth per round, in MiB."""
    n = len(values)
    mean_x, mean_y = (n - 1) / 2, sum(values) / n
    num = sum((i - mean_x) * (v - mean_y) for i, v in enumerate(values))
    den = sum((i - mean_x) ** 2 for i in range(n))
    return num / den / MIB


DEGREE_NODES = 1_000_000
DEGREE_EDGES = 1_000_000


def degree_edges(degree, direction):
    """(src, dst) of the hubs with `degree` edges each: 1M edges over 1M / degree hubs up to 1,000, one
    hub above. The other ends of one hub are distinct nodes."""
    hubs = max(1, DEGREE_EDGES // degree) if degree <= 1_000 else 1
    pairs = []
    for hub in range(1, hubs + 1):
        for i in range(degree):
            other = (hub * 7919 + i) % DEGREE_NODES + 1
            pairs.append((other, hub) if direction == "in" else (hub, other))
    return pairs


def degree_file(directory, degree, direction):
    """The database of that shape (and, as `none`, its nodes alone), made on first use."""
    from dazevizer import DazevizER
    import numpy as np
    name = "none" if degree == 0 else f"{direction}-{degree}"
    path = os.path.join(directory, f"degree-{name}.dvz")
    if not os.path.exists(path):
        db = DazevizER(path, dim=4, sync_mode="off")
        vectors = np.random.default_rng(3).standard_normal((DEGREE_NODES, 4), dtype=np.float32)
        db.batch_insert_with_ids(np.arange(1, DEGREE_NODES + 1, dtype=np.uint64), vectors, [None] * DEGREE_NODES)
        pairs = degree_edges(degree, direction) if degree else []
        for start in range(0, len(pairs), 100_000):
            with db.transaction() as tx:
                for src, dst in pairs[start:start + 100_000]:
                    tx.link(src, dst, "related", 1.0)
        db.close()
    return path


def opened_heap(path):
    from dazevizer import DazevizER
    before = heap_in_use()
    started = time.perf_counter()
    db = DazevizER(path, dim=4, sync_mode="off")
    seconds = time.perf_counter() - started
    heap = heap_in_use() - before
    db.close()
    return heap, seconds


def measure(directory, count, shape):
    """Heap per edge after a reopen ("bytes") and the reopen's seconds ("open") when every hub has
    `count` edges in direction `shape` ("in" or "out"); the files must have been made."""
    degree = int(count)
    base, _ = opened_heap(degree_file(directory, 0, shape))
    heap, seconds = opened_heap(degree_file(directory, degree, shape))
    return {"bytes": (heap - base) / len(degree_edges(degree, shape)), "open": seconds}


def make_degree_files(directory, degrees, directions):
    for direction in directions.split(","):
        for degree in [0, *map(int, degrees.split(","))]:
            degree_file(directory, degree, direction)
    return {}


WORKERS = {"make_files": make_files, "reopen": reopen, "tx_link": tx_link, "rotate": rotate, "measure": measure,
           "make_degree_files": make_degree_files}


def run_worker(module_dir, name, *args, script=__file__):
    """Runs the script's worker `name` in a fresh process that imports the module from module_dir."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    out = subprocess.run([sys.executable, script, "--worker", name, *args], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def answer_worker(workers):
    """True in a process run_worker started: runs the worker its arguments name, with the rest of them
    (strings), and prints the answer for run_worker to read."""
    if len(sys.argv) < 2 or sys.argv[1] != "--worker":
        return False
    print(json.dumps(workers[sys.argv[2]](*sys.argv[3:])))
    return True


def builds_and_nodes(default_nodes):
    """The command line of a script comparing builds on one table size: its (name, module folder) pairs and
    --nodes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder")
    parser.add_argument("--nodes", type=int, default=default_nodes)
    arguments = parser.parse_args()
    return [b.split("=", 1) for b in arguments.builds], arguments.nodes


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    if answer_worker(WORKERS):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--degrees", default=None, help="hub degrees, e.g. 1,200,300,1000,200000")
    parser.add_argument("--directions", default="in,out", help="in, out or in,out (with --degrees)")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    if options.degrees:
        return degree_table(builds, options)
    rows = {name: {} for name, _ in builds}
    with tempfile.TemporaryDirectory() as directory:
        run_worker(builds[-1][1], "make_files", directory)
        for repeat in range(options.repeats):
            # The builds take turns, so a change in the machine's load reaches them alike.
            order = builds if repeat % 2 == 0 else builds[::-1]
            for name, module in order:
                row = rows[name]
                base = run_worker(module, "reopen", directory, "none")
                for kind in ("short", "long"):
                    r = run_worker(module, "reopen", directory, kind)
                    row.setdefault(f"{kind}_bytes", []).append((r["heap"] - base["heap"]) / (NODES * EDGES_PER_NODE))
                    row.setdefault(f"{kind}_peak", []).append(r["peak"] / MIB)
                    row.setdefault(f"{kind}_open", []).append(r["seconds"])
                    for walk in ("reachable_incoming", "reachable_both", "get_incoming"):
                        if walk in r:
                            row.setdefault(walk, []).append(r[walk])
                row.setdefault("tx_rate", []).append(run_worker(module, "tx_link", directory)["rate"] / 1000)
                if repeat == 0:
                    r = run_worker(module, "rotate", directory)
                    row["heap_slope"] = [r["heap_slope"]]
                    row["rss_slope"] = [r["rss_slope"]]
    figures = [
        ("heap per edge after reopen, labels <= 7 (bytes)", "short_bytes", "{:.1f}"),
        ("heap per edge after reopen, labels 20-27 (bytes)", "long_bytes", "{:.1f}"),
        ("peak RSS while opening 1M edges, labels <= 7 (MiB)", "short_peak", "{:.1f}"),
        ("reopen of 1M edges, labels <= 7 (s)", "short_open", "{:.3f}"),
        ("reopen of 1M edges, labels 20-27 (s)", "long_open", "{:.3f}"),
        ("link in transactions of 10k (thousand/s)", "tx_rate", "{:.0f}"),
        ("reachable incoming, depth 2, 2,000 starts (s)", "reachable_incoming", "{:.3f}"),
        ("reachable both, depth 2, 2,000 starts (s)", "reachable_both", "{:.3f}"),
        ("get_incoming_edges, 20k nodes (s)", "get_incoming", "{:.3f}"),
        ("rotating target: heap growth per round (MiB)", "heap_slope", "{:+.2f}"),
        ("rotating target: RSS growth per round (MiB)", "rss_slope", "{:+.2f}"),
    ]
    names = [name for name, _ in builds]
    print(f"{'figure (median of ' + str(options.repeats) + ')':<52}" + "".join(f"{n:>10}" for n in names)
          + f"{names[-1] + '/' + names[0]:>12}")
    results = {}
    for title, key, form in figures:
        values = [median(rows[n][key]) for n in names]
        ratio = values[-1] / values[0] if values[0] else float("nan")
        results[key] = (values, ratio)
        print(f"{title:<52}" + "".join(f"{form.format(v):>10}" for v in values) + f"{ratio:>11.2f}x")
    print(f"{names[-1]}/{names[0]}: bytes per edge {results['short_bytes'][1]:.2f}x and "
          f"{results['long_bytes'][1]:.2f}x (target <= 1.25), reopen {results['short_open'][1]:.2f}x "
          f"(target <= 1.10), tx link {results['tx_rate'][1]:.2f}x (target >= 0.90), rotating heap "
          f"{results['heap_slope'][0][-1]:+.2f} MiB/round")
    return 0


def degree_table(builds, options):
    """Heap per edge and reopen time per hub degree, each build in fresh processes, taking turns."""
    degrees = [int(d) for d in options.degrees.split(",")]
    directions = options.directions.split(",")
    runs = {}
    with tempfile.TemporaryDirectory() as directory:
        run_worker(builds[-1][1], "make_degree_files", directory, options.degrees, options.directions)
        for repeat in range(options.repeats):
            order = builds if repeat % 2 == 0 else builds[::-1]
            for direction in directions:
                for degree in degrees:
                    for name, module in order:
                        got = run_worker(module, "measure", directory, str(degree), direction)
                        runs.setdefault((name, direction, degree), []).append(got)
                        print(f"# {name} {direction} {degree}: {got}", flush=True)
    names = [name for name, _ in builds]
    print(f"{'D':>7} {'dir':<4}" + "".join(f"{n + ' B/edge':>16}" for n in names)
          + "".join(f"{n + ' open':>14}" for n in names) + f"{'B ratio':>9}{'open ratio':>11}")
    for direction in directions:
        for degree in degrees:
            got = [runs[name, direction, degree] for name in names]
            heaps = [median([r["bytes"] for r in g]) for g in got]
            opens = [median([r["open"] for r in g]) for g in got]
            print(f"{degree:>7,} {direction:<4}" + "".join(f"{h:>16.1f}" for h in heaps)
                  + "".join(f"{o:>13.3f}s" for o in opens)
                  + f"{heaps[-1] / heaps[0]:>8.2f}x{opens[-1] / opens[0]:>10.2f}x")
        spreads = [max(r["open"] for r in runs[n, direction, d]) / min(r["open"] for r in runs[n, direction, d])
                   for n in names for d in degrees]
        print(f"{direction}: widest max/min spread of an open over the repeats {max(spreads):.2f}x")
    print(f"ratios: {names[-1]} over {names[0]}; each figure the median of {options.repeats}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
