"""Instructions per IQL statement with a property literal on a reopened table, counted by valgrind's
callgrind: the statements of the compare battery's "reopened table, property literals" case, whose
processor times swing by tens of percent on a shared machine while their instruction counts do not.
For each build the case's table (50,000 nodes of six fields, one edge per 5) is saved once, by that
build; then a fresh process under callgrind reopens a copy, runs one warm-up MATCH and N statements of
a kind, and another runs the warm-up alone: the difference over N is one statement's count. Figures
are instructions in the module, in the C library it calls, and in the whole process (OpenBLAS's
workers kept idle); the last column is the last build's whole count over each earlier build's.

    .venv/bin/python bench/python/literal_match_instructions.py base=/work/base/build/python \
        now=build/python [--statements 200] [--cpus 0-5] [--tables DIR]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

NODES = 50_000
STEP = NODES // 100
KINDS = ("match", "set")


def statements(path, kind, count):
    from dazevizer import DazevizER
    db = DazevizER(path, dim=8, sync_mode="off")
    db.iql("MATCH (a {i: 0})-[:e]->(b) RETURN b")
    for n in range(count):
        if kind == "match":
            db.iql(f"MATCH (a {{i: {n % 100 * STEP}}})-[:e]->(b) RETURN b")
        else:
            db.iql_mut(f"MATCH (n {{i: {n % 100 * STEP + 1}}}) SET n.state == 'seen'")
    db.close()


def counted(module, cpus, table, kind, count, scratch):
    """Instructions of one run on a fresh copy of `table`: {"module", "libc", "all"}."""
    copy = os.path.join(scratch, "copy")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(os.path.dirname(table), copy)
    out = os.path.join(scratch, "callgrind.out")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.path.abspath(module))
    subprocess.run(["taskset", "-c", cpus, "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    sys.executable, __file__, os.path.join(copy, os.path.basename(table)),
                    f"--run={kind}", f"--count={count}"], env=env, check=True, capture_output=True)
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out], check=True,
                               capture_output=True, text=True).stdout
    return by_object(annotated)


def by_object(annotated):
    sums = {"module": 0, "libc": 0, "all": 0}
    for line in annotated.splitlines():
        if m := re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+.* \[(.*)\]$", line):
            n, obj = int(m.group(1).replace(",", "")), os.path.basename(m.group(2))
            sums["all"] += n
            sums["module"] += n if obj.startswith("__init__.") else 0
            sums["libc"] += n if obj.startswith("libc.") else 0
    return sums


def per_statement(module, cpus, table, count):
    """{kind: {"module", "libc", "all"}}: one statement's instructions, the warm-up's taken off."""
    with tempfile.TemporaryDirectory(prefix="literal_match_run_") as scratch:
        warm_only = counted(module, cpus, table, KINDS[0], 0, scratch)
        figures = {}
        for kind in KINDS:
            with_statements = counted(module, cpus, table, kind, count, scratch)
            figures[kind] = {key: (with_statements[key] - warm_only[key]) / count for key in warm_only}
        return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="name=module folder")
    parser.add_argument("--statements", type=int, default=200, help="statements counted per kind")
    parser.add_argument("--cpus", default="0-5", help="processor set of the runs (taskset -c)")
    parser.add_argument("--tables", help="folder keeping each build's saved table for later runs (default: none kept)")
    parser.add_argument("--run", choices=KINDS, help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--create", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.create:
        from compare_battery import save_literals_table
        save_literals_table(args.builds[0], NODES)
        return
    if args.run:
        statements(args.builds[0], args.run, args.count)
        return
    builds = [b.split("=", 1) for b in args.builds]
    names = [name for name, _ in builds]
    folder = args.tables or tempfile.mkdtemp(prefix="literal_match_")
    try:
        print(f"{NODES:,} nodes of six fields, one edge per 5, reopened; instructions per statement, "
              f"over {args.statements} statements")
        header = f"{'statement':>9}" + "".join(f" | {n + ' module':>16} {'libc':>11} {'all':>11}" for n in names)
        if len(names) > 1:
            header += " | all " + " ".join(f"{names[-1]}/{n}" for n in names[:-1])
        print(header, flush=True)
        tables = {}
        for name, module in builds:
            tables[name] = os.path.join(folder, name, "reopened.dvz")
            if not os.path.exists(tables[name]):
                os.makedirs(os.path.dirname(tables[name]), exist_ok=True)
                env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.path.abspath(module))
                subprocess.run(["taskset", "-c", args.cpus, sys.executable, __file__, tables[name], "--create"],
                               env=env, check=True)
        with ThreadPoolExecutor() as pool:  # the builds' runs side by side: counts do not mind the company
            figures = list(pool.map(lambda b: per_statement(b[1], args.cpus, tables[b[0]], args.statements), builds))
        for kind in KINDS:
            counts = [f[kind] for f in figures]
            line = f"{kind:>9}" + "".join(f" | {c['module']:16,.0f} {c['libc']:11,.0f} {c['all']:11,.0f}"
                                          for c in counts)
            if len(counts) > 1:
                line += " | " + " ".join(f"{counts[-1]['all'] / c['all']:.4f}" for c in counts[:-1])
            print(line, flush=True)
    finally:
        if not args.tables:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
