"""Unlinking many edges one call at a time, in random order, for several builds of the module: edges
spread over 1,000 targets (each below the incoming index's threshold), over 1,000 sources, into one
node, the same spread edges by label (`unlink(src, dst, label)`), and calls that find no edge (every node there,
no edge linked: what work done ahead of the removal costs when there is nothing to remove). Each
measurement runs in a fresh process, the builds taking turns.

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline:
    .venv/bin/python bench/python/unlink_spread.py before=/work/base/283663c/build/python after=build/python

Each cell is the processor time of all the calls of one run in seconds, best and median of `--repeats`
runs (a busy machine slows the others down); the last column gives the last build over the first,
best against best.
"""

import argparse
import os
import random
import sys
import tempfile
import time

from edge_memory import answer_worker, median, run_worker
from incoming_hub import SPREAD_TARGETS, edges_of

# Shape: (how the edges lie, as incoming_hub.edges_of names it, or None for no edge; the call).
SHAPES = {
    "into-1000": ("spread", "unlink"),
    "out-of-1000": ("out-spread", "unlink"),
    "into-1": ("one", "unlink"),
    "by-label": ("spread", "unlink_label"),
    "no-edge": (None, "unlink"),
}


def unlink_all(directory, count, shape):
    from dazevizer import DazevizER
    import numpy as np
    count = int(count)
    layout, call = SHAPES[shape]
    path = os.path.join(directory, f"unlink-{os.getpid()}.dvz")
    nodes = count + SPREAD_TARGETS
    db = DazevizER(path, dim=4, sync_mode="off")
    vectors = np.random.default_rng(3).standard_normal((nodes, 4), dtype=np.float32)
    db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), vectors, [None] * nodes)
    edges = edges_of(count, layout or "spread")
    if layout:
        with db.transaction() as tx:
            for src, dst in edges:
                tx.link(src, dst, "related", 1.0)
    db.close()
    db = DazevizER(path, dim=4, sync_mode="off")
    random.Random(5).shuffle(edges)
    label = {"unlink": None, "unlink_label": "related"}[call]
    started_cpu, started = time.process_time(), time.perf_counter()
    for src, dst in edges:
        db.unlink(src, dst, label)
    seconds = {"cpu": time.process_time() - started_cpu, "wall": time.perf_counter() - started}
    db.close()
    return seconds


def main():
    if answer_worker({"unlink_all": unlink_all}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--count", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated, from: " + ", ".join(SHAPES))
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    shapes = options.shapes.split(",")
    runs = {}
    with tempfile.TemporaryDirectory() as directory:
        for repeat in range(options.repeats):
            # The builds take turns, so a change in the machine's load reaches them alike.
            order = builds if repeat % 2 == 0 else builds[::-1]
            for shape in shapes:
                for name, module in order:
                    got = run_worker(module, "unlink_all", directory, str(options.count), shape, script=__file__)
                    runs.setdefault((name, shape), []).append(got["cpu"])
                    print(f"# {name} {shape}: {got}", flush=True)
    names = [name for name, _ in builds]
    print(f"{options.count:,} unlink calls, processor seconds, best / median of {options.repeats}")
    print(f"{'shape':<14}" + "".join(f"{name:>20}" for name in names) + f"{names[-1] + '/' + names[0]:>20}")
    for shape in shapes:
        cells = [f"{min(runs[name, shape]):>11.3f} / {median(runs[name, shape]):.3f}" for name in names]
        ratio = min(runs[names[-1], shape]) / min(runs[names[0], shape])
        print(f"{shape:<14}" + "".join(cells) + f"{ratio:>19.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
