"""The immutable open of a published 1M x 128 generation with its vector index and text index: the
check of every file it lists and the load, text index included. Each build runs in a fresh process per
round, the builds taking turns on the same files (the formats are the same).

Run from the repository root after `make build`, naming each build's module folder:
    .venv/bin/python bench/python/immutable_open.py base=build-compare/<sha>/build/python now=build/python
(`--nodes N` for a smaller database; N a multiple of 50,000, at least 10,000 for the vector index.)

Each figure is the median of the rounds, in seconds. The last line gives the last build's open time
over the first build's.
"""

import os
import statistics
import sys
import tempfile
import time

from edge_memory import answer_worker, builds_and_nodes, run_worker

NODES = 1_000_000
DIM = 128
CHUNK = 50_000
ROUNDS = 5


def create(path, nodes):
    import numpy as np
    from dazevizer import DazevizER
    db = DazevizER(path, dim=DIM, sync_mode="off", load_text_index=True)
    rng = np.random.default_rng(3)
    for start in range(0, nodes, CHUNK):
        ids = np.arange(start + 1, start + CHUNK + 1, dtype=np.uint64)
        db.batch_insert_with_ids(ids, rng.standard_normal((CHUNK, DIM), dtype=np.float32),
                                 [{"n": int(i), "tag": f"t{i % 97}"} for i in ids])
    for i in range(1, nodes + 1):
        db.index_text(i, f"w{i} group{i % 1000} common")
    db.build_text_index()
    db.search([0.0] * DIM, top_k=1)  # builds the vector index
    db.publish_generation_manifest("bench")
    db.close()
    return {}


def open_immutable(path):
    from dazevizer import DazevizER
    started = time.perf_counter()
    db = DazevizER(path, dim=DIM, access_mode="immutable", load_text_index=True, missing_index_policy="error")
    elapsed = time.perf_counter() - started
    db.close()
    return {"seconds": elapsed}


def main():
    if answer_worker({"create": lambda path, nodes: create(path, int(nodes)), "open": open_immutable}):
        return 0
    builds, nodes = builds_and_nodes(NODES)
    figures = {name: [] for name, _ in builds}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as directory:
        path = os.path.join(directory, "generation.dvz")
        run_worker(builds[-1][1], "create", path, str(nodes), script=__file__)
        for round_no in range(ROUNDS):
            order = builds if round_no % 2 == 0 else builds[::-1]
            for name, module in order:
                figures[name].append(run_worker(module, "open", path, script=__file__)["seconds"])
    print(f"immutable open of a published {nodes:,} x {DIM} generation with vector and text index, "
          f"median of {ROUNDS} rounds")
    print(f"{'build':<10}{'open (s)':>10}{'fastest (s)':>13}")
    medians = {}
    for name, _ in builds:
        medians[name] = statistics.median(figures[name])
        print(f"{name:<10}{medians[name]:>10.3f}{min(figures[name]):>13.3f}")
    first, last = builds[0][0], builds[-1][0]
    print(f"{last}/{first} open time ratio: {medians[last] / medians[first]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
