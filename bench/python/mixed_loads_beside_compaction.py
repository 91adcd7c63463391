"""Throughput of threads sharing one database beside auto-compaction, for several builds in one run.

Four mixed loads run for `--seconds` each on `--nodes` x 128 with auto-compaction every second, beside
a heartbeat thread sleeping 1 ms in a loop:
  gets+insert      4 threads looping get(1), 1 thread looping insert
  +transactions    the same, and 1 thread committing 10-insert transactions
  gets+tx+flushes  4 threads looping get(1), 1 committing 10-insert transactions, 1 flushing every 0.2 s
  8gets+insert     8 threads looping get(1), 1 thread looping insert
Per load and build: calls per kind of thread, the total, the median of calls per 50 ms slot, the
heartbeat's longest gap and the longest single call (wait); for the readers (the get threads), their
longest call and the whole seconds of the run in which a reader completed no call (the most any
reader had, and the sum over readers); per kind of call, the 50th to 99.99th percentiles of the
call durations and the longest (medians over the runs, and against the first build). Each run is a
fresh child interpreter on a fresh database; builds alternate load by load, `--rounds` times, and
the load average is printed beside each run. The last line gives each build's total calls over all loads against the first build's.

Run from the repository root; each build is a directory holding the `dazevizer` package:
    .venv/bin/python bench/python/mixed_loads_beside_compaction.py \\
        9bc9672=/work/turns-9bc/build/python 283663c=/work/base/build/python after=build/python
Readers beside a compaction of a large table, the insert thread paced so that every build saves a
table of the same size (a faster build otherwise grows its table more and saves longer):
    .venv/bin/python bench/python/mixed_loads_beside_compaction.py 283663c=/work/base/283663c/build/python \\
        after=build/python --nodes 1000000 --seconds 12 --loads 8gets+insert --insert-rate 2000
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

DIM = 128
SLOT = 0.05
LOADS = ("gets+insert", "+transactions", "gets+tx+flushes", "8gets+insert")
# The call durations reported per kind of call, beside the longest.
PERCENTILES = (50, 90, 99, 99.9, 99.99)

CHILD = textwrap.dedent("""
    import json, os, statistics, sys, threading, time
    import numpy as np
    from dazevizer import DazevizER

    path, nodes, seconds, load = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    insert_rate = float(sys.argv[5])
    DIM, SLOT, CHUNK = 128, 0.05, 100_000
    db = DazevizER(path, dim=DIM, sync_mode="off")
    rng = np.random.default_rng(3)
    for start in range(0, nodes, CHUNK):
        count = min(CHUNK, nodes - start)
        db.batch_insert(rng.standard_normal((count, DIM), dtype=np.float32), [None] * count)
    db.flush()
    vector = np.full(DIM, 0.5, dtype=np.float32)

    def commit_ten():
        with db.transaction() as tx:
            for _ in range(10):
                tx.insert(vector, None)

    def flush_pausing():
        db.flush()
        time.sleep(0.2)

    inserted = [0]

    def insert_paced():
        db.insert(vector, None)
        inserted[0] += 1
        # Sleeps of 50 ms or more only: each sleep costs the thread a wait for the interpreter lock
        # beside eight busy readers, which at every insert would slow it far below the rate.
        ahead = began + inserted[0] / insert_rate - time.perf_counter() if insert_rate > 0 else 0.0
        if ahead >= 0.05:
            time.sleep(ahead)

    workers = [("get", lambda: db.get(1))] * (8 if load == "8gets+insert" else 4)
    if load != "gets+tx+flushes":
        workers.append(("insert", insert_paced))
    if load in ("+transactions", "gets+tx+flushes"):
        workers.append(("transaction", commit_ten))
    if load == "gets+tx+flushes":
        workers.append(("flush", flush_pausing))
    stop = threading.Event()
    counts = [0] * len(workers)
    longest = [0.0] * len(workers)
    durations = [[] for _ in workers]
    slots = [[0] * (int(seconds / SLOT) + 2) for _ in workers]
    completed_in_second = [[0] * (int(seconds) + 2) for _ in workers]
    gap = [0.0]

    def heartbeat():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gap[0] = max(gap[0], now - last)
            last = now

    def work(i, call):
        mine = slots[i]
        took = durations[i]
        while not stop.is_set():
            called = time.perf_counter()
            call()
            now = time.perf_counter()
            took.append(now - called)
            longest[i] = max(longest[i], now - called)
            mine[min(int((now - began) / SLOT), len(mine) - 1)] += 1
            completed_in_second[i][min(int(now - began), len(completed_in_second[i]) - 1)] += 1
            counts[i] += 1

    threads = [threading.Thread(target=heartbeat)]
    threads += [threading.Thread(target=work, args=(i, call)) for i, (_, call) in enumerate(workers)]
    db.enable_auto_compaction(1)
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    db.disable_auto_compaction()
    db.close()
    per_slot = [sum(column) for column in zip(*slots)][:int(seconds / SLOT)]
    per_kind = {}
    for (kind, _), count in zip(workers, counts):
        per_kind[kind] = per_kind.get(kind, 0) + count
    by_kind = {}
    for (kind, _), took in zip(workers, durations):
        by_kind.setdefault(kind, []).extend(took)
    percentiles = {}
    for kind, took in by_kind.items():
        took.sort()
        percentiles[kind] = [took[min(len(took) - 1, int(len(took) * q / 100))] for q in PERCENTILES] + [took[-1]]
    readers = [i for i, (kind, _) in enumerate(workers) if kind == "get"]
    idle_seconds = [completed_in_second[i][:int(seconds)].count(0) for i in readers]
    print(json.dumps({"calls": per_kind, "median_slot": statistics.median(per_slot), "gap": gap[0],
                      "wait": max(longest), "reader_wait": max(longest[i] for i in readers),
                      "reader_idle_seconds": idle_seconds, "percentiles": percentiles,
                      "load_average": os.getloadavg()[0]}))
""").replace("PERCENTILES", repr(PERCENTILES))


def run(build, load, nodes, seconds, insert_rate=0.0):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
        child = subprocess.run([sys.executable, "-c", CHILD, os.path.join(tmp, "mixed.dvz"), str(nodes),
                                str(seconds), load, str(insert_rate)],
                               capture_output=True, text=True, env=env, timeout=600)
    if child.returncode != 0:
        raise SystemExit(f"{build} {load}: {child.stderr}")
    return json.loads(child.stdout)


def print_percentiles(percentiles, loads, builds):
    """Per load, kind of call and build: the median over the runs of each percentile of the call
    durations, then each build's against the first build's."""
    reference = builds[0][0]
    names = [f"p{q:g}" for q in PERCENTILES] + ["max"]
    print(f"call durations in µs, medians over the runs, then against {reference}:")
    print(f"{'load':<15} {'kind':<11} {'build':<13} " + " ".join(f"{name:>9}" for name in names))
    for load in loads:
        for kind in percentiles[(load, reference)]:
            medians = {}
            for name, _ in builds:
                runs = percentiles[(load, name)].get(kind, [])
                medians[name] = [statistics.median(column) for column in zip(*runs)]
                print(f"{load:<15} {kind:<11} {name:<13} " + " ".join(f"{v * 1e6:9.1f}" for v in medians[name]))
            for name, _ in builds[1:]:
                ratios = [v / r if r > 0 else float("nan") for v, r in zip(medians[name], medians[reference])]
                print(f"{load:<15} {kind:<11} {name + '/' + reference:<13} " + " ".join(f"{r:8.2f}x" for r in ratios))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="name=directory holding the dazevizer package; the first is the reference")
    parser.add_argument("--nodes", type=int, default=300_000, help="vectors of 128 in the table (default 300k)")
    parser.add_argument("--seconds", type=float, default=8.0, help="length of each run (default 8)")
    parser.add_argument("--rounds", type=int, default=2, help="runs of every load and build (default 2)")
    parser.add_argument("--loads", nargs="+", choices=LOADS, default=list(LOADS), help="the loads to run (default all)")
    parser.add_argument("--insert-rate", type=float, default=0.0,
                        help="inserts a second at most for the insert thread, so that builds of unequal speed save "
                             "tables of equal size (default 0: as fast as it goes)")
    args = parser.parse_args()
    loads = args.loads
    builds = [tuple(entry.split("=", 1)) for entry in args.builds]

    print(f"{args.nodes:,} x {DIM}, auto-compaction every 1 s, {args.seconds:g} s per run, "
          f"{os.cpu_count()} cores, load average before {os.getloadavg()[0]:.1f}"
          + (f", at most {args.insert_rate:g} inserts/s" if args.insert_rate > 0 else ""))
    header = (f"{'load':<15} {'build':<9} {'gets':>9} {'inserts':>8} {'txs':>6} {'flushes':>7} {'total':>9} "
              f"{'median/50ms':>11} {'gap ms':>7} {'wait ms':>8} {'gap/wait':>8} {'get ms':>7} "
              f"{'idle s max':>10} {'idle s sum':>10} {'loadavg':>7}")
    print(header)
    totals = {name: {load: [] for load in loads} for name, _ in builds}
    percentiles = {(load, name): {} for load in loads for name, _ in builds}
    for _ in range(args.rounds):
        for load in loads:
            for name, build in builds:
                figures = run(build, load, args.nodes, args.seconds, args.insert_rate)
                calls = figures["calls"]
                total = sum(calls.values())
                totals[name][load].append(total)
                for kind, figures_of_kind in figures["percentiles"].items():
                    percentiles[(load, name)].setdefault(kind, []).append(figures_of_kind)
                print(f"{load:<15} {name:<9} {calls.get('get', 0):9d} {calls.get('insert', 0):8d} "
                      f"{calls.get('transaction', 0):6d} {calls.get('flush', 0):7d} {total:9d} "
                      f"{figures['median_slot']:11.0f} {figures['gap'] * 1000:7.1f} {figures['wait'] * 1000:8.1f} "
                      f"{figures['gap'] / figures['wait']:8.3f} {figures['reader_wait'] * 1000:7.0f} "
                      f"{max(figures['reader_idle_seconds']):10d} {sum(figures['reader_idle_seconds']):10d} "
                      f"{figures['load_average']:7.1f}", flush=True)
    reference = builds[0][0]
    print_percentiles(percentiles, loads, builds)
    print(f"median total calls per load, against {reference}:")
    ratios = {}
    for name, _ in builds:
        per_load = [statistics.median(totals[name][load]) / statistics.median(totals[reference][load]) for load in loads]
        ratios[name] = per_load
        print(f"  {name:<9} " + "  ".join(f"{load} {ratio:.2f}x" for load, ratio in zip(loads, per_load)))
    print("total calls / " + reference + ": " +
          ", ".join(f"{name} {' / '.join(f'{r:.2f}' for r in ratios[name])}" for name, _ in builds[1:]))


if __name__ == "__main__":
    main()
