"""A writer short of descriptors: what it holds only to check its files' names (the data files, the
directory watch) gives way to every step that needs a descriptor, so it opens, writes, flushes and
closes wherever a writer holding only its lock file and its log could; where nothing can work, the
error names the file or directory it could not open."""
import os
import re
import textwrap

import pytest

from conftest import WITH_SPARE_DESCRIPTORS, run_child

# The child runs a writer's life with `spare` descriptors free and prints each step that passed, the
# failing one with its error last.
LIFE = textwrap.dedent(WITH_SPARE_DESCRIPTORS + """
    steps = []
    def step(name, call):
        try:
            steps.append((name, call()))
            return True
        except RuntimeError as error:
            steps.append((name, str(error)))
            return False
    def life(first_id):
        opened = []
        if not step("open", lambda: opened.append(DazevizER(path, dim=4))):
            return False
        db = opened[0]
        return all(step(name, call) for name, call in (
            ("insert", lambda: db.insert_with_id(first_id, [1.0] * 4, {"n": first_id})), ("flush", db.flush),
            ("insert", lambda: db.insert_with_id(first_id + 1, [1.0] * 4, None)), ("close", db.close)))
    if life(100):
        life(200)
    print(repr(steps))
""")

STEPS = ["open", "insert", "flush", "insert", "close"] * 2
# Descriptors a writer that holds only its lock file and its log needs beside those in use, from the
# open of a new database through its flush, close and a second open in the same process.
ENOUGH = 4


def existing(path):
    child = run_child("""
        import sys
        from dazevizer import DazevizER
        db = DazevizER(sys.argv[1], dim=4)
        for node_id in range(1, 4):
            db.insert_with_id(node_id, [float(node_id)] * 4, {"n": node_id})
        db.close()
    """, path)
    assert child.returncode == 0, child.stderr


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs Linux")
@pytest.mark.parametrize("kind", ["new", "existing"])
def test_a_writer_works_wherever_its_lock_and_log_leave_room(tmp_path, kind):
    for spare in range(ENOUGH + 4):
        folder = tmp_path / str(spare)
        folder.mkdir()
        path = str(folder / "db.dvz")
        if kind == "existing":
            existing(path)
        child = run_child(LIFE, path, str(spare), timeout=60)
        assert child.returncode == 0, child.stderr
        steps = eval(child.stdout.strip())  # noqa: S307 - the child's own repr
        if spare >= ENOUGH:
            assert [name for name, _ in steps] == STEPS and all(error is None for _, error in steps), (spare, steps)
            continue
        *passed, (failed, error) = steps
        assert all(error is None for _, error in passed), (spare, steps)
        assert re.search(re.escape(str(folder)) + r"[^ ]*: Too many open files", error), (spare, failed, error)
