"""One edge linked and unlinked again and again (a flag set and cleared, a pointer moved back and forth)
at a node that keeps many other edges, against the same at a node that keeps few, into the node and out
of it, side by side for several builds of the module, each measurement in a fresh process and the
builds taking turns. A cycle is one `link` and one `unlink` of the same edge; it should cost about the
same however many other edges the node keeps and however many cycles came before.

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline:
    .venv/bin/python bench/python/edge_toggle.py before=/work/base/build/python after=build/python \\
        --others 300,40000,100000 --cycles 50000

Each figure is the mean microseconds of a cycle over all the cycles, and over the last slice of
`--slices`, the median over `--repeats` runs. The last line gives, for the last build and each
direction, the worst mean over the fewest-others mean (target: at most 2).
"""

import argparse
import os
import sys
import tempfile
import time

from edge_memory import answer_worker, median, run_worker

DIRECTIONS = ("in", "out")


def toggle(directory, others, direction, cycles, slices):
    """The node is 1; its other edges go to or come from nodes 2 .. others + 1; the toggled edge joins it
    to node others + 2. Seconds per cycle for each slice of the cycles."""
    from dazevizer import DazevizER
    import numpy as np
    others, cycles, slices = int(others), int(cycles), int(slices)
    nodes = others + 2
    db = DazevizER(os.path.join(directory, f"toggle-{direction}-{others}-{os.getpid()}.dvz"), dim=4, sync_mode="off")
    vectors = np.random.default_rng(3).standard_normal((nodes, 4), dtype=np.float32)
    db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), vectors, [None] * nodes)
    with db.transaction() as tx:
        for other in range(2, others + 2):
            tx.link(other, 1, "related", 1.0) if direction == "in" else tx.link(1, other, "related", 1.0)
    src, dst = (nodes, 1) if direction == "in" else (1, nodes)
    link, unlink = db.link, db.unlink
    per_slice = []
    size = cycles // slices
    for _ in range(slices):
        started = time.perf_counter()
        for _ in range(size):
            link(src, dst, "flag", 1.0)
            unlink(src, dst)
        per_slice.append((time.perf_counter() - started) / size)
    db.close()
    return per_slice


def main():
    if answer_worker({"toggle": toggle}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--others", default="300,40000,100000", help="other edges at the node")
    parser.add_argument("--cycles", type=int, default=50_000)
    parser.add_argument("--slices", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--directions", default="in,out")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    counts = [int(n) for n in options.others.split(",")]
    directions = options.directions.split(",")
    runs = {}
    with tempfile.TemporaryDirectory() as directory:
        for repeat in range(options.repeats):
            order = builds if repeat % 2 == 0 else builds[::-1]
            for others in counts:
                for direction in directions:
                    for name, module in order:
                        got = run_worker(module, "toggle", directory, str(others), direction, str(options.cycles),
                                         str(options.slices), script=__file__)
                        runs.setdefault((name, others, direction), []).append(got)
                        print(f"# {name} {direction} {others}: " + " ".join(f"{s * 1e6:.1f}" for s in got), flush=True)
    names = [name for name, _ in builds]
    figures = {key: (median([sum(r) / len(r) for r in got]) * 1e6, median([r[-1] for r in got]) * 1e6)
               for key, got in runs.items()}
    print(f"{'others':>9} {'dir':<4}" + "".join(f"{n + ' mean':>16}{n + ' last':>16}" for n in names)
          + "  (µs a cycle)")
    for others in counts:
        for direction in directions:
            print(f"{others:>9,} {direction:<4}" + "".join(
                f"{figures[n, others, direction][0]:>16.1f}{figures[n, others, direction][1]:>16.1f}" for n in names))
    last = names[-1]
    for direction in directions:
        worst = max(figures[last, others, direction][0] for others in counts)
        print(f"{last}: toggle ({direction}), worst mean over the mean at {counts[0]:,} others: "
              f"{worst / figures[last, counts[0], direction][0]:.2f}x (target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
