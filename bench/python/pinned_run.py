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
