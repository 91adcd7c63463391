"""Walks that follow incoming edges on complete graphs, where every node points to every other:
`reachable` in both directions against the same walk along outgoing edges only (1,000 nodes, depth 2),
and an IQL SEARCH whose 300 hits each expand both ways over two hops (300 nodes).

    PYTHONPATH=build/python .venv/bin/python bench/python/incoming_walks.py

Each figure is the best of a few runs (the machine may be shared). The last line gives the
both-over-outgoing ratio (target: at most 3) and the SEARCH time (target: under 1 s).
"""

import os
import sys
import tempfile
import time

from dazevizer import DazevizER

RUNS = 3
SEARCH = "SEARCH VECTOR [1,0,0,0] TOP 300 EXPAND BOTH [*1..2] RETURN n LIMIT 5"


def complete_graph(directory, name, nodes):
    db = DazevizER(os.path.join(directory, name), dim=4, sync_mode="off")
    for node_id in range(1, nodes + 1):
        db.insert_with_id(node_id, [1.0, node_id / nodes, 0.0, 0.0], {"n": node_id})
    for src in range(1, nodes + 1):
        for dst in range(1, nodes + 1):
            if src != dst:
                db.link(src, dst, "next", 1.0)
    return db


def best_seconds(call):
    best = float("inf")
    for _ in range(RUNS):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


def main():
    with tempfile.TemporaryDirectory() as directory:
        big = complete_graph(directory, "big.dvz", 1000)
        outgoing = best_seconds(lambda: big.reachable(1, max_depth=2, direction="outgoing"))
        both = best_seconds(lambda: big.reachable(1, max_depth=2, direction="both"))
        big.close()
        small = complete_graph(directory, "small.dvz", 300)
        search = best_seconds(lambda: small.iql(SEARCH))
        small.close()
    print(f"{'walk':<58} {'seconds':>9}")
    print(f"{'reachable, 1,000-node complete graph, outgoing, depth 2':<58} {outgoing:>9.4f}")
    print(f"{'reachable, 1,000-node complete graph, both, depth 2':<58} {both:>9.4f}")
    print(f"{'SEARCH TOP 300 EXPAND BOTH [*1..2], 300-node complete':<58} {search:>9.4f}")
    print(f"both/outgoing {both / outgoing:.2f}x (target <= 3); SEARCH {search:.3f} s (target < 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
