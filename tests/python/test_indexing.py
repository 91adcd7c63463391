import pytest

from dazevizer import DazevizER

V = [1.0, 0.0]


def test_text_index_methods_accept_missing_nodes_and_check_types(db):
    node = db.insert(V, None)
    assert db.index_text(node, "hello world") is None
    assert db.index_keyword(node, "Hello") is None
    assert db.index_text(999, "nobody") is None
    assert db.build_text_index() is None
    with pytest.raises(TypeError, match="text"):
        db.index_text(node, None)
    with pytest.raises(TypeError, match="keyword"):
        db.index_keyword(node, 3)
    with pytest.raises(OverflowError):
        db.index_text(-1, "x")


def test_property_index_methods(db):
    db.insert(V, {"name": "a"})
    assert db.create_index("name") is None
    assert db.create_index("name") is None
    assert db.drop_index("name") is None
    assert db.drop_index("never") is None
    with pytest.raises(TypeError, match="field"):
        db.create_index(None)


def test_docs():
    assert DazevizER.create_index.__doc__.startswith("创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询")
    assert DazevizER.drop_index.__doc__ == "删除属性索引（查询仍可用，退化为全扫描）"
    assert DazevizER.index_text.__text_signature__ == "($self, id, text)"
