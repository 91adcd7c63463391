import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from dazevizer import DazevizER


V = [1.0, 0.0]


def test_batch_insert_returns_ids_in_order(db):
    db.insert_with_id(7, V, None)
    assert db.batch_insert([V, V, V], [{"i": 0}, {"i": 1}, {"i": 2}]) == [8, 9, 10]
    assert [db.get_payload(i)["i"] for i in (8, 9, 10)] == [0, 1, 2]
    assert db.batch_insert([], []) == []
    assert db.batch_insert_with_ids((100, 50), [V, V], [None, None]) is None
    assert db.batch_insert_with_ids([], [], []) is None
    assert db.insert(V, None) == 101


@pytest.mark.parametrize("call,error,text", [
    (lambda db: db.batch_insert((V,), [None]), TypeError, "vectors"),
    (lambda db: db.batch_insert([V], (None,)), TypeError, "payloads"),
    (lambda db: db.batch_insert((V,), [None, None]), TypeError, "vectors"),
    (lambda db: db.batch_insert([V], [None, None]), ValueError, "vectors and payloads must have the same length"),
    (lambda db: db.batch_insert(np.zeros((2, 2)), [None]), ValueError, "vectors and payloads must have the same length"),
    (lambda db: db.batch_insert_with_ids([1], [V, V], [None, None]), ValueError,
     "ids, vectors and payloads must have the same length"),
    (lambda db: db.batch_insert_with_ids("12", [V], [None]), TypeError, "ids"),
    (lambda db: db.batch_insert_with_ids([-1], [V], [None]), OverflowError, None),
    (lambda db: db.batch_insert([V, V, "ab"], [None] * 3), TypeError, None),
    (lambda db: db.batch_insert([V, V, [1.0, "x"]], [None] * 3), TypeError, None),
])
def test_argument_errors_insert_nothing(db, call, error, text):
    with pytest.raises(error) as info:
        call(db)
    if text:
        assert text in str(info.value)
    assert len(db) == 0


def test_element_errors_name_no_argument(tmp_path):
    db = DazevizER(str(tmp_path / "u.dvz"), dim=2, dtype="u64")
    with pytest.raises(OverflowError):
        db.batch_insert([[1, 2], [3, -4]], [None, None])
    with pytest.raises(TypeError) as info:
        db.batch_insert([[1, 2], [3, 4.5]], [None, None])
    assert "argument" not in str(info.value)
    with pytest.raises(TypeError):
        db.batch_insert(np.ones((2, 2)), [None, None])  # floats on a u64 database
    assert len(db) == 0
    db.close()


@pytest.mark.parametrize("call", [
    lambda db: db.batch_insert([V, [1.0]], [None, None]),
    lambda db: db.batch_insert([V, [float("inf"), 0.0]], [None, None]),
    lambda db: db.batch_insert([V, V], [None, "x" * 8388607]),
    lambda db: db.batch_insert_with_ids([5, 5], [V, V], [None, None]),
    lambda db: db.batch_insert_with_ids([5, 0], [V, V], [None, None]),
    lambda db: db.batch_insert_with_ids([5, 1], [V, V], [None, None]),
])
def test_engine_refusal_rejects_the_whole_batch(db, call):
    db.insert(V, None)
    with pytest.raises(RuntimeError):
        call(db)
    assert db.all_node_ids() == [1]
    assert db.insert(V, None) == 2


def test_read_only_and_closed_batches_raise_the_commit_error(path):
    db = DazevizER(path, dim=2)
    db.close()
    with pytest.raises(RuntimeError, match="数据库已关闭"):
        db.batch_insert([], [])
    ro = DazevizER(path, dim=2, access_mode="read_only")
    with pytest.raises(RuntimeError, match="transaction commit"):
        ro.batch_insert_with_ids([], [], [])


def vector_cases(dtype):
    rng = np.random.default_rng(7)
    if dtype == "u64":
        data = rng.integers(0, 2**64 - 1, size=(5, 4), dtype=np.uint64, endpoint=True)
        return [data]
    raw = rng.normal(size=(5, 4)) * np.array([1, 1e-3, 1e2, 1e4])
    return [raw.astype(np.float32), raw.astype(np.float64)]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_numpy_and_lists_give_identical_vectors(open_db, dtype):
    for array in vector_cases(dtype):
        from_numpy = open_db(dtype)
        from_lists = open_db(dtype)
        ids_numpy = from_numpy.batch_insert(array, [None] * len(array))
        ids_lists = from_lists.batch_insert([[x.item() for x in row] for row in array], [None] * len(array))
        single = from_numpy.insert(array[0], None)
        single_list = from_lists.insert([x.item() for x in array[0]], None)
        for a, b in zip(ids_numpy + [single], ids_lists + [single_list]):
            assert from_numpy.get(a).vector == from_lists.get(b).vector
        if dtype == "f32":
            assert from_numpy.get(ids_numpy[0]).vector == [float(x) for x in array[0].astype(np.float32)]


def test_numpy_arrays_that_are_not_contiguous_or_of_other_types(open_db):
    db = open_db()
    base = np.arange(16, dtype=np.float64).reshape(4, 4)
    ids = db.batch_insert(base.T, [None] * 4)  # Fortran order: read row by row
    assert [db.get(i).vector for i in ids] == base.T.tolist()
    node = db.insert(np.arange(4, dtype=np.int32), None)
    assert db.get(node).vector == [0.0, 1.0, 2.0, 3.0]
    node = db.insert(base[:, 1], None)  # strided column
    assert db.get(node).vector == [1.0, 5.0, 9.0, 13.0]


CHILD = """
import sys
import numpy as np
from dazevizer import DazevizER
db = DazevizER(sys.argv[1], dim=8, sync_mode="full")
rows = np.random.default_rng(1).normal(size=(100_000, 8)).astype(np.float32)
print("ready", flush=True)
while True:
    db.batch_insert(rows, [{"i": i} for i in range(len(rows))])
    print("batch", flush=True)
"""


def test_batch_killed_mid_write_leaves_whole_batches(path):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), path], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        assert child.stdout.readline().strip() == "batch"  # one whole batch is durable
        time.sleep(0.05)  # then kill somewhere inside a later batch
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(timeout=60)
    db = DazevizER(path, dim=8)
    count = len(db)
    assert count > 0 and count % 100_000 == 0
    assert db.get_payload(count) == {"i": 99_999}
    db.close()
