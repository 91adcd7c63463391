"""The read-write open of tables whose payloads are mostly numbers or short texts, where the open's
check and signature of each stored text (one hash a value) weigh most against the rest of the open.
One table per shape is saved once by the first build named (outside the timed runs); then each build
in turn opens it in a fresh process pinned with taskset, a few rounds each. Figures are processor
milliseconds of the whole process (every thread) and wall milliseconds of the open alone, the best
of the rounds; the last column is the last build's processor time over each earlier build's.

    .venv/bin/python bench/python/open_numbers.py base=/work/base/build/python now=build/python \
        [--shapes floats,short_floats,ints,strings] [--rows 60000] [--cpus 0,0-1,0-7] [--rounds 5]
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

from pinned_run import run_pinned

DIM = 8


def floats(rank, rng):
    # Full-precision floats: 16 or 17 significant digits, as most computed values have.
    return {"g": rank % 40, "x": [rng.random() * 100 for _ in range(100)]}


def short_floats(rank, rng):
    # Floats written with a few decimals (prices, readings).
    return {"g": rank % 40, "x": [round(rng.random() * 100, 2) for _ in range(100)]}


def ints(rank, rng):
    return {"g": rank % 40, "x": [rng.randrange(-10**9, 10**9) for _ in range(200)]}


def strings(rank, rng):
    return {"g": rank % 40, **{f"s{k:02d}": f"w{rng.randrange(10**6)}" for k in range(40)}}


SHAPES = {"floats": (floats, "100 floats"), "short_floats": (short_floats, "100 floats of 2 decimals"),
          "ints": (ints, "200 integers"), "strings": (strings, "40 text fields")}


def create(path, shape, rows):
    import numpy as np
    from dazevizer import DazevizER
    make, _ = SHAPES[shape]
    rng = random.Random(11)
    vectors = np.random.default_rng(7).standard_normal((rows, DIM), dtype=np.float32)
    db = DazevizER(path, dim=DIM, sync_mode="off")
    for at in range(0, rows, 10_000):
        chunk = vectors[at:at + 10_000]
        db.batch_insert(chunk, [make(at + i, rng) for i in range(len(chunk))])
    db.close()


def measure_open(path):
    from dazevizer import DazevizER
    cpu, wall = time.process_time(), time.perf_counter()
    db = DazevizER(path, dim=DIM, sync_mode="off")
    figures = [(time.process_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3]
    db.close()
    return figures


def cell(figure):
    return f"{figure[0]:>8.1f}/{figure[1]:<8.1f}"


def main():
    if len(sys.argv) > 2 and sys.argv[1] in ("--create", "--open"):
        if sys.argv[1] == "--create":
            create(sys.argv[2], sys.argv[3], int(sys.argv[4]))
            print(json.dumps(None))
        else:
            print(json.dumps(measure_open(sys.argv[2])))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="name=path of a build's python directory")
    parser.add_argument("--shapes", default="floats,short_floats,ints,strings")
    parser.add_argument("--rows", type=int, default=60_000)
    parser.add_argument("--cpus", default="0,0-1,0-7")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    names = [name for name, _ in builds]
    print(f"read-write open of {args.rows:,} rows of {DIM} floats; processor ms (all threads) / wall ms, best of "
          f"{args.rounds} rounds")
    header = f"{'payload':>26} {'cpus':>5}" + "".join(f" | {name:>17}" for name in names)
    if len(names) > 1:
        header += " | cpu " + " ".join(f"{names[-1]}/{n}" for n in names[:-1])
    print(header, flush=True)
    for shape in args.shapes.split(","):
        folder = tempfile.mkdtemp(prefix="open_numbers_")
        try:
            path = os.path.join(folder, "t.dvz")
            run_pinned(__file__, builds[0][1], args.cpus.split(",")[-1], "--create", path, shape, str(args.rows))
            for cpus in args.cpus.split(","):
                rounds = {name: [] for name in names}
                for _ in range(args.rounds):
                    for name, module in builds:
                        rounds[name].append(run_pinned(__file__, module, cpus, "--open", path))
                best = {name: [min(r[k] for r in rounds[name]) for k in (0, 1)] for name in names}
                line = f"{SHAPES[shape][1]:>26} {cpus:>5}" + "".join(f" | {cell(best[n])}" for n in names)
                if len(names) > 1:
                    line += " | " + " ".join(f"{best[names[-1]][0] / best[n][0]:>6.2f}" for n in names[:-1])
                print(line, flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
