"""Many edges into one node against as many spread over 1,000 nodes, and many edges out of one node
against as many spread over 1,000 sources, side by side for several builds of the module, each
measurement in a fresh process and the builds taking turns: link them all in one transaction, reopen
the database, then unlink them all one call at a time in random order. Into one node, every source
has one edge, so only the targets' side differs between the two shapes; out of one node, every target
has one edge, so only the sources' side differs.

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline:
    .venv/bin/python bench/python/incoming_hub.py before=/work/base/build/python after=build/python \\
        --sizes 50000,200000,1000000 --cap-first 200000 --directions in,out

`--cap-first` leaves out the first build's one-node runs above that size (a quadratic build takes
minutes there). Each figure is the best of `--repeats` runs: on a busy machine the fastest run is the
one least disturbed. The last lines give, for the last build and each direction, the worst one-node
over spread ratio of each step over the sizes (target: at most 2).
"""

import argparse
import os
import random
import sys
import tempfile
import time

from edge_memory import answer_worker, run_worker

SPREAD_TARGETS = 1_000
STEPS = ("link", "open", "unlink")
# Per direction, the shape of the many edges at one node and of the same edges spread over 1,000.
SHAPES = {"in": ("spread", "one"), "out": ("out-spread", "out-one")}


def edges_of(count, shape):
    """(source, target) per edge. Into nodes ("spread", "one"): sources 1 .. count, targets count + 1 ..
    count + 1,000. Out of nodes ("out-spread", "out-one"): sources 1 .. 1,000, targets 1,001 ..
    count + 1,000."""
    if shape.startswith("out-"):
        spread = SPREAD_TARGETS if shape == "out-spread" else 1
        return [(1 + i % spread, SPREAD_TARGETS + 1 + i) for i in range(count)]
    spread = SPREAD_TARGETS if shape == "spread" else 1
    return [(src, count + 1 + src % spread) for src in range(1, count + 1)]


def measure(directory, count, shape):
    count = int(count)
    path = os.path.join(directory, f"{shape}-{count}-{os.getpid()}.dvz")
    edges = [(src, dst, "related") for src, dst in edges_of(count, shape)]
    removals = [(src, dst, None) for src, dst, _ in edges]
    random.Random(5).shuffle(removals)
    return link_reopen_unlink(path, count + SPREAD_TARGETS, edges, removals)


def link_reopen_unlink(path, nodes, edges, removals):
    """Seconds to link `edges` ((source, target, label)) among nodes 1 .. `nodes` in one transaction,
    to reopen the database, then to make the `removals` ((source, target, label or None)) one `unlink`
    at a time, by "link", "open" and "unlink"."""
    from dazevizer import DazevizER
    import numpy as np
    db = DazevizER(path, dim=4, sync_mode="off")
    vectors = np.random.default_rng(3).standard_normal((nodes, 4), dtype=np.float32)
    db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), vectors, [None] * nodes)
    seconds = {}
    started = time.perf_counter()
    with db.transaction() as tx:
        for src, dst, label in edges:
            tx.link(src, dst, label, 1.0)
    seconds["link"] = time.perf_counter() - started
    db.close()
    started = time.perf_counter()
    db = DazevizER(path, dim=4, sync_mode="off")
    seconds["open"] = time.perf_counter() - started
    started = time.perf_counter()
    for src, dst, label in removals:
        db.unlink(src, dst, label)
    seconds["unlink"] = time.perf_counter() - started
    db.close()
    return seconds


def main():
    if answer_worker({"measure": measure}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--sizes", default="50000,200000,1000000")
    parser.add_argument("--cap-first", type=int, default=None, help="largest one-node size for the first build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--directions", default="in,out", help="in, out or in,out")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    sizes = [int(s) for s in options.sizes.split(",")]
    shapes = [shape for direction in options.directions.split(",") for shape in SHAPES[direction]]
    runs = {}
    with tempfile.TemporaryDirectory() as directory:
        for repeat in range(options.repeats):
            # The builds take turns, so a change in the machine's load reaches them alike.
            order = builds if repeat % 2 == 0 else builds[::-1]
            for count in sizes:
                for shape in shapes:
                    for name, module in order:
                        if capped(name == builds[0][0], shape, count, options.cap_first):
                            continue
                        got = run_worker(module, "measure", directory, str(count), shape, script=__file__)
                        runs.setdefault((name, count, shape), []).append(got)
                        print(f"# {name} {count} {shape}: {got}", flush=True)
    figures = {key: {step: min(r[step] for r in got) for step in STEPS} for key, got in runs.items()}
    names = [name for name, _ in builds]
    print_table(figures, names, sizes, shapes)
    for direction in options.directions.split(","):
        print_ratios(figures, names, sizes, direction)
    return 0


def capped(first, shape, count, cap_first):
    return first and shape in ("one", "out-one") and cap_first is not None and count > cap_first


def print_table(figures, names, sizes, shapes):
    titles = {"spread": "into 1,000", "one": "into 1", "out-spread": "out of 1,000", "out-one": "out of 1"}
    print(f"{'edges':>9} {'':<13}" + "".join(f"{n + ' ' + step:>16}" for n in names for step in STEPS))
    for count in sizes:
        for shape in shapes:
            cells = []
            for name in names:
                got = figures.get((name, count, shape))
                cells += [f"{got[step]:>15.3f}s" if got else f"{'-':>16}" for step in STEPS]
            print(f"{count:>9,} {titles[shape]:<13}" + "".join(cells))


def print_ratios(figures, names, sizes, direction):
    spread_shape, one_shape = SHAPES[direction]
    print(f"one node over spread, edges {'into' if direction == 'in' else 'out of'} one node:")
    last = names[-1]
    worst = {}
    for count in sizes:
        cells = []
        for name in names:
            one, spread = figures.get((name, count, one_shape)), figures[name, count, spread_shape]
            for step in STEPS:
                ratio = one[step] / spread[step] if one else None
                cells.append(f"{ratio:>15.2f}x" if ratio else f"{'-':>16}")
                if name == last:
                    worst[step] = max(worst.get(step, 0.0), ratio)
        print(f"{count:>9,} {'':<13}" + "".join(cells))
    print(f"{last}: one node over spread ({direction}), worst over the sizes: "
          + ", ".join(f"{step} {worst[step]:.2f}x" for step in STEPS) + " (target <= 2)")


if __name__ == "__main__":
    sys.exit(main())
