import numpy as np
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


@pytest.mark.parametrize("switch, printed", [("1", True), ("0", False)])
def test_the_index_a_search_builds_prints_its_build_profile_when_switched_on(open_db, capfd, monkeypatch,
                                                                             switch, printed):
    monkeypatch.setenv("ILVAREN_BUILD_PROFILE", switch)
    db = open_db(dim=4)
    rows = np.random.default_rng(3).normal(size=(10_000, 4)).astype(np.float32)
    db.batch_insert(rows, [None] * len(rows))
    capfd.readouterr()
    db.search(rows[0], top_k=3)
    err = capfd.readouterr().err
    assert ("Graph Build Profiler" in err) is printed
    assert ("Nodes=9999 " in err) is printed
