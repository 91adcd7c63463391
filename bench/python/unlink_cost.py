"""One `unlink` and one `delete` on 1M edges (100k nodes, 10 edges each) that all carry one label,
against the same graph spread over 1,000 labels: removing an edge should cost about the node's own
edges, whatever the size of its label. Each build runs in a fresh process, the builds taking turns.

Run from the repository root after `make build`, naming each build's module folder:
    .venv/bin/python bench/python/unlink_cost.py before=/work/main/build/python after=build/python

Each figure is the median of single calls, in milliseconds. The last line gives, for the last build,
the one-label over 1,000-label ratios of `unlink` and `delete` (target: at most 2).
"""

import argparse
import os
import random
import sys
import tempfile
import time

from edge_memory import NODES, EDGES_PER_NODE, answer_worker, fill_nodes, link_all, median, run_worker

UNLINKS = 300
DELETES = 60


def removal(directory, labels):
    from dazevizer import DazevizER
    db = DazevizER(os.path.join(directory, f"rm-{os.getpid()}.dvz"), dim=4, sync_mode="off")
    fill_nodes(db)
    rng = random.Random(11)
    count = int(labels)
    edges = [(src, dst, "related" if count == 1 else f"label{rng.randrange(count)}")
             for src in range(1, NODES + 1) for dst in rng.sample(range(1, NODES + 1), EDGES_PER_NODE)]
    link_all(db, edges)
    unlinks = []
    for src, dst, _ in rng.sample(edges, UNLINKS):
        started = time.perf_counter()
        db.unlink(src, dst)
        unlinks.append(time.perf_counter() - started)
    deletes = []
    for node in rng.sample(range(1, NODES + 1), DELETES):
        started = time.perf_counter()
        db.delete(node)
        deletes.append(time.perf_counter() - started)
    db.close()
    return {"unlink": median(unlinks) * 1000, "delete": median(deletes) * 1000}


def main():
    if answer_worker({"removal": removal}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    figures = {}
    with tempfile.TemporaryDirectory() as directory:
        for labels in ("1", "1000"):
            for name, module in builds:
                figures[name, labels] = run_worker(module, "removal", directory, labels, script=__file__)
    print(f"{'build':<10}{'unlink, 1 label':>18}{'unlink, 1000':>14}{'ratio':>8}"
          f"{'delete, 1 label':>18}{'delete, 1000':>14}{'ratio':>8}")
    ratios = {}
    for name, _ in builds:
        one, many = figures[name, "1"], figures[name, "1000"]
        ratios[name] = (one["unlink"] / many["unlink"], one["delete"] / many["delete"])
        print(f"{name:<10}{one['unlink']:>18.4f}{many['unlink']:>14.4f}{ratios[name][0]:>7.2f}x"
              f"{one['delete']:>18.4f}{many['delete']:>14.4f}{ratios[name][1]:>7.2f}x")
    last = builds[-1][0]
    print(f"{last}: one label over 1,000 labels: unlink {ratios[last][0]:.2f}x, delete {ratios[last][1]:.2f}x "
          f"(target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
