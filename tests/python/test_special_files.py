"""A FIFO, a socket or a device at one of a database's names: the open fails at once with an error naming
that file and changes nothing, while other threads go on opening databases and forking. A FIFO would
block an open that reads it, so each case runs in a child interpreter with a timeout."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import run_child

NOT_REGULAR = "数据库文件不是普通文件 (Database file is not a regular file): "

BUILD_DATABASE = """
    import sys
    from dazevizer import DazevizER
    path = sys.argv[1]
    db = DazevizER(path, dim=18, load_text_index=True)  # more than 16 floats a row, so it gets an index
    # Enough nodes for the first search to build the graph index, which the flush writes out.
    db.batch_insert([[float(i % 7), float(i % 11), 1.0, -1.0] + [0.0] * 14 for i in range(10000)],
                    [{"i": i} for i in range(10000)])
    db.index_text(1, "alpha beta")
    db.build_text_index()
    db.search([1.0] * 18, top_k=3)
    db.flush()
    db.publish_generation_manifest("g1")
    del db  # dropped without close, so the files stay as published
"""

# The names each access mode reads; the lock file is the lock of readers and writers only, the manifest
# is read by immutable opens only.
ALL_MODES = ("read_write", "read_only", "immutable")
READERS = {
    "": ALL_MODES,
    ".vec": ALL_MODES,
    ".wal": ALL_MODES,
    ".lock": ("read_write", "read_only"),
    ".dtype": ("read_write", "read_only"),
    ".flush_ok": ALL_MODES,
    ".tarvik": ALL_MODES,
    ".tarvik.meta": ALL_MODES,
    ".text": ALL_MODES,
    ".text.meta": ALL_MODES,
    ".manifest.json": ("immutable",),
}
CASES = [(suffix, mode, "fifo") for suffix, modes in READERS.items() for mode in modes] + [
    ("", "read_write", "socket"),
    (".wal", "read_write", "device"),
    (".vec", "read_only", "device"),
]

# One case: while another thread opens an unrelated database and forks, open the database whose file
# is not regular. Prints what the open raised, whether the other thread finished, and whether the
# directory is as it was.
OPEN_BESIDE_OTHERS = """
    import json, os, sys, threading
    from dazevizer import DazevizER

    directory, other_directory, mode = sys.argv[1], sys.argv[2], sys.argv[3]

    def listing():
        return sorted((name, os.lstat(os.path.join(directory, name)).st_size, os.lstat(os.path.join(directory, name)).st_mtime_ns)
                      for name in os.listdir(directory))

    def open_elsewhere_and_fork(done):
        for i in range(3):
            other = DazevizER(os.path.join(other_directory, f"o{i}.dvz"), dim=2)
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            other.close()
        done.append(True)

    before = listing()
    done = []
    other = threading.Thread(target=open_elsewhere_and_fork, args=(done,))
    other.start()
    try:
        DazevizER(os.path.join(directory, "db.dvz"), dim=18, access_mode=mode, load_text_index=True)
        outcome = "opened"
    except Exception as error:  # noqa: BLE001 - the parent judges every outcome
        outcome = [type(error).__name__, str(error)]
    other.join(60)
    print(json.dumps({"outcome": outcome, "others_finished": done == [True], "unchanged": listing() == before}))
"""


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    directory = tmp_path_factory.mktemp("pristine")
    path = str(directory / "db.dvz")
    subprocess.run([sys.executable, "-c", textwrap.dedent(BUILD_DATABASE), path], check=True, timeout=300)
    assert all(os.path.exists(path + suffix) for suffix in READERS)
    return directory


def put_special_file(path, kind):
    os.unlink(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.symlink("/dev/null", path)
    else:
        # A socket's path must be short: bind it in a short directory and move it into place.
        short = tempfile.mkdtemp()
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(os.path.join(short, "s"))
        os.rename(os.path.join(short, "s"), path)  # the name stays a socket
        os.rmdir(short)


@pytest.mark.parametrize("suffix, mode, kind", CASES)
def test_a_file_that_is_not_regular_fails_the_open_naming_it(pristine, tmp_path, suffix, mode, kind):
    directory = tmp_path / "db"
    shutil.copytree(pristine, directory)
    (tmp_path / "other").mkdir()
    special = str(directory / "db.dvz") + suffix
    put_special_file(special, kind)
    child = run_child(OPEN_BESIDE_OTHERS, str(directory), str(tmp_path / "other"), mode, timeout=60)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    assert result["outcome"] == ["RuntimeError", "I/O 错误 (I/O error): " + NOT_REGULAR + special]
    assert result["others_finished"] and result["unchanged"]
