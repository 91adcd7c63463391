"""Whether several builds of the module write the same main file for one fixed workload: inserts,
searches, deletes, inserts into the freed slots, vector updates, a flush and a reopen, then more
writes and a close. Each build runs in a fresh process; the script prints each build's main-file
digest and exits with 1 when they differ.

    .venv/bin/python bench/python/same_main_file.py main=/work/base/012cbf9/build/python after=build/python
"""

import hashlib
import os
import sys
import tempfile

from edge_memory import answer_worker, run_worker

DIM = 40
NODES = 3_000


def write(directory):
    """Runs the workload in `directory` and returns the main file's SHA-256."""
    from dazevizer import DazevizER
    import numpy as np
    rng = np.random.default_rng(11)
    path = os.path.join(directory, "same.dvz")

    def row():
        return rng.integers(-2, 3, DIM).astype(np.float32)

    db = DazevizER(path, dim=DIM, sync_mode="off", auto_build_tarvik=False)
    ids = [db.insert(row(), {"n": n}) for n in range(NODES)]
    db.search(row(), top_k=5)
    for id in ids[::7]:
        db.delete(id)
    db.search(row(), top_k=5)
    ids = [id for id in ids if id % 7 != 1] + [db.insert(row(), None) for _ in range(200)]
    for id in ids[::5]:
        db.update_vector(row(), id)
    db.flush()
    db.close()
    db = DazevizER(path, dim=DIM, sync_mode="off", auto_build_tarvik=False)
    for id in ids[::11]:
        db.delete(id)
    for _ in range(500):
        db.insert(row(), None)
    db.search(row(), top_k=5)
    for id in ids[1::13]:
        if id in db:
            db.update_vector(row(), id)
    db.close()
    with open(path, "rb") as main_file:
        return {"sha256": hashlib.sha256(main_file.read()).hexdigest(), "bytes": os.path.getsize(path)}


def main():
    if answer_worker({"write": write}):
        return 0
    builds = [b.split("=", 1) for b in sys.argv[1:]]
    digests = {}
    for name, module in builds:
        with tempfile.TemporaryDirectory() as directory:
            got = run_worker(module, "write", directory, script=__file__)
        digests[name] = got["sha256"]
        print(f"{name:<12} {got['bytes']:>10} bytes  sha256 {got['sha256']}")
    same = len(set(digests.values())) == 1
    print("same main file" if same else "main files differ")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
