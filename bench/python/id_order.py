"""What answering in id order costs where the caller sets no order: MATCH and FIND that scan (with a
LIMIT, which a scan in the table's own order could end after a few nodes), a walk against edge
direction into a node of many sources, SEARCH, `leiden_cluster` and `all_node_ids`. Two tables of the
same nodes are saved once: one whose ids ascend with the table's slots (inserted in id order), one
whose ids were inserted in a shuffled order. For each build, a fresh process pinned with taskset opens
each table, runs every shape once to warm it and then three times, keeping the best; the builds take
turns, a few rounds each. Figures are processor milliseconds of the process / wall milliseconds, best
of the rounds; the last column is the last build's processor time over each earlier build's.

    .venv/bin/python bench/python/id_order.py base=build-compare/<sha>/build/python now=build/python \
        [--nodes 100000] [--cpus 0] [--rounds 3]
"""

import argparse
import json
import os
import random
import shutil
import tempfile
import time

from pinned_run import best_of_rounds_header, best_of_rounds_line, run_pinned

HUB = 1
HUB_SOURCES = 4_000
# Rows just past the first 1/64 and 1/16 of the nodes, inside the first eighth that the walk reads in
# id order before it may judge a WHERE ahead: where judging ahead would cost most.
PAST_FIRST_SLICE = {"MATCH (a) WHERE a.i > n/64 + 100 ... LIMIT 10": 64,
                    "MATCH (a) WHERE a.i > n/16 + 100 ... LIMIT 10": 16}
SHAPES = {
    "MATCH (a) RETURN a LIMIT 10": lambda db: db.iql("MATCH (a) RETURN a LIMIT 10"),
    "MATCH (a) WHERE a.k == 2 ... LIMIT 10": lambda db: db.iql("MATCH (a) WHERE a.k == 2 RETURN a LIMIT 10"),
    **{name: None for name in PAST_FIRST_SLICE},
    "MATCH (a) WHERE a.i == 1 RETURN a (every node)": lambda db: db.iql("MATCH (a) WHERE a.i == 1 RETURN a"),
    "MATCH (a {k: 1}) RETURN a LIMIT 10": lambda db: db.iql("MATCH (a {k: 1}) RETURN a LIMIT 10"),
    "FIND {k: 1} RETURN n LIMIT 10": lambda db: db.iql("FIND {k: 1} RETURN n LIMIT 10"),
    "FIND {k: 1} RETURN n (5,000 rows)": lambda db: db.iql("FIND {k: 1} RETURN n"),
    "MATCH (a {k: 1}) RETURN a (5,000 rows)": lambda db: db.iql("MATCH (a {k: 1}) RETURN a"),
    f"MATCH (a {{id: {HUB}}})<-[]-(b), {HUB_SOURCES:,} sources":
        lambda db: db.iql(f"MATCH (a {{id: {HUB}}})<-[]-(b) RETURN b"),
    "SEARCH VECTOR TOP 10": lambda db: db.iql("SEARCH VECTOR [1, 0, 0, 0, 0, 0, 0, 0] TOP 10 RETURN n"),
    "leiden_cluster()": lambda db: db.leiden_cluster(),
    "all_node_ids()": lambda db: db.all_node_ids(),
}
TABLES = ("ascending", "shuffled")


def create(path, nodes, order):
    from dazevizer import DazevizER
    rng = random.Random(5)
    ids = list(range(1, nodes + 1))
    if order == "shuffled":
        rng.shuffle(ids)
    db = DazevizER(path, dim=8, sync_mode="off", auto_build_tarvik=False)
    for at in range(0, nodes, 50_000):
        chunk = ids[at:at + 50_000]
        vectors = [[float(i % 7), float(i % 5), 1.0, 0.0, 0.0, 0.0, 0.0, float(i % 3)] for i in chunk]
        db.batch_insert_with_ids(chunk, vectors, [{"i": i, "k": i % 3} for i in chunk])
    with db.transaction() as tx:
        for i in ids:
            tx.link(i, rng.randrange(1, nodes + 1), "e", 1.0)
        for source in range(2, HUB_SOURCES + 2):
            tx.link(nodes + 2 - source, HUB, "h", 1.0)
    db.close()


def best_of_three(call):
    call()
    best = None
    for _ in range(3):
        cpu, wall = time.process_time(), time.perf_counter()
        call()
        got = ((time.process_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3)
        best = got if best is None or got[0] < best[0] else best
    return best


def measure(path, nodes):
    from dazevizer import DazevizER
    db = DazevizER(path, dim=8, sync_mode="off", auto_build_tarvik=False)
    shapes = dict(SHAPES)
    for name, part in PAST_FIRST_SLICE.items():
        shapes[name] = lambda db, past=nodes // part + 100: db.iql(f"MATCH (a) WHERE a.i > {past} RETURN a LIMIT 10")
    figures = {name: best_of_three(lambda: shape(db)) for name, shape in shapes.items()}
    db.close()
    return figures


def run(module, cpus, *args):
    return run_pinned(__file__, module, cpus, *args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="name=module folder; the first also saves the tables")
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--cpus", default="0", help="processor set to pin to (taskset -c)")
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per build and table")
    parser.add_argument("--create", help=argparse.SUPPRESS)
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.create:
        create(args.builds[0], args.nodes, args.create)
        print("{}")
        return
    if args.measure:
        print(json.dumps(measure(args.builds[0], args.nodes)))
        return
    builds = [b.split("=", 1) for b in args.builds]
    folder = tempfile.mkdtemp(prefix="id_order_")
    try:
        print(f"{args.nodes:,} nodes of 8 dimensions, one edge each, {HUB_SOURCES:,} sources into node {HUB}; "
              f"processor ms / wall ms, best of {args.rounds} processes, cpus {args.cpus}")
        print(best_of_rounds_header(f"{'table':>9} {'shape':<46}", builds), flush=True)
        for order in TABLES:
            path = os.path.join(folder, f"{order}.dvz")
            run(builds[0][1], args.cpus, path, f"--nodes={args.nodes}", f"--create={order}")
            rounds = {name: [] for name, _ in builds}
            for _ in range(args.rounds):
                for name, module in builds:
                    rounds[name].append(run(module, args.cpus, path, f"--nodes={args.nodes}", "--measure"))
            for shape in SHAPES:
                print(best_of_rounds_line(f"{order:>9} {shape:<46}", builds, rounds, shape), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
