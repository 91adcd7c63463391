"""Children forked beside hooked batch searches: does every one of them end?

In each parent, two threads loop over set_hook, a search_batch of 16 queries that the hook sees and
clear_hook, each on a database of its own, while the main thread, which has searched a database of
its own first, forks `--forks` times. Every child opens a database of its own, searches it, closes
it and leaves through sys.exit(0), so the exit handlers of the process and of the libraries it
loaded run in the child. A child that has not ended `--deadline` seconds after the fork counts as
hung and is killed, its threads' stacks printed by gdb when it is installed. Each build runs
`--parents` parents, in fresh interpreters, taking turns.

Run from the repository root; each build is a directory holding the `dazevizer` package:
    .venv/bin/python bench/python/fork_exit.py 283663c=/work/base/283663c/build/python after=build/python
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

PARENT = textwrap.dedent("""
    import json, os, signal, subprocess, sys, threading, time
    import numpy as np
    from dazevizer import DazevizER

    folder, forks, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((2000, 16), dtype=np.float32)
    queries = rng.standard_normal((16, 16), dtype=np.float32)

    def filled(name):
        db = DazevizER(os.path.join(folder, name), dim=16)
        db.batch_insert(vectors, [None] * len(vectors))
        return db

    class Seen:
        def on_post_search(self, hits, ctx):
            return hits

    def show_stack(pid):
        try:
            subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"], stderr=subprocess.STDOUT,
                           stdout=sys.stderr, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            pass

    stop = threading.Event()

    def hooked_batches(db):
        while not stop.is_set():
            db.set_hook(Seen())
            db.search_batch(queries, top_k=5)
            db.clear_hook()

    own = filled("main.dvz")
    own.search(queries[0], top_k=5)
    searchers = [threading.Thread(target=hooked_batches, args=(filled(f"parent{k}.dvz"),)) for k in range(2)]
    for searcher in searchers:
        searcher.start()
    hung, failed = [], 0
    for k in range(forks):
        pid = os.fork()
        if pid == 0:
            db = filled(f"child{k}.dvz")
            db.search(queries[0], top_k=5)
            db.close()
            sys.exit(0)
        until = time.monotonic() + deadline
        while True:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                failed += status != 0
                break
            if time.monotonic() > until:
                show_stack(pid)
                hung.append(pid)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.002)
        for name in (f"child{k}.dvz", f"child{k}.dvz.wal"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
    stop.set()
    for searcher in searchers:
        searcher.join()
    print(json.dumps({"forks": forks, "hung": len(hung), "failed": failed}))
""")


def run(build, forks, deadline):
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
        parent = subprocess.run([sys.executable, "-c", PARENT, folder, str(forks), str(deadline)],
                                capture_output=True, text=True, env=env, timeout=forks * (deadline + 30))
    if parent.returncode != 0:
        raise SystemExit(f"{build}: {parent.stderr}")
    return json.loads(parent.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="name=directory holding the dazevizer package")
    parser.add_argument("--forks", type=int, default=400, help="forks per parent (default 400)")
    parser.add_argument("--parents", type=int, default=2, help="parents per build (default 2)")
    parser.add_argument("--deadline", type=float, default=20.0, help="seconds a child may take (default 20)")
    args = parser.parse_args()
    builds = [tuple(entry.split("=", 1)) for entry in args.builds]
    totals = {name: {"forks": 0, "hung": 0, "failed": 0} for name, _ in builds}
    print(f"{'build':<10} {'parent':>6} {'forks':>6} {'hung':>5} {'failed':>6}")
    for round_ in range(args.parents):
        for name, build in builds:
            figures = run(build, args.forks, args.deadline)
            for key in totals[name]:
                totals[name][key] += figures[key]
            print(f"{name:<10} {round_ + 1:>6} {figures['forks']:>6} {figures['hung']:>5} {figures['failed']:>6}",
                  flush=True)
    for name, total in totals.items():
        print(f"{name:<10} {'all':>6} {total['forks']:>6} {total['hung']:>5} {total['failed']:>6}")


if __name__ == "__main__":
    main()
