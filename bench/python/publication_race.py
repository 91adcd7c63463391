"""Immutable opens beside a writer that publishes: 300,000 rows with text, the writer changing row 1's
payload and text and publishing, round after round, while reader processes open the newest generation
again and again (retrying on ImmutableArtifactError and RecoveryRequiredError, as readers do) and check
that the payload and the text they got belong to the same round. Each build runs on its own copy of
the same database, the builds one after the other.

Run from the repository root after `make build`, naming each build's module folder:
    .venv/bin/python bench/python/publication_race.py base=build-compare/<sha>/build/python now=build/python
(`--rows N`, `--opens N` for a smaller run; `--pause S` for the writer's wait after each publication.)

Each line: the successful opens, how many of them answered a payload and a text of different rounds,
the opens that met either retried error, and the writer's rounds meanwhile. The last line gives the
mixed answers of each build.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from edge_memory import answer_worker, run_worker

ROWS = 300_000
DIM = 8
CHUNK = 50_000
OPENS = 200
READERS = 4
PAUSE = 0.5  # seconds the writer waits after each publication, so that some opens can end between two


def create(path, rows):
    import numpy as np
    from dazevizer import DazevizER
    rows = int(rows)
    db = DazevizER(path, dim=DIM, sync_mode="off", load_text_index=True)
    rng = np.random.default_rng(7)
    for start in range(0, rows, CHUNK):
        ids = np.arange(start + 1, start + CHUNK + 1, dtype=np.uint64)
        db.batch_insert_with_ids(ids, rng.standard_normal((CHUNK, DIM), dtype=np.float32),
                                 [{"n": int(i)} for i in ids])
    for i in range(1, rows + 1):
        db.index_text(i, f"w{i} g{i % 1000} shared words")
    db.update_payload(1, {"round": 0})
    db.index_text(1, "round0")
    db.build_text_index()
    db.publish_generation_manifest("g0")
    db.close()
    return {}


def write(path, stop_file, pause):
    """Changes row 1's payload and text and publishes, round after round, `pause` seconds apart, until
    `stop_file` exists."""
    from dazevizer import DazevizER
    db = DazevizER(path, dim=DIM, load_text_index=True)
    rounds = 0
    while not os.path.exists(stop_file):
        rounds += 1
        db.update_payload(1, {"round": rounds})
        db.index_text(1, f"round{rounds}")
        db.build_text_index()
        db.publish_generation_manifest(f"g{rounds}")
        time.sleep(float(pause))
    db.close()
    return {"rounds": rounds}


def finds_row_1(db, word):
    hits = db.search_hybrid([0.0] * DIM, word, top_k=3, expand_depth=0, hybrid_alpha=0.0)
    return any(hit.id == 1 for hit in hits)


def read(path, opens):
    """Opens the newest generation until `opens` opens succeeded; counts those whose row 1 has the
    payload of one round and the text of another (the text of round r finds row 1 by the words round0
    to round<r>)."""
    from dazevizer import DazevizER, ImmutableArtifactError, RecoveryRequiredError
    done, mixed, retried = 0, 0, 0
    while done < int(opens):
        try:
            db = DazevizER(path, dim=DIM, access_mode="immutable", load_text_index=True)
        except (ImmutableArtifactError, RecoveryRequiredError):
            retried += 1
            continue
        round_no = db.get_payload(1)["round"]
        if not finds_row_1(db, f"round{round_no}") or finds_row_1(db, f"round{round_no + 1}"):
            mixed += 1
        done += 1
        db.close()
    return {"opens": done, "mixed": mixed, "retried": retried}


def race(module, template, directory, opens, pause):
    path = os.path.join(directory, "race.dvz")
    for name in os.listdir(template):
        shutil.copy(os.path.join(template, name), directory)
    stop_file = os.path.join(directory, "stop")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module))
    writer = subprocess.Popen([sys.executable, __file__, "--worker", "write", path, stop_file, str(pause)],
                              env=env, stdout=subprocess.PIPE, text=True)
    time.sleep(1)  # the writer's open, so that readers meet its rounds
    each = -(-opens // READERS)
    readers = [subprocess.Popen([sys.executable, __file__, "--worker", "read", path, str(each)], env=env,
                                stdout=subprocess.PIPE, text=True) for _ in range(READERS)]
    counts = {"opens": 0, "mixed": 0, "retried": 0}
    for reader in readers:
        out, _ = reader.communicate()
        assert reader.returncode == 0
        for key, value in json.loads(out.strip().splitlines()[-1]).items():
            counts[key] += value
    open(stop_file, "w").close()
    out, _ = writer.communicate()
    assert writer.returncode == 0
    counts["rounds"] = json.loads(out.strip().splitlines()[-1])["rounds"]
    return counts


def main():
    if answer_worker({"create": create, "write": write,
                      "read": lambda path, opens: read(path, opens)}):
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="name=module folder")
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--opens", type=int, default=OPENS)
    parser.add_argument("--pause", type=float, default=PAUSE)
    arguments = parser.parse_args()
    builds = [b.split("=", 1) for b in arguments.builds]
    figures = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as directory:
        template = os.path.join(directory, "template")
        os.mkdir(template)
        run_worker(builds[-1][1], "create", os.path.join(template, "race.dvz"), str(arguments.rows), script=__file__)
        for name, module in builds:
            folder = os.path.join(directory, name)
            os.mkdir(folder)
            figures[name] = race(module, template, folder, arguments.opens, arguments.pause)
    print(f"immutable opens of {arguments.rows:,} rows with text beside a writer publishing row 1's payload and "
          f"text each round, {arguments.pause:g} s apart, {READERS} readers")
    print(f"{'build':<10}{'opens':>8}{'mixed':>8}{'retried':>10}{'rounds':>9}")
    for name, _ in builds:
        f = figures[name]
        print(f"{name:<10}{f['opens']:>8}{f['mixed']:>8}{f['retried']:>10}{f['rounds']:>9}")
    print("mixed answers: " + ", ".join(f"{name} {figures[name]['mixed']} of {figures[name]['opens']}"
                                        for name, _ in builds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
