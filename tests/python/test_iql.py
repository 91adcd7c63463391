import json
import random

import pytest

from conftest import run_child

from dazevizer import DazevizER, QueryRow

PARSE = "查询解析错误 (Query parse error): "
CLOSED = "数据库已关闭 (Database closed)"


def three_out_edges(db):
    hub = db.insert([1.0, 0.0], {"name": "hub"})
    for i in range(3):
        db.link(hub, db.insert([0.0, 1.0], {"name": f"leaf{i}"}), "L")
    return hub


def test_rows_carry_node_dicts_in_key_order(db):
    hub = three_out_edges(db)
    rows = db.iql("MATCH (a {name: 'hub'})-[:L]->(b) RETURN a, b")
    assert len(rows) == 3
    assert all(type(row) is QueryRow for row in rows)
    a = rows[0].row["a"]
    assert list(a) == ["id", "payload", "num_edges"]
    assert a == {"id": hub, "payload": {"name": "hub"}, "num_edges": 3}
    assert sorted(row.row["b"]["payload"]["name"] for row in rows) == ["leaf0", "leaf1", "leaf2"]
    assert db.iql(query="MATCH (n {name: 'nobody'}) RETURN n") == []


# A row's variables came in the order of a hash map made for each row, so rows of one answer, and the
# same row from call to call, named them in different orders.
@pytest.mark.parametrize(
    "query, names",
    [
        ("MATCH (a {name: 'hub'})-[:L]->(b) RETURN a, b", ["a", "b"]),
        ("MATCH (z {name: 'hub'})-[:L]->(m)-[:L]->(b) RETURN *", ["b", "m", "z"]),
        ("MATCH (z {name: 'hub'})-[:L]->(b) RETURN z.name, b.name", ["b", "z"]),
        ("MATCH (a {name: 'hub'})-[:L]->(b) RETURN a, count(b)", ["a", "count"]),
    ],
)
def test_row_variables_come_in_name_order_at_every_call(db, query, names):
    hub = three_out_edges(db)
    for leaf in db.neighbors(hub):
        db.link(leaf, db.insert([0.0, 1.0], {"name": "tip"}), "L")
    for _ in range(6):
        rows = db.iql(query)
        assert rows
        assert [list(row.row) for row in rows] == [names] * len(rows)


def test_pruned_variables_show_no_edges(db):
    three_out_edges(db)
    [row] = db.iql("MATCH (n {name: 'hub'}) RETURN n.name")
    assert row.row["n"]["num_edges"] == 0


def test_explain_gives_one_plan_pseudo_node(db):
    [row] = db.iql("EXPLAIN MATCH (n) RETURN n")
    assert list(row.row) == ["plan"]
    plan = row.row["plan"]
    assert plan["id"] == 0 and plan["num_edges"] == 0
    assert isinstance(plan["payload"], dict) and plan["payload"]


@pytest.mark.parametrize(
    "method, text, message",
    [
        ("iql", "CREATE (a)", PARSE + "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Create"),
        ("iql", "MATCH (n) SET n.x == 1", PARSE + "Expected Return, got Set"),
        ("iql_mut", "SET n.a == 1", PARSE + "SET/DELETE requires a preceding MATCH clause"),
    ],
)
def test_parse_errors_are_runtime_errors(db, method, text, message):
    with pytest.raises(RuntimeError) as raised:
        getattr(db, method)(text)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == message


def test_iql_mut_create_then_read_query_changes_nothing(db):
    created = db.iql_mut(query="CREATE (a {name: 'Alice'})")
    assert list(created) == ["affected", "created_ids"]
    assert created == {"affected": 1, "created_ids": [1]}
    assert db.get_payload(1) == {"name": "Alice"}
    assert db.iql_mut("MATCH (n) RETURN n") == {"affected": 0, "created_ids": []}
    assert db.iql_mut("MATCH (n {name: 'Alice'}) SET n.age == 31") == {"affected": 1, "created_ids": []}
    assert db.get_payload(1) == {"name": "Alice", "age": 31}
    assert db.node_count() == 1


def test_argument_read_only_and_closed_errors(tmp_path):
    path = str(tmp_path / "ro.db")
    writer = DazevizER(path, dim=2)
    writer.insert([1.0, 0.0], {"k": 1})
    with pytest.raises(TypeError, match="query"):
        writer.iql(42)
    with pytest.raises(TypeError, match="query"):
        writer.iql_mut(None)
    writer.close()
    with pytest.raises(RuntimeError) as raised:
        writer.iql("MATCH (n) RETURN n")
    assert str(raised.value) == CLOSED

    reader = DazevizER(path, access_mode="read_only")
    assert [row.row["n"]["payload"] for row in reader.iql("MATCH (n) RETURN n")] == [{"k": 1}]
    with pytest.raises(RuntimeError) as raised:
        reader.iql_mut("CREATE (a)")
    assert str(raised.value) == "只读数据库不允许执行操作 (Read-only database operation denied): iql_mut"
    reader.close()


# --- SET with many assignments ----------------------------------------------------------------------


def payloads_after_set(db, statement, nodes, edges):
    """Runs `statement` on nodes {id: payload} joined by `edges` (src, dst); (affected, payloads)."""
    for node_id, payload in nodes.items():
        db.insert_with_id(node_id, [1.0, 0.0], payload)
    for src, dst in edges:
        db.link(src, dst, "L")
    result = db.iql_mut(statement)
    return result["affected"], {node_id: db.get_payload(node_id) for node_id in nodes}


@pytest.mark.parametrize("statement, nodes, edges, affected, payloads", [
    ("MATCH (n) SET n.a == 1, n.b == 'x'", {1: {"z": 0}, 2: {}}, [], 4,
     {1: {"a": 1, "b": "x", "z": 0}, 2: {"a": 1, "b": "x"}}),
    # A later assignment to the same field wins; a payload that is not an object stays as it was.
    ("MATCH (n) SET n.a == 1, n.a == [2]", {1: {"a": 0}, 2: [1, 2], 3: "text"}, [], 6,
     {1: {"a": [2]}, 2: [1, 2], 3: "text"}),
    # The hub is bound in three rows: every row counts, the payload is the same.
    ("MATCH (a)-[]->(b) SET a.hub == true, b.leaf == true", {1: {}, 2: {}, 3: {}, 4: {}},
     [(1, 2), (1, 3), (1, 4)], 6, {1: {"hub": True}, 2: {"leaf": True}, 3: {"leaf": True}, 4: {"leaf": True}}),
    # A self-loop binds one node under both variables of a row: its assignments apply in order.
    ("MATCH (a)-[]->(b) SET a.x == 1, b.x == 2, a.y == 3", {1: {}}, [(1, 1)], 3, {1: {"x": 2, "y": 3}}),
    ("MATCH (a)-[]->(b) SET c.x == 1", {1: {}, 2: {}}, [(1, 2)], 0, {1: {}, 2: {}}),
])
def test_set_applies_every_assignment_and_counts_each(db, statement, nodes, edges, affected, payloads):
    assert payloads_after_set(db, statement, nodes, edges) == (affected, payloads)


def test_set_with_thousands_of_assignments_keeps_memory_near_what_it_writes():
    # Each assignment once copied the whole growing payload: 2,000 of them on 40 nodes took 8 GB.
    result = run_child("""
        import json, sys, tempfile
        from dazevizer import DazevizER
        db = DazevizER(tempfile.mkdtemp() + "/db", dim=2)
        for i in range(40):
            db.insert([1.0, 0.0], {"i": i})
        db.iql_mut("MATCH (n) SET n.warm == 0")
        cap_address_space(1 << 30)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        affected = db.iql_mut("MATCH (n) SET " + ", ".join(f"n.f{k} == {k}" for k in range(2000)))["affected"]
        peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        written = sum(len(json.dumps(db.get_payload(i), separators=(",", ":"))) for i in db.all_node_ids())
        payload = db.get_payload(7)
        assert all(payload[f"f{k}"] == k for k in range(2000)) and payload["i"] == 6
        print(json.dumps([affected, peak, written]))
    """)
    assert result.returncode == 0, result.stderr
    affected, peak, written = json.loads(result.stdout)
    assert affected == 40 * 2000
    assert peak < 32 * written, (peak, written)


def test_limited_where_over_every_node_parses_little_past_the_nodes_it_walks(tmp_path):
    # A WHERE judged ahead of the walk once parsed (and kept) every payload the step budget reached,
    # though a LIMIT stopped the walk some 6,000 nodes in.
    path = str(tmp_path / "db")
    nodes = 20_000
    db = DazevizER(path, dim=2, sync_mode="off", auto_build_tarvik=False)
    ids = list(range(1, nodes + 1))
    db.batch_insert_with_ids(ids, [[1.0, 0.0]] * nodes,
                             [{"i": i, "m": int(6000 <= i < 6010), "tags": [i, i + 1, i + 2]} for i in ids])
    db.close()
    db = DazevizER(path, access_mode="read_only")
    unparsed = db.estimated_memory()
    rows = db.iql("MATCH (a) WHERE a.m == 1 RETURN a LIMIT 10")
    assert [row.row["a"]["id"] for row in rows] == list(range(6000, 6010))
    after_limit = db.estimated_memory()
    assert db.iql("MATCH (a) WHERE a.m == 2 RETURN a") == []
    per_payload = (db.estimated_memory() - unparsed) / nodes
    # The walk reads 6,009 payloads, the first 2,808 (nine slices, past an eighth) in id order before it
    # judges ahead the windows to 5,616 and to 11,232; a judgement ahead may at most double that.
    assert (after_limit - unparsed) / per_payload < 2 * 6009 + 64


def test_set_running_out_of_memory_anywhere_raises_memory_error():
    # The address space is capped ever higher above what the statement needs, so the allocation that
    # fails falls at every stage of the statement in turn; none may end the process.
    result = run_child("""
        import tempfile
        from dazevizer import DazevizER
        db = DazevizER(tempfile.mkdtemp() + "/db", dim=2)
        for i in range(40):
            db.insert([1.0, 0.0], {"i": i, "nested": {"list": [i, {"deep": [i]}]}})
        statement = "MATCH (n) SET " + ", ".join(f"n.f{k} == {k}" for k in range(300))
        db.iql_mut(statement)
        limits = resource.getrlimit(resource.RLIMIT_AS)
        outcomes = set()
        for extra in range(0, 20 << 20, 101 << 10):
            cap_address_space(extra)
            try:
                db.iql_mut(statement)
                outcomes.add("done")
            except MemoryError as error:
                outcomes.add(str(error))  # what ran out, wherever the statement was
            finally:
                resource.setrlimit(resource.RLIMIT_AS, limits)
        print(sorted(outcomes))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['done', '内存不足 (Out of memory): iql_mut']"


def test_search_expand_walks_each_read_their_own_edges(db):
    # 1,000 walks over three hops of 2,000 nodes with 150 random out-edges each read more than 2^28
    # edges in all; each walk stays far within its own budget.
    rng = random.Random(7)
    db.batch_insert([[1.0, 0.0]] * 2000, [None] * 2000)
    ids = db.all_node_ids()
    tx = db.transaction()
    for src in ids:
        for dst in rng.choices(ids, k=150):
            tx.link(src, dst)
    tx.commit()
    rows = db.iql("SEARCH VECTOR [1.0, 0.0] TOP 1000 EXPAND OUTGOING [*1..3] RETURN *")
    assert len(rows) == 2000
