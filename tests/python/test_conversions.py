import inspect
import math
import sys

import numpy as np
import pytest

from dazevizer import DazevizER


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floatable:
    def __float__(self):
        return 2.5


# payload given -> payload read back
ROUND_TRIPS = [
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    (True, True),
    (1, 1),
    (1.0, 1.0),
    (-(2**63), -(2**63)),
    (2**63 - 1, 2**63 - 1),
    (2**63, 9223372036854775808.0),
    (2**64, 18446744073709551616.0),
    (10**400, None),
    (float("nan"), None),
    (float("inf"), None),
    (float("-inf"), None),
    ([1, (2, 3), {4}, b"x", None], [1, None, None, None, None]),
    ({1: "int key", "x": 1, ("t",): 2}, {"x": 1}),
    (Indexable(7), 7),
    (Indexable(2**64), 18446744073709551616.0),
    (Floatable(), 2.5),
    ("\ud800", None),
    ("text ✓", "text ✓"),
    (np.bool_(True), True),
    (np.int64(-5), -5),
    (np.float32(0.5), 0.5),
    ({"nested": {"z": [1, {"y": False}]}}, {"nested": {"z": [1, {"y": False}]}}),
]


@pytest.mark.parametrize("given,expected", ROUND_TRIPS)
def test_payload_round_trip(open_db, given, expected):
    db = open_db()
    node = db.insert([1, 0, 0, 0], given)
    got = db.get_payload(node)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == sorted(got)


def test_bool_int_and_float_stay_distinct(open_db):
    db = open_db()
    node = db.insert([1, 0, 0, 0], {"b": True, "i": 1, "f": 1.0})
    got = db.get_payload(node)
    assert [type(got[k]) for k in "bif"] == [bool, int, float]


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_payload_nesting_limit(open_db):
    db = open_db()
    deepest = nested_list(127)
    node = db.insert([1, 0, 0, 0], deepest)
    assert db.get_payload(node) == deepest
    with pytest.raises(ValueError, match="127"):
        db.insert([1, 0, 0, 0], nested_list(128))
    assert len(db) == 1


@pytest.mark.parametrize("make_payload", [
    lambda: nested_list(100_000),
    lambda: (lambda l: (l.append(l), l)[1])([]),
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
])
def test_hostile_payloads_raise_instead_of_crashing(open_db, make_payload):
    db = open_db()
    with pytest.raises((ValueError, RecursionError)):
        db.insert([1, 0, 0, 0], make_payload())
    with pytest.raises((ValueError, RecursionError)):
        db.update_payload(1, make_payload())
    assert len(db) == 0


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 counts C recursion apart from the Python limit")
def test_conversion_honours_the_interpreter_recursion_limit(open_db):
    db = open_db()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 40)
    try:
        with pytest.raises(RecursionError):
            db.insert([1, 0, 0, 0], nested_list(100))
    finally:
        sys.setrecursionlimit(limit)
    assert len(db) == 0


def test_payload_read_back_beyond_python_int_range(open_db):
    # A stored unsigned integer above 2^63 - 1 (from an exact $inc) reads back as a float.
    db = open_db()
    node = db.insert([1, 0, 0, 0], {"n": 2**63 - 1})
    db.patch_payload(node, {"$inc": {"n": 1}})
    assert db.get_payload(node) == {"n": 9223372036854775808.0}


@pytest.mark.parametrize("dtype,bad,error", [
    ("f32", "abcd", TypeError),
    ("f32", 5, TypeError),
    ("f32", [1, "x", 0, 0], TypeError),
    ("f32", [10**400, 0, 0, 0], OverflowError),
    ("u64", [1.5, 0, 0, 0], TypeError),
    ("u64", [-1, 0, 0, 0], OverflowError),
    ("u64", [2**64, 0, 0, 0], OverflowError),
    ("u64", np.array([1.0, 2.0, 3.0, 4.0]), TypeError),
])
def test_vector_argument_errors(open_db, dtype, bad, error):
    db = open_db(dtype)
    with pytest.raises(error) as info:
        db.insert(bad, None)
    if error is TypeError:
        assert "vector" in str(info.value)
    else:
        assert "vector" not in str(info.value)
    assert len(db) == 0


@pytest.mark.parametrize("dtype,given,expected", [
    ("f32", (0.1, 1, True, Floatable()), [0.10000000149011612, 1.0, 1.0, 2.5]),
    ("f32", b"\x01\x02\x03\x04", [1.0, 2.0, 3.0, 4.0]),
    ("f16", [0.1, 1, 2, 3], [0.0999755859375, 1.0, 2.0, 3.0]),
    ("u64", [True, Indexable(2**64 - 1), 0, np.uint64(7)], [1, 2**64 - 1, 0, 7]),
])
def test_vector_elements_convert_by_element_type(open_db, dtype, given, expected):
    db = open_db(dtype)
    node = db.insert(given, None)
    assert db.get(node).vector == expected


@pytest.mark.parametrize("dtype,component", [("f32", 1e39), ("f16", 65520.0), ("f16", 70000.0), ("f32", math.nan)])
def test_vector_components_out_of_range_are_refused_as_non_finite(open_db, dtype, component):
    db = open_db(dtype)
    with pytest.raises(RuntimeError, match="非法向量"):
        db.insert([component, 0, 0, 0], None)


@pytest.mark.parametrize("dtype,arrays", [
    ("f32", [np.float32, np.float64]),
    ("f16", [np.float32, np.float64]),
    ("u64", [np.uint64]),
])
def test_one_dimensional_arrays_give_the_list_values(open_db, dtype, arrays):
    db = open_db(dtype)
    rng = np.random.default_rng(3)
    for kind in arrays:
        if kind is np.uint64:
            rows = rng.integers(0, 2**64 - 1, size=(4, 4), dtype=np.uint64, endpoint=True)
        else:
            rows = (rng.normal(size=(4, 4)) * 1e3).astype(kind)
        for row in rows:
            assert db.get(db.insert(row, None)).vector == db.get(db.insert(row.tolist(), None)).vector
    strided = np.arange(16, dtype=np.float64).reshape(4, 4)[:, 1]
    if dtype != "u64":
        assert db.get(db.insert(strided, None)).vector == [1.0, 5.0, 9.0, 13.0]
        assert db.get(db.insert(np.arange(4, dtype=np.int32), None)).vector == [0.0, 1.0, 2.0, 3.0]


def test_sync_mode_text_is_exact(tmp_path):
    with pytest.raises(ValueError) as info:
        DazevizER(str(tmp_path / "x.dvz"), dim=4, sync_mode="Full")
    assert str(info.value) == "不支持的同步模式 (Unsupported sync_mode): 'Full'。请使用 'full', 'normal' 或 'off'"
