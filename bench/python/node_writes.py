"""What the node writes other than inserts cost: single payload updates (to a value already indexed and
to a new one), patches, vector updates and deletes, and a transaction of 1,000 mixed operations, on
20,000 nodes with an indexed field. Each build runs in a fresh process per round, the builds taking
turns (the first to go alternates from round to round).

Run from the repository root after `make build`, naming each build's module folder, the base first:
    .venv/bin/python bench/python/node_writes.py base=/work/mods/0b96c47/python now=build/python

Each figure is the median over the rounds of the median of single calls, in microseconds (the
transaction: per commit); the last column is the last build over the first.
"""

import argparse
import os
import random
import sys
import tempfile
import time

from edge_memory import answer_worker, median, run_worker

NODES = 20_000
DIM = 32
GROUPS = 50
CALLS = 2_000
TX_OPS = 1_000
TX_COMMITS = 20

FIGURES = (
    ("update_payload_same_us", "update_payload, a value already indexed"),
    ("update_payload_new_us", "update_payload, a value never indexed"),
    ("patch_payload_us", "patch_payload, $set and $inc"),
    ("update_vector_us", "update_vector"),
    ("delete_us", "delete"),
    ("transaction_us", f"commit of {TX_OPS:,} mixed ops (insert, update_payload, update_vector, delete)"),
)


def per_call(calls):
    """The median seconds of each call of `calls`, run in turn."""
    times = []
    for call in calls:
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return median(times) * 1e6


def vector(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def payload(n):
    return {"n": n, "group": n % GROUPS, "tags": [str(n), {"deep": [n]}]}


def filled_transaction(db, rng, live, numbers):
    """A transaction of TX_OPS operations, a quarter of each kind, on nodes of `live` (those it deletes
    leave it), not yet committed."""
    quarter = TX_OPS // 4
    doomed = [live.pop(rng.randrange(len(live))) for _ in range(quarter)]
    touched = rng.sample(live, 2 * quarter)
    tx = db.transaction()
    for _ in range(quarter):
        tx.insert(vector(rng), payload(next(numbers)))
    for node in touched[:quarter]:
        tx.update_payload(node, payload(next(numbers)))
    for node in touched[quarter:]:
        tx.update_vector(node, vector(rng))
    for node in doomed:
        tx.delete(node)
    return tx


def commit_times(db, rng, live):
    """The median seconds of a commit of a filled transaction, the filling untimed."""
    numbers = iter(range(NODES, 10**9))
    transactions = [filled_transaction(db, rng, live, numbers) for _ in range(TX_COMMITS)]
    return per_call([tx.commit for tx in transactions])


def writes(directory):
    from dazevizer import DazevizER
    rng = random.Random(7)
    db = DazevizER(os.path.join(directory, f"writes-{os.getpid()}.dvz"), dim=DIM, sync_mode="normal")
    db.create_index("group")
    ids = db.batch_insert([vector(rng) for _ in range(NODES)], [payload(n) for n in range(NODES)])
    # Arguments are made before the clock starts: only the calls are timed.
    figures = {
        "update_payload_same_us": per_call(
            [lambda node=node, new={**payload(node), "more": 1}: db.update_payload(node, new)
             for node in rng.sample(ids, CALLS)]),
        "update_payload_new_us": per_call(
            [lambda node=node, new={"n": n, "group": f"new value {n}"}: db.update_payload(node, new)
             for n, node in enumerate(rng.sample(ids, CALLS))]),
        "patch_payload_us": per_call(
            [lambda node=node, patch={"$set": {"group": 3}, "$inc": {"n": 1}}: db.patch_payload(node, patch)
             for node in rng.sample(ids, CALLS)]),
        "update_vector_us": per_call(
            [lambda node=node, new=vector(rng): db.update_vector(new, node) for node in rng.sample(ids, CALLS)]),
    }
    doomed = rng.sample(ids, CALLS)
    figures["delete_us"] = per_call([lambda node=node: db.delete(node) for node in doomed])
    live = sorted(set(ids) - set(doomed))
    figures["transaction_us"] = commit_times(db, rng, live)
    db.close()
    return figures


def main():
    if answer_worker({"writes": writes}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the base")
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    runs = {name: [] for name, _ in builds}
    with tempfile.TemporaryDirectory() as directory:
        for round_ in range(options.rounds):
            order = builds if round_ % 2 == 0 else builds[::-1]
            for name, module in order:
                runs[name].append(run_worker(module, "writes", directory, script=__file__))
    first, last = builds[0][0], builds[-1][0]
    print(f"{'figure':<80}" + "".join(f"{name:>12}" for name, _ in builds) + f"{last + '/' + first:>14}")
    for key, text in FIGURES:
        medians = {name: median([run[key] for run in runs[name]]) for name, _ in builds}
        print(f"{text + ', µs':<80}" + "".join(f"{medians[name]:>12.1f}" for name, _ in builds)
              + f"{medians[last] / medians[first]:>13.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
