import pytest

from dazevizer import DazevizER

INVALID = "无效输入 (Invalid input): "


V = [1.0, 0.0]
U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1

# payload before, patch, payload after
PATCHES = [
    ({"a": 1, "b": 2}, {"$set": {"a": 5}, "$unset": {"b": True}}, {"a": 5}),
    ({"a": 1}, {"name": "Bob"}, {"a": 1, "name": "Bob"}),
    ({}, {"name": "Bob", "$set": {"visits": 1}}, {"visits": 1}),
    ({}, {"$sett": {"x": 1}}, {"$sett": {"x": 1}}),
    ({}, {"$set": {"a": 1}, "$inc": {"a": 2}}, {"a": 3}),
    ({}, {"$set": {"a": 1}, "$unset": {"a": 1}}, {}),
    ({"n": {"x": 1}}, {"$set": {"n.x": 2, "n": {"y": 3}}}, {"n": {"y": 3}, "n.x": 2}),
    ({"a": 1}, {"$set": 1}, {"a": 1}),
    ({"a": 1}, {"$set": {}}, {"a": 1}),
    ({"a": 1}, {}, {"a": 1}),
    # $inc: numbers of either kind, non-numbers counting as 0
    ({}, {"$inc": {"v": 1}}, {"v": 1}),
    ({"v": 1.5}, {"$inc": {"v": 0.5}}, {"v": 2}),
    ({"v": 1}, {"$inc": {"v": 0.5}}, {"v": 1.5}),
    ({"v": "s"}, {"$inc": {"v": 1}}, {"v": 1}),
    ({"v": 3.0}, {"$inc": {"v": "s"}}, {"v": 3}),
    ({"v": 7}, {"$inc": {"v": True}}, {"v": 7}),
    ({"v": -5}, {"$inc": {"v": 3}}, {"v": -2}),
    ({"v": 5}, {"$inc": {"v": -7}}, {"v": -2}),
    # exact integer arithmetic over the whole signed and unsigned range
    ({"v": 2**53}, {"$inc": {"v": 1}}, {"v": 2**53 + 1}),
    ({"v": I64_MAX}, {"$inc": {"v": 1}}, {"v": 9223372036854775808.0}),
    ({"v": -(2**63)}, {"$inc": {"v": I64_MAX}}, {"v": -1}),
    ({"v": I64_MAX}, {"$inc": {"v": I64_MAX}}, {"v": float(U64_MAX - 1)}),
]


@pytest.mark.parametrize("before,patch,after", PATCHES)
def test_patch_table(db, before, patch, after):
    node = db.insert(V, before)
    assert db.patch_payload(node, patch) is None
    got = db.get_payload(node)
    assert got == after
    assert [type(got[k]) for k in sorted(got)] == [type(after[k]) for k in sorted(after)]


def test_exact_integer_increment_up_to_the_unsigned_limit(db):
    node = db.insert(V, {"v": I64_MAX})
    db.patch_payload(node, {"$inc": {"v": I64_MAX}})
    db.patch_payload(node, {"$inc": {"v": 1}})  # 2^64 - 1, read back as a float
    db.patch_payload(node, {"$inc": {"v": -(2**63)}})
    assert db.get_payload(node) == {"v": I64_MAX}


# steps applied first, then the increment that must be refused
@pytest.mark.parametrize("start,steps,refused", [
    (I64_MAX, [I64_MAX, 1], 1),  # past 2^64 - 1
    (-(2**63), [], -1),  # below -2^63
    (1e308, [], 1e308),  # infinite float sum
])
def test_increment_overflow_is_refused_and_changes_nothing(db, start, steps, refused):
    node = db.insert(V, {"v": start})
    for step in steps:
        db.patch_payload(node, {"$inc": {"v": step}})
    before = db.get_payload(node)
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(node, {"$set": {"other": 1}, "$inc": {"v": refused}})
    assert str(info.value).startswith(INVALID)
    assert "$inc" in str(info.value)
    assert db.get_payload(node) == before


@pytest.mark.parametrize("payload", [[1], "s", 3, True, None])
def test_non_object_payload_cannot_be_patched(db, payload):
    node = db.insert(V, payload)
    for patch in ({"$set": {"a": 1}}, [1]):
        with pytest.raises(RuntimeError) as info:
            db.patch_payload(node, patch)
        assert str(info.value) == INVALID + "Payload 不是 JSON 对象"


def test_patch_errors_in_order(db):
    node = db.insert(V, {})
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(999, [1])
    assert str(info.value) == "节点不存在 (Node not found): 999"
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(node, [1])
    assert str(info.value) == INVALID + "patch_payload 的 patch 参数必须是 JSON 对象"
    with pytest.raises(TypeError, match="id"):
        db.patch_payload("1", {})


def test_patch_past_the_payload_limit_keeps_the_old_payload(db):
    node = db.insert(V, {"a": "x" * 4_000_000})
    with pytest.raises(RuntimeError, match="Payload 过大"):
        db.patch_payload(node, {"$set": {"b": "y" * 4_400_000}})
    assert set(db.get_payload(node)) == {"a"}


def test_patch_doc(db):
    doc = DazevizER.patch_payload.__doc__.split("\n")
    assert doc[0] == "部分更新节点 Payload（$set / $inc / $unset）"
    assert doc[5] == "```python"
    assert doc[-2].endswith("  # 简写，等价于 $set")
