import pytest

import dazevizer

# class name -> (doc, attribute names in declared order)
RESULT_CLASSES = {
    "SearchHit": ("Python 侧的查询命中结果", ["id", "score", "payload"]),
    "GroupedSearchResult": (None, ["semantic_hits", "graph_hits"]),
    "ReachabilityStep": (None, ["from_id", "to_id", "label"]),
    "ReachabilityResult": (None, ["source_id", "target_id", "depth", "path", "steps"]),
    "Edge": (None, ["target_id", "label", "weight"]),
    "IncomingEdge": (None, ["source_id", "target_id", "label", "weight"]),
    "NodeView": ("Python 侧的节点完整视图", ["id", "vector", "payload", "edges", "num_edges"]),
    "QueryRow": (None, ["row"]),
    "HookContext": ("Hook 管线执行上下文（包含各阶段计时统计和自定义数据）",
                    ["timings", "counts", "custom_data", "observations", "aborted"]),
}


def test_result_classes_are_registered_in_order():
    names = [n for n in dazevizer.__all__ if n in RESULT_CLASSES]
    assert names == list(RESULT_CLASSES)


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_class_cannot_be_constructed(name):
    cls = getattr(dazevizer, name)
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"id": 1})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_class_shape(name):
    doc, attributes = RESULT_CLASSES[name]
    cls = getattr(dazevizer, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    if name != "QueryRow":
        assert cls.__doc__ == doc
    own = [k for k, v in cls.__dict__.items() if type(v).__name__ == "getset_descriptor"]
    assert own == attributes
    # No instance dict: nothing but the listed attributes can ever be set.
    assert "__dict__" not in cls.__dict__
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F811 - not subclassable either
            pass


def test_query_row_doc_lines():
    lines = dazevizer.QueryRow.__doc__.split("\n")
    assert len(lines) == 4
    assert lines[1] == "每一行是一个变量名 -> 节点视图的映射"
    assert lines[2] == "例如: MATCH (a)-[:knows]->(b) RETURN a, b"


def test_attribute_docs():
    assert dazevizer.QueryRow.row.__doc__ == "变量名 -> (id, payload_dict)"
    ctx = dazevizer.HookContext
    assert ctx.timings.__doc__ == "各管线阶段的耗时统计（阶段名 → 耗时微秒数）"
    assert ctx.counts.__doc__ == "每阶段候选数量"
    assert ctx.custom_data.__doc__ == "Hook 注入的自定义数据"
    assert ctx.aborted.__doc__ == "管线是否被 Hook 提前终止"
    assert ctx.observations.__doc__ is None
