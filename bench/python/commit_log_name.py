"""What a commit costs under "normal" and "full": single inserts (16-d, payloads), payload updates and
transactions of 1,000 inserts, on a writer whose directory nothing else changes. Each build runs in a
fresh process per round, pinned to one processor with taskset, the builds taking turns (the first to
go alternates from round to round).

Run from the repository root after `make build`, naming each build's module folder, the base first:
    .venv/bin/python bench/python/commit_log_name.py base=build-compare/<commit>/build/python now=build/python

Each figure is the median over the rounds of the mean per commit, in microseconds of wall time and of
processor time (user + system); the last columns are the last build's processor time over the first's,
the median of the rounds' ratios and their range (each round runs both builds).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

DIM = 16
CALLS = {"normal": 20_000, "full": 400}
TX_OPS = 1_000
TX_COMMITS = {"normal": 20, "full": 10}

FIGURES = (
    ("insert", "insert_with_id"),
    ("update_payload", "update_payload"),
    ("transaction", f"transaction of {TX_OPS:,} inserts, per commit"),
)


def timed(calls):
    """Mean wall and processor microseconds of the calls of `calls`, run in turn."""
    wall, cpu = time.perf_counter(), time.process_time()
    for call in calls:
        call()
    n = len(calls)
    return (time.perf_counter() - wall) * 1e6 / n, (time.process_time() - cpu) * 1e6 / n


def commits(directory, sync_mode):
    from dazevizer import DazevizER
    calls = CALLS[sync_mode]
    db = DazevizER(os.path.join(directory, f"commits-{os.getpid()}.dvz"), dim=DIM, sync_mode=sync_mode)
    row = [0.5] * DIM
    figures = {}
    # Arguments are made before the clock starts: only the calls are timed.
    figures["insert"] = timed([lambda i=i: db.insert_with_id(i, row, {"n": i}) for i in range(1, calls + 1)])
    figures["update_payload"] = timed([lambda i=i, p={"n": -i}: db.update_payload(i, p) for i in range(1, calls + 1)])
    transactions = []
    next_id = calls + 1
    for _ in range(TX_COMMITS[sync_mode]):
        tx = db.transaction()
        for i in range(next_id, next_id + TX_OPS):
            tx.insert_with_id(i, row, {"n": i})
        next_id += TX_OPS
        transactions.append(tx)
    figures["transaction"] = timed([tx.commit for tx in transactions])
    db.close()
    return figures


def run_worker(module_dir, cpu, *args):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    out = subprocess.run(["taskset", "-c", str(cpu), sys.executable, __file__, "--worker", *args], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        print(json.dumps(commits(*sys.argv[2:])))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder; the first is the base")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=2, help="the processor every run is pinned to")
    options = parser.parse_args()
    builds = [b.split("=", 1) for b in options.builds]
    first, last = builds[0][0], builds[-1][0]
    header = f"{'sync mode, figure':<52}"
    for name, _ in builds:
        header += f"{name + ' wall':>14}{name + ' cpu':>14}"
    print(header + f"{'cpu ' + last + '/' + first:>18}{'range':>12}")
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
        for sync_mode in ("normal", "full"):
            runs = {name: [] for name, _ in builds}
            for round_ in range(options.rounds):
                order = builds if round_ % 2 == 0 else builds[::-1]
                for name, module in order:
                    runs[name].append(run_worker(module, options.cpu, directory, sync_mode))
            for key, text in FIGURES:
                line = f"{sync_mode + ', ' + text + ', µs':<52}"
                for name, _ in builds:
                    wall = median([run[key][0] for run in runs[name]])
                    cpu = median([run[key][1] for run in runs[name]])
                    line += f"{wall:>14.2f}{cpu:>14.2f}"
                ratios = [now[key][1] / then[key][1] for then, now in zip(runs[first], runs[last])]
                print(line + f"{median(ratios):>17.3f}x{min(ratios):>7.2f}–{max(ratios):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
