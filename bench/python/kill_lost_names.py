"""Writers killed with SIGKILL while their files lose their names, round after round, in every sync mode:
what each acknowledged is looked for in the reopened database.

Scenarios (each round a fresh database and a fresh writer process):
- "removed": the writer's log, main file or vector file is removed or moved away between two writes; the
  writer's next flush puts everything back, it writes on, and is killed at a random moment. Every
  write acknowledged (under "off": up to that flush) is in the reopened database.
- "commit": the log is moved away by another thread at a random moment while the writer commits; at
  its first refusal the writer flushes, writes on, and is killed. Every acknowledged write is in the
  reopened database, and no refused one is.
- "flush": another thread renames a copy of the main file, vector file or log over it at a random
  moment while the writer flushes and writes. Under "full" and "normal" no write may be acknowledged
  while the copy stands at the name from before the call to after it: the writer must not take the
  copy for its own file.

Run from the repository root after `make build`:
    .venv/bin/python bench/python/kill_lost_names.py build/python --rounds 70
prints one line per scenario and sync mode; --json prints the figures as JSON instead.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

SYNC_MODES = ("full", "normal", "off")

WRITER = textwrap.dedent("""
    import os, random, shutil, sys, threading, time
    from dazevizer import DazevizER
    path, sync_mode, scenario, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    rng = random.Random(seed)
    db = DazevizER(path, dim=4, sync_mode=sync_mode)
    next_id = 1

    def say(*words):
        print(*words, flush=True)

    def write():
        global next_id
        node_id = next_id
        next_id += 1
        try:
            db.insert_with_id(node_id, [float(node_id)] * 4, {"n": node_id})
            say("ack", node_id)
        except RuntimeError:
            say("refused", node_id)
            return False
        return True

    def flush():
        db.flush()
        say("flushed")

    for _ in range(rng.randrange(1, 20)):
        write()
    flush()
    suffix = rng.choice(["", ".vec", ".wal"])
    if scenario == "removed":
        for _ in range(rng.randrange(1, 20)):
            write()
        if rng.random() < 0.5:
            os.remove(path + suffix)
        else:
            os.rename(path + suffix, path + suffix + ".moved")
        flush()
        say("ready")
        while True:
            write()
    elif scenario == "commit":
        def move_log():
            time.sleep(rng.uniform(0, 0.02))
            os.rename(path + ".wal", path + ".wal.moved")
        threading.Thread(target=move_log).start()
        while write():
            pass
        flush()
        say("ready")
        while True:
            write()
    else:
        copy = []
        def replace():
            time.sleep(rng.uniform(0, 0.05))
            shutil.copyfile(path + suffix, path + suffix + ".copy")
            inode = os.stat(path + suffix + ".copy").st_ino
            os.rename(path + suffix + ".copy", path + suffix)
            copy.append(inode)
        threading.Thread(target=replace).start()
        say("ready")
        while True:
            # Acknowledged while the copy stood at the name from before the call to after it (only the
            # writer's own flush, between calls, puts another file there): the writer took the copy for
            # its own file. Under "off" a write that stays in the buffer is checked by no one, by design.
            placed = bool(copy)
            if write() and placed and sync_mode != "off" and os.stat(path + suffix).st_ino == copy[0]:
                say("over_copy", next_id - 1)
            try:
                db.flush()
            except RuntimeError:
                pass
""")


def one_round(module, directory, sync_mode, scenario, seed):
    """Runs one writer to its kill; returns its figures."""
    path = os.path.join(directory, "db.dvz")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module))
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, sync_mode, scenario, str(seed)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    rng = random.Random(seed)
    deadline = None
    while True:
        line = child.stdout.readline()
        if not line.endswith("\n"):
            break
        lines.append(line.split())
        if lines[-1] == ["ready"]:
            deadline = time.monotonic() + rng.uniform(0.0, 0.05)
        if deadline is not None and time.monotonic() >= deadline:
            break
    child.send_signal(signal.SIGKILL)
    rest, _ = child.communicate(timeout=60)
    # A line the kill cut short is no word of the writer's.
    lines += [line.split() for line in rest.split("\n")[:-1]]
    figures = judge(module, path, sync_mode, scenario, lines)
    # A writer that ended before it was ready had a save refused (an older build's way).
    figures["save_refused"] = int(deadline is None)
    return figures


def judge(module, path, sync_mode, scenario, lines):
    acknowledged, refused, over_copy = [], [], 0
    last_flush = 0
    for words in lines:
        if not words:
            continue
        if words[0] == "ack":
            acknowledged.append(int(words[1]))
        elif words[0] == "refused":
            refused.append(int(words[1]))
        elif words[0] == "flushed":
            last_flush = len(acknowledged)
        elif words[0] == "over_copy":
            over_copy += 1
    figures = {"acknowledged": len(acknowledged), "missing": 0, "refused_present": 0,
               "acknowledged_over_a_copy": over_copy}
    if scenario == "flush":
        return figures
    kept = acknowledged if sync_mode != "off" else acknowledged[:last_flush]
    reopen = textwrap.dedent("""
        import json, sys
        from dazevizer import DazevizER
        db = DazevizER(sys.argv[1], dim=4)
        print(json.dumps(sorted(db.all_node_ids())))
    """)
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module))
    reopened = subprocess.run([sys.executable, "-c", reopen, path], env=env, capture_output=True, text=True,
                              timeout=60)
    # A database that no longer opens holds nothing a user can reach.
    present = set(json.loads(reopened.stdout)) if reopened.returncode == 0 else set()
    figures["missing"] = sum(node_id not in present for node_id in kept)
    figures["refused_present"] = sum(node_id in present for node_id in refused)
    return figures


def run(module, rounds, scenarios=("removed", "commit", "flush"), seed=1):
    """Figures summed over `rounds` rounds of each scenario in each sync mode."""
    results = []
    for scenario in scenarios:
        for sync_mode in SYNC_MODES:
            total = {}
            for round_ in range(rounds):
                directory = tempfile.mkdtemp()
                try:
                    figures = one_round(module, directory, sync_mode, scenario, seed * 100_000 + round_)
                finally:
                    shutil.rmtree(directory)
                for key, value in figures.items():
                    total[key] = total.get(key, 0) + value
            results.append({"scenario": scenario, "sync_mode": sync_mode, "rounds": rounds, **total})
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module", help="the module folder, e.g. build/python")
    parser.add_argument("--rounds", type=int, default=70, help="rounds per scenario and sync mode")
    parser.add_argument("--scenarios", default="removed,commit,flush")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", action="store_true")
    options = parser.parse_args()
    results = run(options.module, options.rounds, tuple(options.scenarios.split(",")), options.seed)
    if options.json:
        print(json.dumps(results))
        return 0
    print(f"{'scenario':<10}{'sync':>8}{'rounds':>8}{'save refused':>14}{'acknowledged':>14}{'missing':>9}"
          f"{'refused present':>17}{'acknowledged over a copy':>26}")
    for r in results:
        print(f"{r['scenario']:<10}{r['sync_mode']:>8}{r['rounds']:>8}{r['save_refused']:>14}{r['acknowledged']:>14}"
              f"{r['missing']:>9}{r['refused_present']:>17}{r['acknowledged_over_a_copy']:>26}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
