"""Damaged database files: every failure reaches Python as its documented exception with a readable text,
and no damage crashes or hangs an open.

The sweep flips single bytes and truncates each file of a small database, then opens and reads it in a
child process. By default it samples positions with a fixed seed; DAZEVIZER_DAMAGE_SEED picks another
sample, and DAZEVIZER_DAMAGE_ALL=1 runs every position of every file (minutes for the small databases,
hours for the graph index sidecar of the large one)."""
import json
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from dazevizer import DazevizER

WORKER = os.path.join(os.path.dirname(__file__), "damaged_open_worker.py")
DIM = 18  # the indexed fixture needs rows of more than 16 floats to be given an index
# Generous: a case is one open of a database of a few nodes.
CASE_TIMEOUT_SECONDS = 60

BUILD_DATABASE = """
    import sys
    from dazevizer import DazevizER
    path, kind, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def row(*values):
        return list(values) + [0.0] * (dim - len(values))

    db = DazevizER(path, dim=dim, load_text_index=True, sync_mode="full")
    if kind == "indexed":
        # Enough nodes for the first search to build the graph index, which the flush writes out.
        db.batch_insert([row(float(i % 7), float(i % 11), 1.0, -1.0) for i in range(10000)], [i for i in range(10000)])
    for i in range(1, 7):
        db.insert_with_id(10**6 + i, row(float(i), 1.0, 0.5 * i, -1.0), {"name": f"n{i}", "tag": "数据", "k": i})
        db.index_text(10**6 + i, f"alpha beta word{i}")
    db.link(10**6 + 1, 10**6 + 2, "knows", 0.5)
    db.link(10**6 + 2, 10**6 + 3, "认识", 2.0)
    db.link(10**6 + 3, 10**6 + 1)
    db.build_text_index()
    db.search(row(1.0, 1.0, 1.0, 1.0), top_k=3)
    db.flush()
    db.publish_generation_manifest("g1")
    if kind == "logged":
        db.insert_with_id(7, row(1, 2, 3, 4), {"late": "晚"})
        db.link(7, 10**6 + 1, "late")
        db.update_payload(10**6 + 2, {"changed": "是"})
        db.delete(10**6 + 4)
    # Dropped without close: the files stay as published, and the log keeps what came after.
    del db
"""

# Each fixture and the files the sweep damages in it (None: all); the others are the flushed one's.
FIXTURES = {"flushed": None, "logged": [".wal"], "indexed": [".tarvik", ".tarvik.meta"]}


def build_database(directory, kind):
    os.makedirs(directory)
    path = os.path.join(directory, "db.dvz")
    subprocess.run([sys.executable, "-c", textwrap.dedent(BUILD_DATABASE), path, kind, str(DIM)], check=True, timeout=300)
    return path


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    # Each case copies and rewrites a database: in memory when the system offers a RAM disk. The pristine
    # databases sit there too, so that cases may hard-link the files they leave alone.
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        directory = tempfile.mkdtemp(prefix="dazevizer-damage-", dir="/dev/shm")
        yield directory
        shutil.rmtree(directory, ignore_errors=True)
    else:
        yield str(tmp_path_factory.mktemp("damage"))


@pytest.fixture(scope="module")
def pristine(workspace):
    paths = {kind: build_database(os.path.join(workspace, kind), kind) for kind in FIXTURES}
    assert os.path.exists(paths["indexed"] + ".tarvik")
    return paths


# The exception an open may end with because of what one damaged file holds, by file and access mode,
# and the kinds of text that exception carries. Anything else (a ValueError, a RuntimeError of another
# kind, a subclass where the plain class is documented) is a fault.
CORRUPTED = "文件损坏 (Corrupted file): "
UNSUPPORTED_WAL = "不支持的 WAL 版本 (Unsupported WAL version): "
RECOVERY = "数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): "
IMMUTABLE = "不可变 generation 不完整或校验失败 (Immutable generation invalid): "


def documented(suffix, mode):
    """The exception class name and the text prefixes an open may fail with for the damaged file."""
    if suffix == ".manifest.json":
        return "ImmutableArtifactError", (IMMUTABLE,)
    if suffix == ".wal":
        return ("RecoveryRequiredError", (RECOVERY,)) if mode == "read_only" else ("RuntimeError", (CORRUPTED, UNSUPPORTED_WAL))
    return "RuntimeError", (CORRUPTED,)


# The refusal of the main and vector files as a pair: it names the database, and its text the companions.
TORN_PAIR = CORRUPTED + "只读打开拒绝不完整的 .idb/.vec generation"


def names(text, path):
    """Whether `text` names the file `path` itself, not merely a companion whose name begins with it."""
    return re.search(re.escape(path) + r"(?![\w.])", text) is not None


def test_damaged_payload_text_fails_the_open_with_a_readable_corrupted_file_error(tmp_path):
    # Random bytes inside a stored payload: the parse error quotes them, and they must not turn the
    # database's error into a UnicodeDecodeError.
    path = str(tmp_path / "db.dvz")
    with DazevizER(path, dim=2) as db:
        db.insert_with_id(1, [1.0, 0.0], {"text": "a payload of some length to damage"})
    db.close()
    with open(path, "rb") as f:
        pristine_bytes = f.read()
    record = pristine_bytes.index(b'{"text"')
    rng = random.Random(20261214)
    failures = 0
    for _ in range(300):
        damaged = bytearray(pristine_bytes)
        for _ in range(rng.randint(1, 3)):
            damaged[record + rng.randrange(40)] = rng.randrange(0x80, 0x100)
        with open(path, "wb") as f:
            f.write(damaged)
        try:
            DazevizER(path, dim=2, access_mode="read_only").close()
        except RuntimeError as e:
            failures += 1
            assert str(e).startswith("文件损坏 (Corrupted file): JSON"), str(e)
    assert failures > 0


# Which opens each damaged file gets: the manifest is read by immutable opens only; the main and vector
# files, the marker and the log by opens that may repair (read-write) and by opens that must refuse what
# they cannot trust (read-only); the sidecars only decide whether an index is used, so one mode each.
def modes_for(fixture, suffix):
    if suffix == ".manifest.json":
        return ["immutable"]
    if fixture == "indexed":
        return ["read_only"]  # its large files make read-write cases (a flush at close) slow
    if suffix in ("", ".vec", ".flush_ok", ".wal"):
        return ["read_write", "read_only"]
    return ["read_write"]


def damaged_cases(pristine, seed, every_position):
    rng = random.Random(seed)
    # Headers and small records sit at the start of each file: always cover it, then sample the rest.
    always = 64
    per_file = 24
    for fixture, path in sorted(pristine.items()):
        directory, db = os.path.split(path)
        for name in sorted(os.listdir(directory)):
            suffix = name[len(db):]
            if not name.startswith(db) or suffix == ".lock" or suffix not in (FIXTURES[fixture] or [suffix]):
                continue
            size = os.path.getsize(os.path.join(directory, name))
            positions = range(size)
            # The graph index fixture's files are large and slow to copy: fewer of their positions.
            head, sampled = (always, per_file) if fixture != "indexed" else (16, 16)
            if not every_position and size > head:
                positions = list(range(head)) + rng.sample(range(head, size), min(sampled, size - head))
            for mode in modes_for(fixture, suffix):
                case = dict(pristine=directory, db=db, suffix=suffix, mode=mode, dim=DIM)
                for at in positions:
                    yield dict(case, kind="flip", at=at, mask=rng.randrange(1, 256))
                    yield dict(case, kind="truncate", at=at)


class Worker:
    """The child process that runs cases; restarted after a crash or a hang."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def run(self, case):
        """The case's outcome line, or a "CRASH"/"HANG" text."""
        self.process.stdin.write(json.dumps(case) + "\n")
        self.process.stdin.flush()
        while True:
            ready, _, _ = select.select([self.process.stdout], [], [], CASE_TIMEOUT_SECONDS)
            if not ready:
                self.process.kill()
                self.process.wait()
                return "HANG"
            line = self.process.stdout.readline()
            if not line:
                return f"CRASH (exit status {self.process.wait()})"
            if line.startswith(f"done {case['n']} "):
                return line[len(f"done {case['n']} "):].rstrip("\n")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()


def fault_of(case, outcome):
    """Why an outcome is not one the sweep accepts, or None. An open may succeed: damage to what no check
    covers (a vector's bytes, a sidecar the open falls back from) is not seen."""
    if outcome == "ok":
        return None
    if outcome.startswith(("CRASH", "HANG", "FAULT")):
        return outcome
    kind, _, text = outcome.partition(": ")
    expected_kind, prefixes = documented(case["suffix"], case["mode"])
    if kind != expected_kind or not text.startswith(prefixes):
        return f"not the documented {expected_kind}: {outcome}"
    database = os.path.join(case["scratch"], case["db"])
    damaged = database + case["suffix"]
    pair = text.startswith(TORN_PAIR) and case["suffix"] in ("", ".vec", ".flush_ok")
    if not names(text, damaged) and not (pair and names(text, database)):
        return f"does not name {damaged}: {outcome}"
    return None


def test_every_damaged_file_opens_or_fails_with_its_documented_exception_naming_it(pristine, workspace):
    seed = int(os.environ.get("DAZEVIZER_DAMAGE_SEED", "1214"))
    every_position = os.environ.get("DAZEVIZER_DAMAGE_ALL") == "1"
    worker = Worker()
    faults = []
    try:
        for n, case in enumerate(damaged_cases(pristine, seed, every_position)):
            case.update(n=n, scratch=os.path.join(workspace, "case"))
            fault = fault_of(case, worker.run(case))
            if fault is None:
                continue
            faults.append(f"{fault[:400]} <- {case['kind']} of {case['suffix'] or 'main'} at {case['at']}"
                          f" (mask {case.get('mask')}), {case['mode']} open of the {os.path.basename(case['pristine'])}"
                          f" database, DAZEVIZER_DAMAGE_SEED={seed}")
            if worker.process.poll() is not None:
                worker = Worker()
    finally:
        worker.close()
    assert not faults, "\n".join(faults[:40])


# With the main file and the log both damaged, the main file, whose header an open reads before the
# log, is the damage reported.
def test_a_damaged_main_file_is_reported_before_a_damaged_log(tmp_path):
    path = str(tmp_path / "db.dvz")
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, sys
        from dazevizer import DazevizER
        db = DazevizER(sys.argv[1], dim=4)
        db.insert_with_id(1, [1.0] * 4, None)
        db.flush()
        db.insert_with_id(2, [2.0] * 4, None)
        os.kill(os.getpid(), signal.SIGKILL)
    """), path], capture_output=True, text=True, timeout=CASE_TIMEOUT_SECONDS)
    assert child.returncode == -9, child.stderr
    with open(path, "r+b") as main:
        main.write(b"XXXX")
    with open(path + ".wal", "r+b") as log:
        log.seek(4)
        log.write((99).to_bytes(2, "little"))
    before = {name: open(tmp_path / name, "rb").read() for name in os.listdir(tmp_path)}
    with pytest.raises(RuntimeError) as raised:
        DazevizER(path, dim=4)
    assert str(raised.value).startswith("文件损坏 (Corrupted file): 文件魔数无效 (Invalid file magic)")
    assert str(raised.value).endswith(f": {path}")
    assert {name: open(tmp_path / name, "rb").read() for name in os.listdir(tmp_path)} == before
