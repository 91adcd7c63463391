"""When the sign signatures take their memory: the heap, address space and peak resident size of the
process at each step of filling a table, searching it, inserting one row and searching or flushing.

A table of `--rows` seeded rows of `--dim` floats (without the vector index, so every search scans) is
filled by `batch_insert`; then a search, one `insert`, and a search or a flush (`--then`). Printed after
each step, in MiB: glibc's heap in use, the process's address space (VmSize), its resident size
(VmRSS), the resident peak that step reached (VmHWM, reset before the step where the kernel allows),
and `estimated_memory()`; in parentheses each figure's change from the step before, for the peak its
rise above the resident size before the step.

    PYTHONPATH=build/python .venv/bin/python bench/python/signature_room.py [--rows 300000] [--dim 16] \
        [--then search|flush]
"""

import argparse
import os
import tempfile

import numpy as np

from dazevizer import DazevizER
from process_memory import heap_in_use, status_bytes

MIB = 1 << 20


def reset_peak():
    """Sets VmHWM back to the resident size now (Linux's clear_refs); False where that is refused."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def figures(db):
    return [heap_in_use(), status_bytes("VmSize"), status_bytes("VmRSS"), status_bytes("VmHWM"),
            db.estimated_memory()]


def show(step, now, before):
    """The figures and their changes; the peak's change is its rise above the resident size before the step."""
    changes = [n - b for n, b in zip(now, before)]
    changes[3] = now[3] - before[2]
    cells = [f"{n / MIB:>8.1f} ({c / MIB:>+7.1f})" for n, c in zip(now, changes)]
    print(f"{step:<22} " + " ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--then", choices=["search", "flush"], default="search")
    args = parser.parse_args()
    rng = np.random.default_rng(9)
    data = rng.normal(size=(args.rows, args.dim)).astype(np.float32)
    names = ["heap", "VmSize", "VmRSS", "VmHWM (peak)", "estimate"]
    print(f"{args.rows:,} x {args.dim}; peak reset per step: {reset_peak()}")
    print(f"{'step':<22} " + " ".join(f"{name:>18}" for name in names))
    with tempfile.TemporaryDirectory() as folder:
        db = DazevizER(os.path.join(folder, "s.db"), dim=args.dim, auto_build_tarvik=False)
        before = figures(db)
        steps = [
            ("batch_insert", lambda: db.batch_insert(data, [None] * args.rows)),
            ("first search", lambda: db.search(data[0], top_k=10)),
            ("one insert", lambda: db.insert(data[1], None)),
            (f"then a {args.then}", (lambda: db.search(data[2], top_k=10)) if args.then == "search" else db.flush),
        ]
        for step, call in steps:
            reset_peak()
            call()
            now = figures(db)
            show(step, now, before)
            before = now
        db.close()


if __name__ == "__main__":
    main()
