import pytest

from conftest import close_quietly
from dazevizer import DazevizER, ReadOnlyError

READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): "
CLOSED = "数据库已关闭 (Database closed)"
INVALID = "无效输入 (Invalid input): "
NOT_FOUND = "节点不存在 (Node not found): "


@pytest.fixture
def db(path):
    handle = DazevizER(path, dim=3)
    yield handle
    close_quietly(handle)


V = [1.0, 0.0, 0.0]


def runtime_text(call):
    with pytest.raises(RuntimeError) as info:
        call()
    return str(info.value)


def test_automatic_ids_follow_the_counter(db):
    assert [db.insert(V, None) for _ in range(3)] == [1, 2, 3]
    assert db.insert_with_id(100, V, None) is None
    assert db.insert(V, None) == 101
    db.insert_with_id(50, V, None)
    assert db.insert(V, None) == 102


@pytest.mark.parametrize("call,text", [
    (lambda db: db.insert_with_id(0, V, None), INVALID + "节点 ID 0 为内部保留值"),
    (lambda db: db.insert_with_id(1, V, None), "节点已存在 (Node already exists): 1"),
    (lambda db: db.insert_with_id(2**64 - 1, V, None), INVALID + "节点 ID 空间已耗尽"),
    (lambda db: db.insert([1.0, 0.0], None), "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"),
    (lambda db: db.update_vector([1.0], 999), "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 1"),
    (lambda db: db.update_vector(V, 999), NOT_FOUND + "999"),
    (lambda db: db.delete(999), NOT_FOUND + "999"),
    (lambda db: db.update_payload(999, {}), NOT_FOUND + "999"),
    (lambda db: db.link(998, 999), NOT_FOUND + "998"),
    (lambda db: db.link(1, 999), NOT_FOUND + "999"),
    (lambda db: db.link(1, 1, weight=float("inf")), INVALID + "边权重必须是有限浮点数 (Edge weight must be finite)"),
    (lambda db: db.link(1, 1, weight=1e39), INVALID + "边权重必须是有限浮点数 (Edge weight must be finite)"),
    (lambda db: db.unlink(999, 1), NOT_FOUND + "999"),
    (lambda db: db.unlink(999, 1, "related"), NOT_FOUND + "999"),
    (lambda db: db.insert(V, "x" * (8388608 - 1)), "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节"),
])
def test_engine_refusals_are_runtime_errors_and_change_nothing(db, call, text):
    db.insert(V, {"keep": True})
    assert runtime_text(lambda: call(db)) == text
    assert len(db) == 1
    assert db.get_payload(1) == {"keep": True}
    assert db.get_edges(1) == []


def test_payload_limit_is_inclusive(db):
    node = db.insert(V, "x" * (8388608 - 2))  # the quotes make 8388608 bytes
    assert len(db.get_payload(node)) == 8388606


@pytest.mark.parametrize("call,error,names", [
    (lambda db: db.insert("abc", None), TypeError, "vector"),
    (lambda db: db.insert_with_id(-1, V, None), OverflowError, None),
    (lambda db: db.insert_with_id(1.0, V, None), TypeError, "id"),
    (lambda db: db.link(1, "2"), TypeError, "dst"),
    (lambda db: db.link(1, 2, label=None), TypeError, "label"),
    (lambda db: db.link(1, 2, weight="1"), TypeError, "weight"),
    (lambda db: db.unlink(1, 2, label=3), TypeError, "label"),
    (lambda db: db.delete(2**64), OverflowError, None),
    (lambda db: db.update_vector("abc", -1), OverflowError, None),
    (lambda db: db.insert(V), TypeError, "payload"),
])
def test_argument_errors_come_first_and_name_the_argument(path, call, error, names):
    DazevizER(path, dim=3).close()
    read_only = DazevizER(path, dim=3, access_mode="read_only")
    with pytest.raises(error) as info:
        call(read_only)
    if names:
        assert names in str(info.value)


@pytest.mark.parametrize("call,operation", [
    (lambda db: db.insert(V, None), "insert"),
    (lambda db: db.insert_with_id(5, V, None), "insert_with_id"),
    (lambda db: db.delete(1), "delete"),
    (lambda db: db.link(1, 2), "link"),
    (lambda db: db.unlink(1, 2), "unlink"),
    (lambda db: db.unlink(1, 2, "x"), "unlink_label"),
    (lambda db: db.update_payload(1, None), "update_payload"),
    (lambda db: db.update_vector(V, 1), "update_vector"),
    (lambda db: db.patch_payload(1, {}), "patch_payload"),
    (lambda db: db.index_text(1, "t"), "index_text"),
    (lambda db: db.index_keyword(1, "k"), "index_keyword"),
    (lambda db: db.build_text_index(), "build_text_index"),
    (lambda db: db.create_index("f"), "create_index"),
    (lambda db: db.drop_index("f"), "drop_index"),
])
def test_read_only_refusals(path, call, operation):
    DazevizER(path, dim=3).close()
    read_only = DazevizER(path, dim=3, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        call(read_only)
    assert not isinstance(info.value, ReadOnlyError)
    assert str(info.value) == READ_ONLY + operation


@pytest.mark.parametrize("call", [
    lambda db: db.insert(V, None),
    lambda db: db.insert_with_id(5, V, None),
    lambda db: db.delete(1),
    lambda db: db.link(1, 1),
    lambda db: db.unlink(1, 1),
    lambda db: db.update_payload(1, None),
    lambda db: db.update_vector(V, 1),
    lambda db: db.patch_payload(1, {}),
    lambda db: db.index_text(1, "t"),
    lambda db: db.build_text_index(),
    lambda db: db.create_index("f"),
])
def test_writes_after_close(path, call):
    db = DazevizER(path, dim=3)
    db.insert(V, None)
    db.close()
    assert runtime_text(lambda: call(db)) == CLOSED


def test_edges(db):
    db.insert(V, None)
    db.insert(V, None)
    db.link(1, 2)
    db.link(1, 2, weight=0.5)
    db.link(1, 2, "x", -1.0)
    edges = db.get_edges(1)
    assert [(e.label, e.target_id, e.weight) for e in edges] == [("related", 2, 0.5), ("x", 2, -1.0)]
    assert db.unlink(1, 2, label="x") is None
    assert [e.label for e in db.get_edges(1)] == ["related"]
    assert db.unlink(1, 999) is None
    db.unlink(1, 2)
    assert db.get_edges(1) == []


def test_updates_and_delete(db):
    node = db.insert(V, {"a": 1})
    db.update_payload(node, [1, 2])
    db.update_vector([0.0, 1.0, 0.0], node)
    view = db.get(node)
    assert (view.payload, view.vector) == ([1, 2], [0.0, 1.0, 0.0])
    db.delete(node)
    assert node not in db


def test_writes_are_replayed_after_reopen(path):
    db = DazevizER(path, dim=3, sync_mode="full")
    db.insert(V, {"n": 1})
    db.insert(V, None)
    db.link(1, 2, "k", 0.25)
    db.patch_payload(1, {"$inc": {"n": 2}})
    del db
    again = DazevizER(path, dim=3)
    assert again.get_payload(1) == {"n": 3}
    assert [(e.label, e.weight) for e in again.get_edges(1)] == [("k", 0.25)]
    again.close()
