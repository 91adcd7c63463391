"""Fixtures the Python tests share: a database path, databases closed when the test ends, a small
filled database for the hook tests, a hook that pauses a search, a runner of code in a child
interpreter (for calls that may crash or exhaust memory), and a call run on a thread of its own."""
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import dazevizer
from dazevizer import DazevizER

# Defined in every child: caps the child's address space at what it maps now plus `extra` bytes, so a
# call that would take more raises MemoryError (or crashes) there instead of loading the machine.
CHILD_PRELUDE = """
import os, resource
def cap_address_space(extra):
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


def run_child(code, *args, timeout=300, preload=None):
    """Runs `code` (dedented, after CHILD_PRELUDE) with `args` in a fresh interpreter importing this
    dazevizer, with the library `preload` loaded ahead of the others when given."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent))
    if preload is not None:
        env["LD_PRELOAD"] = str(preload)
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code), *args],
                          capture_output=True, text=True, env=env, timeout=timeout)


def bad_endings(code, folder, runs=20, at_a_time=4):
    """Runs `code` (dedented) `runs` times in fresh interpreters importing this dazevizer, a few at a time,
    each given a database path in `folder`; returns (exit status, stderr) of the runs that did not end
    with status 0 and without a fatal error within two minutes."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent))
    endings = []
    for first in range(0, runs, at_a_time):
        children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(folder / f"{run}.dvz")],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    for run in range(first, min(first + at_a_time, runs))]
        for child in children:
            try:
                _, stderr = child.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                stderr = "hang\n" + child.communicate()[1]
            endings.append((child.returncode, stderr))
    return [(status, stderr) for status, stderr in endings if status != 0 or "Fatal Python error" in stderr]


def run_threads_for(seconds, stop, threads):
    """Starts `threads`, lets them run for `seconds`, sets the event `stop` they watch and joins them; a
    thread still alive a minute later fails the test."""
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)


def in_thread(function):
    """Starts `function` on a new thread; the returned dict receives its "value" or "error"."""
    outcome = {}

    def body():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: needs the machine to itself (it times, counts threads or loads every processor); "
        "`make test-python` runs these one at a time after the others have run in parallel")


def close_quietly(handle):
    # A test may have closed the handle itself, or left it unable to flush on purpose.
    try:
        handle.close()
    except RuntimeError:
        pass


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.dvz")


@pytest.fixture
def db(path):
    handle = DazevizER(path, dim=2)
    yield handle
    close_quietly(handle)


@pytest.fixture
def open_db(tmp_path):
    """A factory of databases at fresh paths: open_db(dtype="f32", dim=4, **options)."""
    opened = []

    def make(dtype="f32", dim=4, **options):
        handle = DazevizER(str(tmp_path / f"db{len(opened)}.dvz"), dim=dim, dtype=dtype, **options)
        opened.append(handle)
        return handle

    yield make
    for handle in opened:
        close_quietly(handle)


# Four unit vectors around the circle: the nearest to (1, 0) are 1, 2, 3, 4 in that order.
FOUR_POINTS = {1: [1.0, 0.0], 2: [0.8, 0.6], 3: [0.0, 1.0], 4: [-1.0, 0.0]}


@pytest.fixture
def filled(db):
    """`db` holding FOUR_POINTS under their ids, each with the payload {"n": id}."""
    for node_id, vector in FOUR_POINTS.items():
        db.insert_with_id(node_id, vector, {"n": node_id})
    return db


class Gate:
    """A hook whose first on_post_recall says it is inside, then waits (without the interpreter lock)
    until the test lets it go; later calls pass straight through."""

    def __init__(self):
        self.inside = threading.Event()
        self.go = threading.Event()
        self.first = True

    def on_post_recall(self, hits, ctx):
        if self.first:
            self.first = False
            self.inside.set()
            self.go.wait(60)


# The start of a child script (argv: a database path and a count) that leaves exactly that many
# descriptors free under a low limit; `held` keeps the rest, for the script to give back.
WITH_SPARE_DESCRIPTORS = """
    import os, resource, sys
    from dazevizer import DazevizER
    path, spare = sys.argv[1], int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = []
    try:
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    for _ in range(spare):
        os.close(held.pop())
"""
