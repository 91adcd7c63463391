"""The exact route when most rows pass the floor: `search` on a table without a vector index, against
`search_exact` of the same `top_k`, in several builds of the module.

For each row count a table of seeded rows (dimension --dim, a payload {"n", "c4"} per row, the first
rows linked to their next two) is saved once without a vector index, by the first build. Then, for each
processor set and round, every build in turn reopens it in a fresh process pinned with taskset (the
build that goes first alternates from round to round) and times, per query, over the same queries
(stored rows plus 5 % noise), best of a few passes:
  exact          `search_exact(q, 5)`
  search M       `search(q, top_k=5, min_score=M)` (M = -1 keeps every row, 0 about half, 0.5 few)
  filtered M     the same with the filter {"c4": "c1"}, which keeps a quarter of the rows
  brute -1       `search_advanced(force_brute_force=True, expand_depth=0, min_score=-1)`
  expand -1      `search(q, top_k=5, expand_depth=2, min_score=-1)`
  hooked -1      `search(q, top_k=5, min_score=-1)` with a hook that records what it is shown
  batch -1       `search_batch` of all the queries at once, per query
Figures are processor ms per query (every thread of the process) and wall ms, medians over the
rounds; `answers` says whether every build gave the same answers (ids, scores and payloads of every
query, and what the hook was shown); the last columns are the last build's processor time over each
earlier build's, the median with the range of the round-by-round ratios. A closing table gives each
build's `search -1` over its `exact`.

    .venv/bin/python bench/python/exact_route_rows.py 83ca653=<module folder> 7b27ba3=<module folder> \
        now=build/python [--rows 10000,100000,300000,1000000] [--cpus 5,5-6,0-7] [--dim 32] [--rounds 3]
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import tempfile
import time

from pinned_run import run_pinned

TOP_K = 5
CHUNK = 50_000
LINKED = 2_000
FILTER = {"c4": "c1"}
CONFIGS = ["exact", "search -1", "search 0", "search 0.5", "filtered -1", "filtered 0", "filtered 0.5",
           "brute -1", "expand -1", "hooked -1", "batch -1"]


def rows_of(chunk, rows, dim):
    import numpy as np
    count = min(CHUNK, rows - chunk * CHUNK)
    return np.random.default_rng(100 + chunk).standard_normal((count, dim), dtype=np.float32)


def create(path, rows, dim):
    from dazevizer import DazevizER
    db = DazevizER(path, dim=dim, sync_mode="off", auto_build_tarvik=False)
    ids = []
    for chunk in range((rows + CHUNK - 1) // CHUNK):
        data = rows_of(chunk, rows, dim)
        first = chunk * CHUNK
        ids += db.batch_insert(data, [{"n": first + i, "c4": f"c{(first + i) % 4}"} for i in range(len(data))])
    for at in range(min(LINKED, rows - 2)):
        db.link(ids[at], ids[at + 1])
        db.link(ids[at], ids[at + 2], label="next2")
    db.close()


class Recorder:
    """A hook that keeps what the pipeline shows it."""

    def __init__(self):
        self.seen = []

    def on_post_recall(self, hits, ctx):
        self.seen.append(("recall", [(h["id"], h["score"]) for h in hits]))
        return None

    def on_rerank(self, hits, ctx):
        self.seen.append(("rerank", [(h["id"], h["score"]) for h in hits]))
        return None


def digest(answers):
    text = repr([[(h.id, h.score, json.dumps(h.payload, sort_keys=True)) for h in hits] for hits in answers])
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def measure(path, dim, queries_count, passes):
    import numpy as np
    from dazevizer import DazevizER
    base = rows_of(0, CHUNK, dim)
    noise = np.random.default_rng(3).standard_normal((queries_count, dim), dtype=np.float32)
    queries = base[np.arange(queries_count) % min(len(base), LINKED)] + 0.05 * noise
    db = DazevizER(path, dim=dim, sync_mode="off", auto_build_tarvik=False)
    calls = {"exact": lambda q: db.search_exact(q, TOP_K),
             "brute -1": lambda q: db.search_advanced(q, top_k=TOP_K, expand_depth=0, min_score=-1.0,
                                                      force_brute_force=True),
             "expand -1": lambda q: db.search(q, top_k=TOP_K, expand_depth=2, min_score=-1.0),
             "hooked -1": lambda q: db.search(q, top_k=TOP_K, min_score=-1.0)}
    for floor in (-1.0, 0.0, 0.5):
        calls[f"search {floor:g}"] = lambda q, m=floor: db.search(q, top_k=TOP_K, min_score=m)
        calls[f"filtered {floor:g}"] = lambda q, m=floor: db.search(q, top_k=TOP_K, min_score=m,
                                                                   payload_filter=FILTER)
    out = {}
    for name in CONFIGS:
        recorder = Recorder()
        if name == "hooked -1":
            db.set_hook(recorder)
        if name == "batch -1":
            def run_all():
                return db.search_batch(queries, top_k=TOP_K, min_score=-1.0)
        else:
            def run_all(call=calls[name]):
                return [call(q) for q in queries]
        answers = run_all()  # warms the table and makes the answers compared across builds
        shown = list(recorder.seen)
        best_cpu = best_wall = float("inf")
        for _ in range(passes):
            cpu, wall = time.process_time(), time.perf_counter()
            run_all()
            best_cpu = min(best_cpu, time.process_time() - cpu)
            best_wall = min(best_wall, time.perf_counter() - wall)
        if name == "hooked -1":
            db.clear_hook()
        out[name] = {"cpu": best_cpu * 1e3 / len(queries), "wall": best_wall * 1e3 / len(queries),
                     "digest": digest(answers) + hashlib.sha256(repr(shown).encode()).hexdigest()[:6]}
    db.close()
    return out


def run(module, cpus, *args):
    return run_pinned(__file__, module, cpus, *args)


def queries_for(rows):
    """Fewer queries on larger tables: each pass of a build takes about the same time."""
    return max(5, min(60, 3_000_000 // rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="name=module folder; the first saves the tables")
    parser.add_argument("--rows", default="10000,100000,300000,1000000")
    parser.add_argument("--cpus", default="5,5-6,0-7", help="processor sets to pin to (taskset -c)")
    parser.add_argument("--dim", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per build, processor set and size")
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--create", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--measure", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.create:
        create(args.builds[0], args.create, args.dim)
        print("{}")
        return
    if args.measure:
        print(json.dumps(measure(args.builds[0], args.dim, args.measure, args.passes)))
        return
    builds = [b.split("=", 1) for b in args.builds]
    names = [name for name, _ in builds]
    one, five, fifteen = os.getloadavg()
    print(f"dim {args.dim}, top_k {TOP_K}; processor ms / wall ms per query, medians of {args.rounds} rounds, "
          f"best of {args.passes} passes each; load {one:.1f} {five:.1f} {fifteen:.1f}")
    header = f"{'rows':>9} {'cpus':>5} {'call':>12}" + "".join(f" | {n:>17}" for n in names) + " | answers"
    header += "".join(f" | {names[-1]}/{n} cpu" for n in names[:-1])
    print(header, flush=True)
    to_exact = []
    folder = tempfile.mkdtemp(prefix="exact_route_rows_")
    try:
        for rows in (int(r) for r in args.rows.split(",")):
            path = os.path.join(folder, f"t{rows}x{args.dim}.dvz")
            run(builds[0][1], args.cpus.split(",")[-1], path, f"--dim={args.dim}", f"--create={rows}")
            for cpus in args.cpus.split(","):
                rounds = {name: [] for name in names}
                for round_ in range(args.rounds):
                    order = builds if round_ % 2 == 0 else builds[::-1]
                    for name, module in order:
                        rounds[name].append(run(module, cpus, path, f"--dim={args.dim}",
                                                f"--measure={queries_for(rows)}", f"--passes={args.passes}"))
                for call in CONFIGS:
                    print(line_of(rows, cpus, call, names, rounds), flush=True)
                for name in names:
                    ratios = [r["search -1"]["cpu"] / r["exact"]["cpu"] for r in rounds[name]]
                    to_exact.append((rows, cpus, name, statistics.median(ratios), min(ratios), max(ratios)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("\n`search -1` processor time over `exact`'s (median, range over rounds)")
    for rows, cpus, name, median, low, high in to_exact:
        print(f"{rows:>9,} {cpus:>5} {name:>10} {median:>5.2f} ({low:.2f}-{high:.2f})")
    one, five, fifteen = os.getloadavg()
    print(f"done; load {one:.1f} {five:.1f} {fifteen:.1f}")


def line_of(rows, cpus, call, names, rounds):
    line = f"{rows:>9,} {cpus:>5} {call:>12}"
    for name in names:
        cpu = statistics.median(r[call]["cpu"] for r in rounds[name])
        wall = statistics.median(r[call]["wall"] for r in rounds[name])
        line += f" | {cpu:>8.3f}/{wall:<8.3f}"
    digests = {r[call]["digest"] for name in names for r in rounds[name]}
    line += f" | {'same' if len(digests) == 1 else 'DIFFER':>7}"
    last = [r[call]["cpu"] for r in rounds[names[-1]]]
    for name in names[:-1]:
        ratios = [a / b["cpu"] for a, b in zip(last, (r[call] for r in rounds[name]))]
        line += f" | {statistics.median(ratios):>5.2f} ({min(ratios):.2f}-{max(ratios):.2f})"
    return line


if __name__ == "__main__":
    main()
