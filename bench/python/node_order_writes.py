"""What keeping the live nodes in id order costs the writes that change them, and the reads that need
the order after writes it could not keep: single inserts in ascending, descending and random id order,
batch inserts, deletes, one id inserted and deleted again and again below the highest (alone and with
a MATCH that needs the order after each), and cycles that grow a table by 10,000 nodes and shrink it
again. For each build, a fresh process pinned with taskset runs every shape on fresh tables, each
shape three times keeping the best; the builds take turns, a few rounds each. Figures are processor
milliseconds of the process / wall milliseconds, best of the rounds; the last column is the last
build's processor time over each earlier build's.

    .venv/bin/python bench/python/node_order_writes.py base=build-compare/<sha>/build/python now=build/python \
        [--nodes 20000] [--cpus 0] [--rounds 3]
"""

import argparse
import json
import os
import random
import shutil
import tempfile
import time

from pinned_run import best_of_rounds_header, best_of_rounds_line, run_pinned

DIM = 8
BATCH = 1_000
TOGGLES = 2_000
READ_TOGGLES = 100
CYCLES = 5
CYCLE_NODES = 10_000


def vectors_of(ids):
    return [[float(i % 7), float(i % 5), 1.0, 0.0, 0.0, 0.0, 0.0, float(i % 3)] for i in ids]


def payloads_of(ids):
    return [{"i": i, "k": i % 3} for i in ids]


def ordered_ids(nodes, order):
    ids = list(range(1, nodes + 1))
    if order == "descending":
        ids.reverse()
    elif order == "random":
        random.Random(5).shuffle(ids)
    return ids


def single_inserts(db, nodes, order):
    for i, vector, payload in zip(ids := ordered_ids(nodes, order), vectors_of(ids), payloads_of(ids)):
        db.insert_with_id(i, vector, payload)


def batch_inserts(db, nodes, order):
    ids = ordered_ids(nodes, order)
    for at in range(0, nodes, BATCH):
        chunk = ids[at:at + BATCH]
        db.batch_insert_with_ids(chunk, vectors_of(chunk), payloads_of(chunk))


def filled(db, nodes):
    batch_inserts(db, nodes, "random")


def deletes(db, nodes):
    for i in ordered_ids(nodes, "random"):
        db.delete(i)


def toggles(db, nodes, times, read):
    """One id below the highest inserted and deleted again and again."""
    low = nodes // 2
    db.delete(low)
    vector, payload = vectors_of([low])[0], payloads_of([low])[0]
    for _ in range(times):
        db.insert_with_id(low, vector, payload)
        db.delete(low)
        if read:
            db.iql("MATCH (a) RETURN a LIMIT 1")


def grow_shrink(db, nodes, read):
    """Cycles of CYCLE_NODES nodes inserted above the rest and deleted in random order."""
    for cycle in range(CYCLES):
        ids = list(range(nodes + 1, nodes + CYCLE_NODES + 1))
        db.batch_insert_with_ids(ids, vectors_of(ids), payloads_of(ids))
        if read:
            db.iql("MATCH (a) RETURN a LIMIT 1")
        random.Random(cycle).shuffle(ids)
        for i in ids:
            db.delete(i)
        if read:
            db.iql("MATCH (a) RETURN a LIMIT 1")


# name → (setup on a fresh table, measured call); both get the table and the node count.
SHAPES = {
    "single inserts, ascending ids": (None, lambda db, n: single_inserts(db, n, "ascending")),
    "single inserts, descending ids": (None, lambda db, n: single_inserts(db, n, "descending")),
    "single inserts, random ids": (None, lambda db, n: single_inserts(db, n, "random")),
    f"batch inserts of {BATCH:,}, ascending ids": (None, lambda db, n: batch_inserts(db, n, "ascending")),
    f"batch inserts of {BATCH:,}, random ids": (None, lambda db, n: batch_inserts(db, n, "random")),
    "delete every node, random order": (filled, deletes),
    f"one low id inserted and deleted x{TOGGLES:,}": (filled, lambda db, n: toggles(db, n, TOGGLES, False)),
    f"  the same x{READ_TOGGLES}, a MATCH LIMIT 1 after each": (filled, lambda db, n: toggles(db, n, READ_TOGGLES, True)),
    f"{CYCLES} cycles +{CYCLE_NODES:,} / -{CYCLE_NODES:,} nodes": (filled, lambda db, n: grow_shrink(db, n, False)),
    "  the same, a MATCH LIMIT 1 after each step": (filled, lambda db, n: grow_shrink(db, n, True)),
}


def measure(folder, nodes):
    from dazevizer import DazevizER
    figures = {}
    for index, (name, (setup, call)) in enumerate(SHAPES.items()):
        best = None
        for attempt in range(3):
            path = os.path.join(folder, f"{index}-{attempt}.dvz")
            db = DazevizER(path, dim=DIM, sync_mode="off", auto_build_tarvik=False)
            if setup is not None:
                setup(db, nodes)
            cpu, wall = time.process_time(), time.perf_counter()
            call(db, nodes)
            got = ((time.process_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3)
            best = got if best is None or got[0] < best[0] else best
            db.close()
        figures[name] = best
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", help="name=module folder")
    parser.add_argument("--nodes", type=int, default=20_000)
    parser.add_argument("--cpus", default="0", help="processor set to pin to (taskset -c)")
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per build")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure, args.nodes)))
        return
    builds = [b.split("=", 1) for b in args.builds]
    print(f"{args.nodes:,} nodes of {DIM} dimensions with payloads, sync off; processor ms / wall ms, "
          f"best of {args.rounds} processes, cpus {args.cpus}")
    print(best_of_rounds_header(f"{'shape':<50}", builds), flush=True)
    rounds = {name: [] for name, _ in builds}
    for _ in range(args.rounds):
        for name, module in builds:
            folder = tempfile.mkdtemp(prefix="node_order_writes_")
            try:
                rounds[name].append(run_pinned(__file__, module, args.cpus, f"--nodes={args.nodes}",
                                               f"--measure={folder}"))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    for shape in SHAPES:
        print(best_of_rounds_line(f"{shape:<50}", builds, rounds, shape), flush=True)


if __name__ == "__main__":
    main()
