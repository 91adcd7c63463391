"""search_batch: many queries in one call, results in input order, the interpreter lock released."""
import json
import math
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from conftest import run_child

from dazevizer import DazevizER


def hit_tuples(hits):
    return [(hit.id, hit.score, hit.payload) for hit in hits]


@pytest.fixture
def clustered(open_db):
    """200 nodes of dimension 8 around four centres, and 23 queries near them."""
    rng = np.random.default_rng(7)
    centres = rng.normal(size=(4, 8))
    db = open_db(dim=8)
    vectors = centres[rng.integers(0, 4, 200)] + 0.2 * rng.normal(size=(200, 8))
    db.batch_insert(vectors.astype(np.float32), [{"n": i} for i in range(200)])
    queries = (centres[rng.integers(0, 4, 23)] + 0.2 * rng.normal(size=(23, 8))).astype(np.float32)
    return db, queries


def test_signature():
    assert DazevizER.search_batch.__text_signature__ == (
        "($self, query_vectors, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, parallelism=0)")


@pytest.mark.parametrize("parallelism", [0, 1, 3, 22, 64])
def test_batch_equals_single_searches_in_input_order(clustered, parallelism):
    db, queries = clustered
    options = {"top_k": 7, "min_score": 0.2, "expand_depth": 0}
    expected = [hit_tuples(db.search(q, **options)) for q in queries]
    results = db.search_batch(queries.tolist(), parallelism=parallelism, **options)
    assert [hit_tuples(hits) for hits in results] == expected
    assert any(expected)


def test_batch_takes_a_2d_array_and_tuples_like_a_list(clustered):
    db, queries = clustered
    from_list = db.search_batch(queries.tolist())
    others = (queries, queries.astype(np.float64), np.asfortranarray(queries), queries.astype(">f4"),
              tuple(tuple(q) for q in queries.tolist()), list(queries))
    for same in others:
        assert [hit_tuples(h) for h in db.search_batch(same)] == [hit_tuples(h) for h in from_list]


def test_batch_defaults_match_search(clustered):
    db, queries = clustered
    assert [hit_tuples(h) for h in db.search_batch(queries[:3])] == [hit_tuples(db.search(q)) for q in queries[:3]]


def test_batch_keeps_one_list_per_query_even_when_empty(open_db):
    db = open_db(dim=2)
    db.insert([1.0, 0.0], None)
    results = db.search_batch([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [1.0, 0.0]])
    assert [[hit.id for hit in hits] for hits in results] == [[1], [], [], [1]]
    assert db.search_batch([]) == []
    assert db.search_batch(np.zeros((0, 2), dtype=np.float32)) == []


@pytest.mark.parametrize("queries, kwargs, error, text", [
    ([[1.0, 0.0]], {"top_k": 0}, RuntimeError, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"),
    ([], {"top_k": 0}, RuntimeError, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"),
    ([[1.0, 0.0]], {"parallelism": 65}, RuntimeError, "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"),
    ([], {"parallelism": 65}, RuntimeError, "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"),
    # top_k is checked before parallelism, and both before any query.
    ([[1.0]], {"top_k": 0, "parallelism": 65}, RuntimeError, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"),
    ([[1.0]], {"parallelism": 65}, RuntimeError, "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"),
    ([[1.0, 0.0], [1.0], [math.nan, 0.0]], {}, RuntimeError,
     "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"),
    ([[1.0, 0.0], [math.inf, 0.0], [1.0]], {}, RuntimeError,
     "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"),
    ([[1.0, 0.0]], {"min_score": math.nan}, RuntimeError,
     "无效输入 (Invalid input): 检索配置 min_score 必须是有限数值 (Search config min_score must be finite)"),
    ("ab", {}, TypeError, "Can't extract `str` to `Vec`"),
    (5, {}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ([[1.0, 0.0], "ab"], {}, TypeError, None),
    ([[1.0, 0.0]], {"top_k": -1}, OverflowError, None),
    ([[1.0, 0.0]], {"parallelism": 1.0}, TypeError, "parallelism"),
    ([[1.0, 0.0]], {"min_score": "x"}, TypeError, "min_score"),
])
def test_batch_errors(db, queries, kwargs, error, text):
    db.insert([1.0, 0.0], None)
    with pytest.raises(error) as info:
        db.search_batch(queries, **kwargs)
    if text is not None:
        assert str(info.value) == text or (error is not RuntimeError and text in str(info.value))


MISMATCH = "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 "


@pytest.mark.parametrize("dtype, queries, kwargs, error, text", [
    ("f32", np.ones((3, 1), np.float32), {"top_k": 0}, RuntimeError, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"),
    ("f32", np.ones((3, 1), np.float64), {"parallelism": 65}, RuntimeError,
     "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"),
    ("f16", np.ones((3, 1), np.float32), {}, RuntimeError, MISMATCH + "1"),
    ("f32", np.ones((4, 6))[:, ::2], {}, RuntimeError, MISMATCH + "3"),
    ("u64", np.ones((3, 1), np.uint64), {"top_k": 0}, RuntimeError, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"),
    # Floats for a u64 database can fail to convert, so their conversion still comes first.
    ("u64", np.ones((3, 1), np.float64), {"top_k": 0}, TypeError, None),
])
def test_batch_array_errors_keep_their_order(open_db, dtype, queries, kwargs, error, text):
    db = open_db(dtype=dtype, dim=2)
    with pytest.raises(error) as info:
        db.search_batch(queries, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_batch_array_of_the_wrong_shape_is_refused_before_it_is_copied():
    # Every array here converts without fail for its database: floats and integers of any width for
    # f32, unsigned integers for u64.
    result = run_child("""
        import tempfile
        import numpy as np
        from dazevizer import DazevizER
        dbs = {dtype: DazevizER(tempfile.mkdtemp() + "/db", dim=2, dtype=dtype) for dtype in ("f32", "u64")}
        dbs["f32"].insert([1.0, 0.0], None)
        dbs["u64"].insert([1, 0], None)
        cap_address_space(256 << 20)  # one row each would take gigabytes
        huge = lambda value: np.broadcast_to(value, (10**8, 3))
        for dtype, queries in (("f32", np.empty((10**8, 0), np.float32)), ("f32", huge(np.float32(1.0))),
                               ("f32", huge(np.int32(1))), ("f32", huge(np.float16(1.0))),
                               ("f32", huge(np.int8(-1))), ("u64", huge(np.uint64(1))), ("u64", huge(np.uint16(1)))):
            try:
                dbs[dtype].search_batch(queries)
            except RuntimeError as error:
                print(error)
        for db in dbs.values():
            db.close()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [MISMATCH + "0"] + [MISMATCH + "3"] * 6


# Wrong-shaped batches of every array type and number of dimensions, each with the error it must
# raise: the dimension mismatch, or the conversion error where one comes first. Built in a child under
# a memory cap, where each of 10^7 rows costing even one slot of memory would reach the cap.
WRONG_SHAPES = """
import datetime, json, warnings
import numpy as np
warnings.simplefilter("ignore")  # NumPy's ComplexWarning when a complex number is read as a float
ROWS = 10**7
wide = lambda value, *tail: np.broadcast_to(np.array(value), (ROWS, *tail))
column = lambda dtype: np.empty((ROWS, 0), dtype)
ragged = np.empty(1, object)
ragged[0] = [1.0, 2.0, 3.0]
CASES = [
    ("f32", column(bool)), ("f32", column(np.complex64)), ("f32", column(object)), ("f32", column("S3")),
    ("f32", column("U3")), ("f32", column("M8[s]")), ("f32", column([("a", "f4"), ("b", "i4")])),
    ("f32", column(np.longdouble)), ("f32", np.ones((2 * ROWS, 1), bool)[::2, :0]),
    ("f32", wide(True, 3)), ("f32", wide(1 + 2j, 3)), ("f16", wide(np.complex64(1), 1)),
    ("f32", wide(np.array(1.5, object), 3)), ("f32", wide(np.longdouble(1), 3)), ("f32", wide(b"1.5", 3)),
    ("f32", wide("1.5", 3)), ("f32", wide(np.datetime64(0, "s"), 3)),
    ("f32", wide(np.zeros((), [("a", "f4")]), 3)),
    ("f32", wide(np.float32(1))), ("f32", np.broadcast_to(ragged, (ROWS,))), ("f32", wide(np.float32(1), 3, 1)),
    ("f32", wide(np.float32(1), 0, 4)), ("f32", wide(np.float32(1), 4, 0)),
    ("u64", column(bool)), ("u64", wide(True, 3)), ("u64", wide(np.int8(-1), 3)), ("u64", wide(1.5, 3)),
    ("f32", [[]] * ROWS), ("f32", [[1.0, 2.0, 3.0]] * ROWS), ("f32", [[1.0]] * ROWS + [["x"]]),
]
dbs = {}
for dtype in ("f32", "f16", "u64"):
    dbs[dtype] = DazevizER(tempfile.mkdtemp() + "/db", dim=2, dtype=dtype)
    dbs[dtype].insert([1, 0], None)
cap_address_space(128 << 20)
for dtype, queries in CASES:
    try:
        dbs[dtype].search_batch(queries)
        print(json.dumps(["returned"]))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
"""


def test_batch_of_the_wrong_shape_of_any_type_is_refused_without_a_slot_per_row():
    result = run_child("import tempfile\nfrom dazevizer import DazevizER\n" + WRONG_SHAPES, timeout=600)
    assert result.returncode == 0, result.stderr
    answers = [json.loads(line) for line in result.stdout.splitlines()]
    mismatch = lambda length: ["RuntimeError", MISMATCH + str(length)]
    not_a_number = lambda name: ["TypeError", f"must be real number, not {name}"]
    assert answers == [
        *[mismatch(0)] * 9,
        mismatch(3), mismatch(3), mismatch(1), mismatch(3), mismatch(3),
        not_a_number("bytes_"), not_a_number("str_"), not_a_number("datetime64"), not_a_number("void"),
        ["TypeError", "'float32' object cannot be converted to a vector"], mismatch(3),
        not_a_number("ndarray"), mismatch(0), not_a_number("ndarray"),
        mismatch(0), ["TypeError", "'bool' object cannot be interpreted as an integer"],
        ["OverflowError", "can't convert negative int to unsigned"],
        ["TypeError", "'float64' object cannot be interpreted as an integer"],
        mismatch(0), mismatch(3), not_a_number("str"),
    ]


@pytest.mark.parametrize("dtype, queries, error, text", [
    ("f16", [[1.0, 0.0], [70000.0, 0.0]], RuntimeError, "Query vector contains NaN or Infinity"),
    ("u64", [[1, 2], [3, -1]], OverflowError, None),
    ("u64", [[1, 2], [3, 0.5]], TypeError, None),
])
def test_batch_conversion_by_element_type(open_db, dtype, queries, error, text):
    db = open_db(dtype=dtype, dim=2)
    with pytest.raises(error) as info:
        db.search_batch(queries)
    if text:
        assert text in str(info.value)


def test_u64_batch_scores_are_equal_bit_counts(open_db):
    db = open_db(dtype="u64", dim=2)
    db.insert([2**64 - 1, 0], None)
    [[hit]] = db.search_batch(np.array([[2**64 - 1, 0]], dtype=np.uint64), min_score=0.0)
    assert hit.score == 128


def test_batch_after_close_and_on_readers(path):
    db = DazevizER(path, dim=2)
    db.insert([1.0, 0.0], None)
    db.close()
    with pytest.raises(RuntimeError, match=r"^数据库已关闭 \(Database closed\)$"):
        db.search_batch([[1.0, 0.0]])
    reader = DazevizER(path, access_mode="read_only")
    try:
        assert [[h.id for h in hits] for hits in reader.search_batch([[1.0, 0.0]] * 3)] == [[1]] * 3
    finally:
        reader.close()


# Counts how far another thread gets during the batch.
@pytest.mark.serial
def test_python_threads_run_while_a_batch_searches(open_db):
    # With the switch interval raised so far that the interpreter never takes its lock from a thread by
    # itself, the counting thread, which keeps handing the lock over and asking for it again, gets it
    # only where this thread gives it up: inside the batch. Once in, it keeps the lock until it has
    # counted, so the batch cannot have returned before.
    rng = np.random.default_rng(3)
    db = open_db(dim=64)
    db.batch_insert(rng.normal(size=(5000, 64)).astype(np.float32), [None] * 5000)
    # A list, not an array: the engine's shape check of an array runs without the lock before the batch.
    queries = rng.normal(size=(4000, 64)).tolist()
    in_batch = threading.Event()
    counted = []

    def count():
        while not in_batch.is_set():
            time.sleep(0)
        counted.extend(range(1000))

    counter = threading.Thread(target=count, daemon=True)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        counter.start()
        in_batch.set()
        results = db.search_batch(queries, top_k=1, min_score=-1.0, parallelism=1)
        counted_during_the_batch = len(counted)
    finally:
        sys.setswitchinterval(previous)
        in_batch.set()
        counter.join(60)
    assert len(results) == 4000
    assert counted_during_the_batch == 1000


BATCH_IN_CHILD = """
import json, sys
from dazevizer import DazevizER
db = DazevizER(sys.argv[1], dim=8)
results = db.search_batch(json.loads(sys.argv[2]), top_k=7, min_score=-1.0, parallelism=8)
print(json.dumps([[[hit.id, hit.score] for hit in hits] for hits in results]))
"""


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_batch_on_one_allowed_processor_prints_nothing_and_finds_the_same(path):
    # The pool runs one thread per processor the process may use: here the calling thread alone.
    rng = np.random.default_rng(5)
    queries = rng.normal(size=(23, 8)).tolist()
    db = DazevizER(path, dim=8)
    db.batch_insert(rng.normal(size=(300, 8)).astype(np.float32), [None] * 300)
    expected = [[[hit.id, hit.score] for hit in hits]
                for hits in db.search_batch(queries, top_k=7, min_score=-1.0, parallelism=8)]
    db.close()
    child = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", BATCH_IN_CHILD, path, json.dumps(queries)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    assert json.loads(child.stdout) == expected
