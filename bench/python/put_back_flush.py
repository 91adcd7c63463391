"""What a flush costs where it writes over the writer's own files, and where it puts back a main file
or vector file removed under the writer (which takes its name only while nothing stands there): one
insert, then the flush, on a table of 10,000 rows (16-d, payloads), under sync mode "normal". Each
build runs in a fresh process per round, pinned to one processor with taskset, the builds taking turns
(the first to go alternates from round to round).

Run from the repository root after `make build`, naming each build's module folder, the base first:
    .venv/bin/python bench/python/put_back_flush.py base=build-compare/<commit>/build/python now=build/python

Each figure is the median over the rounds of the mean per flush, in milliseconds of wall time and of
processor time (user + system); the last column is the last build's processor time over the first's.
"""

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pinned_run import run_pinned  # noqa: E402

DIM = 16
ROWS = 10_000
FLUSHES = 20

FIGURES = (
    ("own", "flush over the writer's own files"),
    ("main", "flush putting back a removed main file"),
    ("vec", "flush putting back a removed vector file"),
)


def flushes(directory):
    from dazevizer import DazevizER
    path = os.path.join(directory, f"flush-{os.getpid()}.dvz")
    db = DazevizER(path, dim=DIM, sync_mode="normal")
    db.batch_insert([[float(i % 97)] * DIM for i in range(ROWS)], [{"n": i} for i in range(ROWS)])
    db.flush()
    next_id = 10 * ROWS
    figures = {}
    for key, _ in FIGURES:
        wall = cpu = 0.0
        for _ in range(FLUSHES):
            next_id += 1
            db.insert_with_id(next_id, [0.5] * DIM, {"n": next_id})
            if key != "own":
                os.remove(path + ("" if key == "main" else ".vec"))
            started_wall, started_cpu = time.perf_counter(), time.process_time()
            db.flush()
            wall += time.perf_counter() - started_wall
            cpu += time.process_time() - started_cpu
        figures[key] = (wall * 1e3 / FLUSHES, cpu * 1e3 / FLUSHES)
    db.close()
    return figures


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        print(json.dumps(flushes(sys.argv[2])))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the base")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=2, help="the processor every run is pinned to")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    first, last = builds[0][0], builds[-1][0]
    header = f"{'figure':<48}"
    for name, _ in builds:
        header += f"{name + ' wall':>14}{name + ' cpu':>14}"
    print(header + f"{'cpu ' + last + '/' + first:>16}")
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
        runs = {name: [] for name, _ in builds}
        for round_ in range(options.rounds):
            order = builds if round_ % 2 == 0 else builds[::-1]
            for name, module in order:
                runs[name].append(run_pinned(__file__, module, str(options.cpu), "--worker", directory))
        for key, text in FIGURES:
            line = f"{text + ', ms':<48}"
            cpu = {}
            for name, _ in builds:
                wall = median([run[key][0] for run in runs[name]])
                cpu[name] = median([run[key][1] for run in runs[name]])
                line += f"{wall:>14.2f}{cpu[name]:>14.2f}"
            print(line + f"{cpu[last] / cpu[first]:>15.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
