"""What emptied outgoing edge lists leave behind, side by side for several builds of the module, each
in a fresh process:

- the rotating hub source: each round a new node links to 20,000 others and all 20,000 edges are
  unlinked again, 12 rounds, then a compaction; 0 edges are left at every sample;
- the sliding window: the 20,000 newest edges stay while 600,000 edges slide through, each new one
  pushing the oldest out; each edge has a random source among 30,000 nodes (so a node holds a few of
  the window's edges, a number that rises and falls) and the next target in turn; then the window is
  emptied and the database compacted.

The heap (glibc's in-use bytes) and the resident size are taken against those of the same nodes
without edges. Run from the repository root after `make build`, naming each build's module folder;
the first is the baseline:
    .venv/bin/python bench/python/outgoing_memory.py before=/work/base/build/python after=build/python

The last line gives, for the last build against the first, the rotating source's heap growth per
round and what each loop leaves once emptied and compacted.
"""

import argparse
import os
import random
import sys
import tempfile

from edge_memory import MIB, answer_worker, run_worker, slope
from process_memory import heap_in_use, rss_bytes

NODES = 30_000
HUB_TARGETS = 20_000
HUB_ROUNDS = 12
WINDOW = 20_000
SLIDES = 600_000
SAMPLES = 6


def open_filled(directory, name):
    from dazevizer import DazevizER
    import numpy as np
    db = DazevizER(os.path.join(directory, f"{name}-{os.getpid()}.dvz"), dim=4, sync_mode="off")
    vectors = np.random.default_rng(3).standard_normal((NODES, 4), dtype=np.float32)
    db.batch_insert_with_ids(np.arange(1, NODES + 1, dtype=np.uint64), vectors, [None] * NODES)
    return db


class Levels:
    """Heap and resident size against a starting point, in MiB."""

    def __init__(self):
        self.heap, self.rss = heap_in_use(), rss_bytes()

    def now(self):
        return (heap_in_use() - self.heap) / MIB, (rss_bytes() - self.rss) / MIB


def rotate_source(directory):
    db = open_filled(directory, "hub")
    start = Levels()
    heaps, rsses = [], []
    for round_ in range(HUB_ROUNDS):
        source = HUB_TARGETS + 1 + round_
        for dst in range(1, HUB_TARGETS + 1):
            db.link(source, dst, "related", 1.0)
        for dst in range(1, HUB_TARGETS + 1):
            db.unlink(source, dst)
        heap, rss = start.now()
        heaps.append(heap)
        rsses.append(rss)
    db.compact()
    compacted = start.now()
    db.close()
    return {"first": heaps[0], "last": heaps[-1], "compacted": compacted[0], "rss_last": rsses[-1],
            "slope": slope([h * MIB for h in heaps[2:]])}


def window_edges():
    # The targets run through the nodes in turn and a window spans fewer, so no two of its edges
    # join the same pair of nodes.
    rng = random.Random(7)
    return [(rng.randrange(NODES) + 1, k % NODES + 1) for k in range(WINDOW + SLIDES)]


def slide_window(directory):
    db = open_filled(directory, "window")
    edges = window_edges()
    start = Levels()
    for k in range(WINDOW):
        db.link(*edges[k], "related", 1.0)
    filled = start.now()
    levels = []
    for k in range(WINDOW, WINDOW + SLIDES):
        db.link(*edges[k], "related", 1.0)
        db.unlink(*edges[k - WINDOW])
        if (k - WINDOW + 1) % (SLIDES // SAMPLES) == 0:
            levels.append(start.now()[0])
    for k in range(SLIDES, SLIDES + WINDOW):
        db.unlink(*edges[k])
    emptied = start.now()
    db.compact()
    compacted = start.now()
    db.close()
    return {"filled": filled[0], "levels": levels, "emptied": emptied[0], "compacted": compacted[0],
            "rss_emptied": emptied[1]}


WORKERS = {"rotate_source": rotate_source, "slide_window": slide_window}


def main():
    if answer_worker(WORKERS):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the baseline")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    hub, window = {}, {}
    with tempfile.TemporaryDirectory() as directory:
        for name, module in builds:
            hub[name] = run_worker(module, "rotate_source", directory, script=__file__)
            window[name] = run_worker(module, "slide_window", directory, script=__file__)
    names = [name for name, _ in builds]
    header = f"{'MiB above the nodes alone':<58}" + "".join(f"{n:>10}" for n in names)
    print(header)
    rows = [
        ("rotating source: heap after round 1 (0 edges)", hub, "first"),
        (f"rotating source: heap after round {HUB_ROUNDS} (0 edges)", hub, "last"),
        ("rotating source: heap after compaction", hub, "compacted"),
        (f"rotating source: RSS after round {HUB_ROUNDS}", hub, "rss_last"),
        ("rotating source: heap growth per round", hub, "slope"),
        (f"window: heap with {WINDOW:,} edges, before sliding", window, "filled"),
    ]
    rows += [(f"window: heap after {(i + 1) * SLIDES // SAMPLES:,} slides", window, ("levels", i))
             for i in range(SAMPLES)]
    rows += [
        ("window: heap once emptied (0 edges)", window, "emptied"),
        ("window: heap once emptied and compacted", window, "compacted"),
        ("window: RSS once emptied", window, "rss_emptied"),
    ]
    for title, figures, key in rows:
        values = [figures[n][key[0]][key[1]] if isinstance(key, tuple) else figures[n][key] for n in names]
        print(f"{title:<58}" + "".join(f"{v:>+10.2f}" for v in values))
    first, last = names[0], names[-1]
    print(f"{last} against {first}: rotating source {hub[last]['slope']:+.2f} against {hub[first]['slope']:+.2f} "
          f"MiB/round, {hub[last]['compacted']:+.2f} against {hub[first]['compacted']:+.2f} MiB left compacted; "
          f"window emptied and compacted {window[last]['compacted']:+.2f} against "
          f"{window[first]['compacted']:+.2f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
