"""Does a statement that runs out of memory anywhere always end in MemoryError? A loop over the test.

Runs tests/python/test_iql.py::test_set_running_out_of_memory_anywhere_raises_memory_error `--runs`
times, `--at-once` at a time, for each build in turn, and counts the runs that failed, telling those
whose child process was ended by a signal (an abort such as "free(): invalid pointer") apart. The
first lines of each failure are printed.

Run from the repository root; each build is a directory holding the `dazevizer` package:
    .venv/bin/python bench/python/match_out_of_memory.py 012cbf9=/work/base/012cbf9/build/python \\
        after=build/python --runs 1000 --at-once 8
"""

import argparse
import os
import subprocess
import sys

TEST = "tests/python/test_iql.py::test_set_running_out_of_memory_anywhere_raises_memory_error"
SIGNAL_TEXTS = ("free(): invalid pointer", "Aborted", "SIGABRT", "SIGSEGV", "returncode=-", "assert -")


def one_batch(build, count):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    runs = [subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", TEST], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(count)]
    return [(run.wait(), run.stdout.read()) for run in runs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="name=directory holding the dazevizer package")
    parser.add_argument("--runs", type=int, default=1000, help="runs of the test per build (default 1000)")
    parser.add_argument("--at-once", type=int, default=8, help="runs at a time (default 8)")
    args = parser.parse_args()
    print(f"{'build':<10} {'runs':>6} {'failed':>7} {'by signal':>9}")
    for name, build in (entry.split("=", 1) for entry in args.builds):
        failed = by_signal = done = 0
        while done < args.runs:
            count = min(args.at_once, args.runs - done)
            for status, output in one_batch(build, count):
                if status != 0:
                    failed += 1
                    by_signal += any(text in output for text in SIGNAL_TEXTS)
                    print("\n".join(output.splitlines()[-6:]), file=sys.stderr)
            done += count
        print(f"{name:<10} {done:>6} {failed:>7} {by_signal:>9}", flush=True)


if __name__ == "__main__":
    main()
