"""One measurement in a fresh interpreter pinned to a processor set, for the benchmarks that alternate
builds process by process: the script runs itself again with `args`, importing the module from
`module`, and hands back the JSON its child printed last."""
import json
import os
import subprocess
import sys


def run_pinned(script, module, cpus, *args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.path.abspath(module))
    done = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.abspath(script), *args], env=env,
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def best_of_rounds_header(label, builds):
    """The header of a table whose lines best_of_rounds_line writes: `label` (a formatted column), one
    column per (name, module) build, then the last build over each earlier one."""
    header = label + "".join(f" {name:>17}" for name, _ in builds)
    if len(builds) > 1:
        header += "  " + " ".join(f"{builds[-1][0]}/{name}" for name, _ in builds[:-1])
    return header


def best_of_rounds_line(label, builds, rounds, shape):
    """A table line: per build, the round of least processor time among rounds[name] (each a mapping of
    shape to processor ms and wall ms), then the last build's processor time over each earlier one's."""
    best = [min((r[shape] for r in rounds[name]), key=lambda f: f[0]) for name, _ in builds]
    line = label + "".join(f" {cpu:>8.2f}/{wall:<8.2f}" for cpu, wall in best)
    if len(builds) > 1:
        line += "  " + " ".join(f"{best[-1][0] / max(b[0], 1e-3):.2f}" for b in best[:-1])
    return line
