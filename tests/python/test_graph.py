import pytest

from dazevizer import ReachabilityResult

CLOSED = "数据库已关闭 (Database closed)"
INVALID = "无效输入 (Invalid input): "
DIRECTION = "direction 必须是 outgoing / incoming / both"


def nodes(db, count):
    return [db.insert([1.0, float(i)], {"i": i}) for i in range(count)]


def test_neighbors_order_depth_and_labels(db):
    a, b, c, d = nodes(db, 4)
    # Linked out of id order: the result is ordered by depth, then id.
    db.link(a, d, "x")
    db.link(b, c, "y")
    db.link(a, b, "y")
    db.link(c, a, "x")
    assert db.neighbors(a) == [b, d]
    assert db.neighbors(a, depth=2) == [b, d, c]
    assert db.neighbors(a, 5) == [b, d, c]  # the cycle never brings a back
    assert db.neighbors(a, labels=["x"]) == [d]
    assert db.neighbors(a, 3, ("y",)) == [b, c]
    assert db.neighbors(a, labels=[]) == []
    assert db.neighbors(a, depth=0) == []
    assert db.neighbors(999) == []
    with pytest.raises(TypeError, match="labels"):
        db.neighbors(a, labels="x")


def test_reachable_paths_steps_and_directions(db):
    a, b, c = nodes(db, 3)
    db.link(a, b, "L")
    db.link(b, c, "L")
    [only] = db.reachable(a)
    assert type(only) is ReachabilityResult
    assert (only.target_id, only.depth, only.path) == (b, 1, [a, b])
    assert [(s.from_id, s.to_id, s.label) for s in only.steps] == [(a, b, "L")]

    with_start = db.reachable(a, min_depth=0, max_depth=2)
    assert [(r.target_id, r.depth, r.path) for r in with_start] == [(a, 0, [a]), (b, 1, [a, b]), (c, 2, [a, b, c])]
    assert with_start[0].steps == []

    back = db.reachable(c, max_depth=2, direction="incoming")
    assert [(r.target_id, r.depth) for r in back] == [(b, 1), (a, 2)]
    assert [(s.from_id, s.to_id) for s in back[0].steps] == [(c, b)]
    assert {r.target_id for r in db.reachable(b, direction="both")} == {a, c}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"direction": "Outgoing"}, ValueError, DIRECTION),
        ({"min_depth": 2, "max_depth": 1}, RuntimeError, INVALID + "Reachability min_depth 不能大于 max_depth"),
        ({"max_visited_nodes": 0}, RuntimeError, INVALID + "Reachability max_visited_nodes 必须大于 0"),
        (
            {"max_visited_nodes": 1},
            RuntimeError,
            "查询执行错误 (Query execution error): Reachability 超过最大访问节点预算 1",
        ),
    ],
)
def test_reachable_errors(db, kwargs, error, message):
    a, b = nodes(db, 2)
    db.link(a, b)
    with pytest.raises(error) as raised:
        db.reachable(a, **kwargs)
    assert str(raised.value) == message


def test_reachable_unknown_start_is_reported_before_depth_checks(db):
    with pytest.raises(RuntimeError) as raised:
        db.reachable(42, min_depth=2, max_depth=1)
    assert str(raised.value) == "节点不存在 (Node not found): 42"


def test_leiden_groups_members_and_keys_centroids_from_one(db):
    assert db.leiden_cluster() == {"communities": [], "centroids": {}, "num_clusters": 0}
    ids = nodes(db, 8)
    # Two dense triangles-plus-one, joined by nothing; a lone pair too small to keep.
    for group in (ids[0:3], ids[3:6]):
        for x in group:
            for y in group:
                if x != y:
                    db.link(x, y)
    db.link(ids[6], ids[7])
    result = db.leiden_cluster(min_community_size=3)
    assert list(result) == ["communities", "centroids", "num_clusters"]
    assert result["num_clusters"] == 2
    assert sorted(result["communities"]) == [ids[0:3], ids[3:6]]
    assert sorted(result["centroids"]) == [1, 2]
    for number, members in enumerate(result["communities"], start=1):
        expected = sum(float(ids.index(m)) for m in members) / len(members)
        assert result["centroids"][number] == pytest.approx([1.0, expected])

    assert db.leiden_cluster(compute_centroids=False)["centroids"] == {}
    with pytest.raises(TypeError, match="compute_centroids"):
        db.leiden_cluster(compute_centroids=1)


def test_lifecycle_after_close(db):
    a, b = nodes(db, 2)
    db.link(a, b)
    db.close()
    assert db.neighbors(a) == [b]
    for call in (lambda: db.reachable(a), db.leiden_cluster):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == CLOSED
    with pytest.raises(ValueError) as raised:
        db.reachable(a, direction="up")
    assert str(raised.value) == DIRECTION
