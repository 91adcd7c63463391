"""Loading a table in chunks once its vector index exists: 50,000 vectors of 256 floats batch-inserted
in chunks of 5,000 with a search after each, several builds of the module side by side (each in a
fresh process, the builds taking turns).

Run from the repository root after `make build`, naming each build's module folder:
    .venv/bin/python bench/python/chunked_load.py before=/work/base/012cbf9/build/python after=build/python

Per chunk: the seconds of its `batch_insert` and of the search after it, and whether the insert
rebuilt the index (the first search builds it at 10,000 rows; a write that takes the count of rows
changed since the build past a quarter of the index builds it again; the other chunks add their
rows to it one by one).
"""

import argparse
import os
import sys
import tempfile
import time

from edge_memory import answer_worker, run_worker

ROWS = 50_000
CHUNK = 5_000
DIM = 256


def timed_with_log(call):
    """Seconds of call() and what it logged (the logger prints to standard output)."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as log:
        saved = os.dup(1)
        os.dup2(log.fileno(), 1)
        try:
            started = time.perf_counter()
            call()
            elapsed = time.perf_counter() - started
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        log.seek(0)
        return elapsed, log.read().decode(errors="replace")


def load_in_chunks(directory):
    import numpy as np
    import dazevizer
    from dazevizer import DazevizER
    dazevizer.init_logger()
    rng = np.random.default_rng(9)
    db = DazevizER(os.path.join(directory, "chunks.dvz"), dim=DIM, sync_mode="off")
    chunks = []
    for start in range(0, ROWS, CHUNK):
        vectors = rng.standard_normal((CHUNK, DIM), dtype=np.float32)
        inserted, log = timed_with_log(lambda: db.batch_insert(vectors, [{} for _ in range(CHUNK)]))
        rebuilt = "index auto-built" in log
        started = time.perf_counter()
        db.search(vectors[0], top_k=10)
        chunks.append({"rows": start + CHUNK, "insert_s": inserted, "search_s": time.perf_counter() - started,
                       "rebuilt": rebuilt})
    db.close()
    return chunks


def main():
    if answer_worker({"load": load_in_chunks}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder")
    builds = [b.split("=", 1) for b in parser.parse_args().builds]
    results = {}
    for name, module in builds:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as directory:
            results[name] = run_worker(module, "load", directory, script=__file__)
    print(f"{ROWS:,} x {DIM} batch-inserted in chunks of {CHUNK:,}, a search after each; seconds, "
          f"* where the insert rebuilt the index; {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    print(f"{'rows':>8}" + "".join(f"{name + ' insert':>18}{name + ' search':>18}" for name, _ in builds))
    for at in range(ROWS // CHUNK):
        line = f"{results[builds[0][0]][at]['rows']:>8,}"
        for name, _ in builds:
            chunk = results[name][at]
            line += f"{chunk['insert_s']:>17.2f}{'*' if chunk['rebuilt'] else ' '}{chunk['search_s']:>18.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
