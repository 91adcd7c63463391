"""Edges from one node to one other under many distinct labels, side by side for several builds of the
module, each measurement in a fresh process and the builds taking turns: link them all in one
transaction, reopen the database, then unlink every other label one call at a time (`unlink` with the
label). Against the same edges spread over as many sources (one label each, all into one target),
which every build keeps about linear, the ratio shows what the shared pair of nodes costs.

Run from the repository root after `make build`, naming each build's module folder; the first is the
baseline:
    .venv/bin/python bench/python/many_labels.py before=/work/base/build/python after=build/python \\
        --labels 1000,20000,50000

Each figure is the best of `--repeats` runs, in seconds. The last line gives, for the last build, the
worst one-pair over spread ratio of each step over the sizes.
"""

import argparse
import os
import sys
import tempfile

from edge_memory import answer_worker, run_worker
from incoming_hub import link_reopen_unlink

STEPS = ("link", "open", "unlink")
SHAPES = ("spread", "one pair")


def edges_of(count, shape):
    """(source, target, label) per edge: one pair of nodes 1 -> 2 under labels l0 .. l<count - 1>, or
    sources 2 .. count + 1 into node 1 with one label each."""
    if shape == "one pair":
        return [(1, 2, f"l{i}") for i in range(count)]
    return [(2 + i, 1, f"l{i}") for i in range(count)]


def measure(directory, count, shape):
    count = int(count)
    path = os.path.join(directory, f"labels-{shape.replace(' ', '-')}-{count}-{os.getpid()}.dvz")
    edges = edges_of(count, shape)
    return link_reopen_unlink(path, count + 2, edges, edges[::2])


def main():
    if answer_worker({"measure": measure}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    parser.add_argument("--labels", default="1000,20000,50000")
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    sizes = [int(s) for s in options.labels.split(",")]
    runs = {}
    with tempfile.TemporaryDirectory() as directory:
        for repeat in range(options.repeats):
            order = builds if repeat % 2 == 0 else builds[::-1]
            for count in sizes:
                for shape in SHAPES:
                    for name, module in order:
                        got = run_worker(module, "measure", directory, str(count), shape, script=__file__)
                        runs.setdefault((name, count, shape), []).append(got)
                        print(f"# {name} {count} {shape}: {got}", flush=True)
    figures = {key: {step: min(r[step] for r in got) for step in STEPS} for key, got in runs.items()}
    names = [name for name, _ in builds]
    print(f"{'labels':>9} {'':<9}" + "".join(f"{n + ' ' + step:>22}" for n in names for step in STEPS))
    for count in sizes:
        for shape in SHAPES:
            print(f"{count:>9,} {shape:<9}" + "".join(
                f"{figures[n, count, shape][step]:>21.3f}s" for n in names for step in STEPS))
    last = names[-1]
    worst = {step: max(figures[last, c, "one pair"][step] / figures[last, c, "spread"][step] for c in sizes)
             for step in STEPS}
    print(f"{last}: one pair over spread, worst over the sizes: "
          + ", ".join(f"{step} {worst[step]:.2f}x" for step in STEPS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
