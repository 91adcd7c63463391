import gc
import os
import random
import subprocess
import sys
import textwrap

import pytest

from dazevizer import DazevizER, ReachabilityResult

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


# Parallel edges, cycles, a self-loop and three labels; the expected results are (source, target,
# depth, path, steps as (from, to, label)), as the walk gave them when each path was stored whole.
SMALL_GRAPH = [(1, 2, "a"), (1, 3, "b"), (1, 3, "a"), (2, 4, "ab"), (3, 4, "a"), (4, 1, "b"), (4, 5, "b"),
               (5, 6, "a"), (6, 2, "ab"), (7, 1, "a"), (8, 7, "b"), (5, 5, "a"), (6, 9, "b"), (9, 8, "a")]
SMALL_GRAPH_WALKS = [
    ({"id": 1, "max_depth": 4}, [
        (1, 2, 1, [1, 2], [(1, 2, "a")]),
        (1, 3, 1, [1, 3], [(1, 3, "a")]),
        (1, 4, 2, [1, 2, 4], [(1, 2, "a"), (2, 4, "ab")]),
        (1, 5, 3, [1, 2, 4, 5], [(1, 2, "a"), (2, 4, "ab"), (4, 5, "b")]),
        (1, 6, 4, [1, 2, 4, 5, 6], [(1, 2, "a"), (2, 4, "ab"), (4, 5, "b"), (5, 6, "a")]),
    ]),
    ({"id": 1, "min_depth": 0, "max_depth": 9, "direction": "both"}, [
        (1, 1, 0, [1], []),
        (1, 2, 1, [1, 2], [(1, 2, "a")]),
        (1, 3, 1, [1, 3], [(1, 3, "a")]),
        (1, 4, 1, [1, 4], [(1, 4, "b")]),
        (1, 7, 1, [1, 7], [(1, 7, "a")]),
        (1, 5, 2, [1, 4, 5], [(1, 4, "b"), (4, 5, "b")]),
        (1, 6, 2, [1, 2, 6], [(1, 2, "a"), (2, 6, "ab")]),
        (1, 8, 2, [1, 7, 8], [(1, 7, "a"), (7, 8, "b")]),
        (1, 9, 3, [1, 2, 6, 9], [(1, 2, "a"), (2, 6, "ab"), (6, 9, "b")]),
    ]),
    ({"id": 5, "min_depth": 2, "max_depth": 5, "direction": "incoming"}, [
        (5, 2, 2, [5, 4, 2], [(5, 4, "b"), (4, 2, "ab")]),
        (5, 3, 2, [5, 4, 3], [(5, 4, "b"), (4, 3, "a")]),
        (5, 1, 3, [5, 4, 2, 1], [(5, 4, "b"), (4, 2, "ab"), (2, 1, "a")]),
        (5, 6, 3, [5, 4, 2, 6], [(5, 4, "b"), (4, 2, "ab"), (2, 6, "ab")]),
        (5, 7, 4, [5, 4, 2, 1, 7], [(5, 4, "b"), (4, 2, "ab"), (2, 1, "a"), (1, 7, "a")]),
        (5, 8, 5, [5, 4, 2, 1, 7, 8], [(5, 4, "b"), (4, 2, "ab"), (2, 1, "a"), (1, 7, "a"), (7, 8, "b")]),
    ]),
    ({"id": 4, "max_depth": 6, "labels": ["b", "ab"]}, [
        (4, 1, 1, [4, 1], [(4, 1, "b")]),
        (4, 5, 1, [4, 5], [(4, 5, "b")]),
        (4, 3, 2, [4, 1, 3], [(4, 1, "b"), (1, 3, "b")]),
    ]),
    ({"id": 9, "max_depth": 3, "direction": "both", "labels": ["a"]}, [(9, 8, 1, [9, 8], [(9, 8, "a")])]),
]


def reach_values(results):
    return [(r.source_id, r.target_id, r.depth, r.path, [(s.from_id, s.to_id, s.label) for s in r.steps])
            for r in results]


def test_reachable_paths_and_steps_on_a_small_graph(tmp_path):
    db = DazevizER(str(tmp_path / "db.dvz"), dim=2)
    for node in range(1, 10):
        db.insert_with_id(node, [1.0, float(node)], {})
    for source, target, label in SMALL_GRAPH:
        db.link(source, target, label)
    walks = []
    for kwargs, expected in SMALL_GRAPH_WALKS:
        kwargs = dict(kwargs)
        results = db.reachable(kwargs.pop("id"), **kwargs)
        assert reach_values(results) == expected, kwargs
        walks.append(results)
    # Paths are built on each read, and each result keeps what it needs after the database is gone
    # and its siblings are dropped.
    last = walks[2][-1]
    assert last.path is not last.path and last.steps is not last.steps
    db.close()
    del db, walks
    gc.collect()
    assert reach_values([last]) == [SMALL_GRAPH_WALKS[2][1][-1]]


def test_reachable_memory_stays_linear_along_a_long_chain():
    # In a child process with a cap on its address space: holding every path of the chain whole would
    # need about n * n / 2 ids.
    code = textwrap.dedent("""
        import os, resource, tempfile
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        from dazevizer import DazevizER
        n = 100_000
        with tempfile.TemporaryDirectory() as d:
            db = DazevizER(os.path.join(d, "chain.dvz"), dim=1, sync_mode="off")
            db.batch_insert_with_ids(list(range(1, n + 1)), [[1.0]] * n, [None] * n)
            for i in range(1, n):
                db.link(i, i + 1, "next")
            results = db.reachable(1, max_depth=n, max_visited_nodes=2**64 - 1)
            assert [r.target_id for r in results] == list(range(2, n + 1))
            for r in (results[0], results[n // 2], results[-1]):
                assert r.path == list(range(1, r.depth + 2))
                assert [(s.from_id, s.to_id, s.label) for s in r.steps] == [(i, i + 1, "next") for i in range(1, r.depth + 1)]
            db.close()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) < 300  # peak MiB


# Its hang guard is a time limit a few times the walk's time.
@pytest.mark.serial
def test_walks_against_edge_direction_on_a_complete_graph_stay_quick():
    # Every node of 400 points to every other. Walking against edge direction once read, for each node
    # expanded, every out-edge of each of its sources: this SEARCH took about a minute. In a child
    # under a time limit, so that such a walk fails instead of holding up the suite.
    code = textwrap.dedent("""
        import os, tempfile
        from dazevizer import DazevizER
        n = 400
        with tempfile.TemporaryDirectory() as d:
            db = DazevizER(os.path.join(d, "complete.dvz"), dim=2, sync_mode="off")
            for i in range(1, n + 1):
                db.insert_with_id(i, [1.0, i / n], {"i": i})
            for src in range(1, n + 1):
                for dst in range(1, n + 1):
                    if src != dst:
                        db.link(src, dst, "even" if (src + dst) % 2 == 0 else "odd")
            both = db.reachable(1, max_depth=2, direction="both")
            assert [(r.target_id, r.depth) for r in both] == [(i, 1) for i in range(2, n + 1)]
            assert both[0].steps[0].label == "odd" and both[1].steps[0].label == "even"
            evens = db.reachable(2, max_depth=3, direction="incoming", labels=["even"])
            assert [r.target_id for r in evens] == list(range(4, n + 1, 2))
            rows = db.iql("SEARCH VECTOR [1, 0] TOP 400 EXPAND BOTH [*1..2] RETURN n LIMIT 5")
            assert [row.row["_"]["id"] for row in rows] == [1, 2, 3, 4, 5]
            rows = db.iql("MATCH (a {i: 7})<-[:even]-(b) RETURN b")
            assert sorted(row.row["b"]["id"] for row in rows) == [i for i in range(1, n + 1, 2) if i != 7]
            db.close()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr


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


class HubModel:
    """The edges at one hub as a plain list that appends new edges, replaces a relinked edge's weight in
    place and erases in place: the orders every read of the hub must show."""

    def __init__(self, hub, outgoing):
        self.hub, self.outgoing, self.edges = hub, outgoing, []  # (other end, label, weight)

    def ends(self, other):
        return (self.hub, other) if self.outgoing else (other, self.hub)

    def link(self, db, other, label, weight):
        db.link(*self.ends(other), label, weight)
        for i, (end, known, _) in enumerate(self.edges):
            if (end, known) == (other, label):
                self.edges[i] = (other, label, weight)
                return
        self.edges.append((other, label, weight))

    def unlink(self, db, other, label=None):
        db.unlink(*self.ends(other), label)
        self.edges = [e for e in self.edges if e[0] != other or (label is not None and e[1] != label)]

    def others(self):
        """The other ends once each, in the order they first appear."""
        return list(dict.fromkeys(end for end, _, _ in self.edges))

    def check(self, db):
        if self.outgoing:
            assert [(e.target_id, e.label, e.weight) for e in db.get_edges(self.hub)] == self.edges
            rows = db.iql("MATCH (a {name: 'hub'})-[]->(b) RETURN b")
            assert [row.row["b"]["id"] for row in rows] == [end for end, _, _ in self.edges]
            rows = db.iql("MATCH (a {name: 'hub'})-[:b]->(c) RETURN c")
            assert [row.row["c"]["id"] for row in rows] == [end for end, label, _ in self.edges if label == "b"]
            assert db.neighbors(self.hub) == sorted(self.others())
        else:
            got = [(e.source_id, e.label, e.weight) for e in db.get_incoming_edges(self.hub)]
            assert got == sorted(self.edges)
            rows = db.iql("MATCH (a {name: 'hub'})<-[]-(b) RETURN b")
            assert [row.row["b"]["id"] for row in rows] == sorted(self.others())
        direction = "outgoing" if self.outgoing else "incoming"
        walked = db.reachable(self.hub, direction=direction, max_visited_nodes=100_000)
        assert [r.target_id for r in walked] == sorted(self.others())


# Each phase: links to the ends, every `step`-th one also under label "b"; relinks with a new weight;
# unlinks in shuffled order (an odd end every third time by its one label). The hub's list crosses
# the sizes at which long lists keep an index beside them, up, down to 40 edges and up again.
HUB_PHASES = [
    ("link past the index size", "link", range(1, 401), 2),
    ("relink some in place", "relink", range(1, 401, 7), 0),
    ("unlink back below it", "unlink", random.Random(3).sample([e for e in range(1, 401) if e % 20], 380), 0),
    ("relink what went, and more", "link", range(1, 601), 5),
]


@pytest.mark.parametrize("outgoing", [True, False], ids=["out of the hub", "into the hub"])
def test_hub_edges_keep_every_order_across_the_index_size(path, outgoing):
    db = DazevizER(path, dim=2)
    hub = 1000
    db.insert_with_id(hub, [1.0, 0.0], {"name": "hub"})
    for i in range(1, 601):
        db.insert_with_id(i, [0.0, 1.0], {"i": i})
    model = HubModel(hub, outgoing)
    for name, kind, ends, step in HUB_PHASES:
        for n, end in enumerate(ends):
            if kind == "link":
                model.link(db, end, "a", 1.0)
                if end % step == 0:
                    model.link(db, end, "b", 2.0)
            elif kind == "relink":
                model.link(db, end, "a", 3.0 + n)
            else:
                model.unlink(db, end, "a" if end % 2 and n % 3 == 0 else None)
        model.check(db)
        db.close()
        db = DazevizER(path, dim=2)
        model.check(db)
        assert len(model.edges) > 0, name
    db.close()
