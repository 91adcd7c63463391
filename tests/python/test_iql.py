import pytest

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
