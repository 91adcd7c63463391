"""Two builds of the module side by side over the whole product: the battery of compare_battery.py, each
case in a fresh process per build, the builds taking turns case by case (the first to go alternates
from pair to pair), and one table of BASE's and now's medians, now ÷ BASE with the range of the
pairwise ratios and a mark where every pair lies beyond ±15% or an exact figure differs (the rules
are compare_table.py's).

    .venv/bin/python bench/python/compare.py BASE=<module folder> now=<module folder> [--quick] [--pairs N]

`make compare BASE=<commit>` builds both modules and runs this. It is a report, not a gate: it exits 0
whatever the figures say, and a case that fails shows its error on its lines. Databases go under
`--directory` (default: a fresh folder in the temporary directory), removed when the run ends.
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def worker(name, quick, directory):
    from compare_battery import case_named
    print(json.dumps(case_named(name).work(directory, quick)))


def chosen_cases(cases, names):
    """The cases `names` lists, comma-separated (all of them for None). Some names hold commas themselves
    ("out-degree, largest"), so a name is chosen where it stands whole between the list's commas, spaces
    after a comma ignored, the longest names taken first: "out-degree, largest" is that case alone."""
    if names is None:
        return list(cases)

    def items(text):
        return "," + ",".join(part.strip() for part in text.split(",")) + ","

    listed, chosen = items(names), set()
    for case in sorted(cases, key=lambda c: -len(c.name)):
        if items(case.name) in listed:
            listed = listed.replace(items(case.name), ",", 1)
            chosen.add(case.name)
    return [case for case in cases if case.name in chosen]


def run_case(module, case, quick, directory):
    """One case in a fresh interpreter importing the module from `module`: (figures, None) or (None, why)."""
    folder = tempfile.mkdtemp(dir=directory)
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module), TMPDIR=folder)
    command = [sys.executable, os.path.abspath(__file__), "--worker", case.name, "--directory", folder]
    try:
        done = subprocess.run(command + (["--quick"] if quick else []), env=env, capture_output=True, text=True,
                              timeout=case.timeout)
    except subprocess.TimeoutExpired:
        return None, f"stopped after {case.timeout:g} s"
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        return None, last
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def run_battery(builds, cases, pairs, quick, directory):
    """{(build name, case name): [figures or None per pair]}, {(build name, case name): [errors]} and
    {(build name, case name): [seconds of each run that ended or was stopped]}, a stopped run counting
    as math.inf; a case stopped for its time is not run again for that build, and counts as stopped."""
    results, errors, seconds, stopped = {}, {}, {}, set()
    for pair in range(pairs):
        order = builds if pair % 2 == 0 else builds[::-1]
        for case in cases:
            for name, module in order:
                key = name, case.name
                if key in stopped:  # a run that was stopped once would be again
                    results[key].append(None)
                    seconds[key].append(math.inf)
                    continue
                started = time.perf_counter()
                figures, why = run_case(module, case, quick, directory)
                took = time.perf_counter() - started
                results.setdefault(key, []).append(figures)
                if why and why.startswith("stopped"):
                    stopped.add(key)
                    took = math.inf
                if why:
                    errors.setdefault(key, []).append(why)
                if figures or math.isinf(took):
                    seconds.setdefault(key, []).append(took)
                log(f"pair {pair + 1}/{pairs} {case.name:<24} {name:<10} {time.perf_counter() - started:6.1f} s"
                    + (f"  failed: {why}" if why else ""))
    return results, errors, seconds


def table_lines(builds, cases, quick, results, errors, seconds):
    from compare_table import figure_line, missing_line, run_line
    from compare_battery import figures_of
    (base, _), (now, _) = builds
    lines = []
    for case in cases:
        runs = [seconds.get((name, case.name), []) for name in (base, now)]
        if any(math.inf in side for side in runs):
            lines.append(run_line(case.name, case.timeout, *runs))
        failures = [f"{name} failed: {why}" for name in (base, now) for why in dict.fromkeys(errors.get((name, case.name), []))]
        for figure in figures_of(case, quick):
            complete = [(b[figure.key], n[figure.key]) for b, n in zip(results[base, case.name], results[now, case.name])
                        if b and n and figure.key in b and figure.key in n]
            if not complete:
                alone = [[r[figure.key] for r in results[name, case.name] if r and figure.key in r] for name in (base, now)]
                lines.append(missing_line(case.name, figure, "; ".join(failures) or "not measured", *alone))
                continue
            line = figure_line(case.name, figure, [b for b, _ in complete], [n for _, n in complete])
            line.mark = "; ".join(part for part in (line.mark, *failures) if part)
            lines.append(line)
    return lines


def legend(base, now, pairs, quick):
    """The lines above the table that say how to read it."""
    from compare_table import BAND, SHORTEST_SPAN_MS
    texts = [f"values: medians over the pairs; range: the lowest and highest of the pairwise {now} ÷ {base}",
             f"marks: gain or LOSS (by the figure's arrow, with the pairs it rests on): every pair beyond ±{BAND:.0%} on one side",
             f"       noise: the ratio is beyond ±{BAND:.0%} but the pairs fall on both sides of 1",
             f"       too small to judge: both sides' timed spans together stay under {SHORTEST_SPAN_MS:g} ms",
             "       fixed in now, BROKEN in now: an exact figure differs and one side has the value it must have",
             "       stopped at the limit: that side's whole run shows as more than the limit, the ratio as a bound"]
    if quick:
        texts.append(f"QUICK: smaller sizes and {pairs} pairs, so the marks are indicative only: run the case of a "
                     "marked line again without QUICK (COMPARE_ARGS=\"--cases '<case>' --pairs 5\") before calling "
                     "it a gain or a loss")
    return texts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", help="NAME=module folder, BASE first, then now")
    parser.add_argument("--pairs", type=int, default=None, help="runs of each case per build (default 3, quick 2)")
    parser.add_argument("--quick", action="store_true", help="smaller sizes and fewer pairs, every family kept")
    parser.add_argument("--cases", default=None, help="comma-separated case names (default: all)")
    parser.add_argument("--directory", default=None, help="where the databases go")
    parser.add_argument("--worker", default=None)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.quick, args.directory)
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    if len(builds) != 2:
        parser.error("name two builds: BASE=<module folder> now=<module folder>")
    # The benchmarks the battery reuses import the module at their top; the driver only reads the
    # battery's figure titles, so now's module serves.
    sys.path.insert(0, os.path.abspath(builds[1][1]))
    from compare_battery import CASES
    from compare_table import render
    cases = chosen_cases(CASES, args.cases)
    if not cases:
        parser.error(f"no case is named in --cases {args.cases!r}")
    pairs = args.pairs or (2 if args.quick else 3)
    os.makedirs(args.directory or tempfile.gettempdir(), exist_ok=True)
    directory = tempfile.mkdtemp(prefix="compare-", dir=args.directory)
    started = time.perf_counter()
    try:
        results, errors, seconds = run_battery(builds, cases, pairs, args.quick, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    minutes = (time.perf_counter() - started) / 60
    (base, _), (now, _) = builds
    print(f"{now} against {base}: {len(cases)} cases, {pairs} pairs of runs{', quick sizes' if args.quick else ''}; "
          f"{len(os.sched_getaffinity(0))} processors, load {os.getloadavg()[0]:.1f} at the end; {minutes:.1f} min")
    for text in legend(base, now, pairs, args.quick):
        print(text)
    print(render(table_lines(builds, cases, args.quick, results, errors, seconds), base, now))
    return 0


if __name__ == "__main__":
    sys.exit(main())
