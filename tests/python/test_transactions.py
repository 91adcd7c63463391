import pytest

from dazevizer import DazevizER, Transaction

FINISHED_ADD = "事务已结束（已提交或已回滚），不能继续添加操作"
FINISHED_COMMIT = "事务已结束（已提交或已回滚），不能重复提交"
FINISHED_ROLLBACK = "事务已结束（已提交或已回滚），不能重复回滚"
V = [1.0, 0.0]


def test_commit_applies_every_operation_and_returns_inserted_ids(db):
    db.insert_with_id(10, V, None)
    tx = db.transaction()
    assert repr(tx) == "Transaction(pending=0, finished=false)"
    tx.insert(V, {"a": 1})
    tx.insert_with_id(20, V, None)
    tx.link(11, 20, weight=0.5)
    tx.link(11, 10, "x")
    tx.unlink(11, 10, "x")
    tx.update_payload(10, {"b": 2})
    tx.update_vector(10, [0.0, 1.0])
    tx.delete(20)
    tx.insert(V, None)
    assert tx.pending_count() == 9
    assert repr(tx) == "Transaction(pending=9, finished=false)"
    assert tx.commit() == [11, 20, 21]
    assert repr(tx) == "Transaction(pending=0, finished=true)"
    assert sorted(db.all_node_ids()) == [10, 11, 21]
    assert db.get_edges(11) == []  # the edge to 20 left with the node
    assert db.get(10).payload == {"b": 2}
    assert db.get(10).vector == [0.0, 1.0]


def test_with_block_commits_on_normal_exit(db):
    with db.transaction() as tx:
        assert isinstance(tx, Transaction)
        tx.insert(V, None)
    assert len(db) == 1
    assert tx.pending_count() == 0
    assert tx.__exit__(None, None, None) is False


def test_with_block_rolls_back_and_propagates(db):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with db.transaction() as tx:
            tx.insert(V, None)
            raise Boom()
    assert len(db) == 0
    with pytest.raises(RuntimeError, match=FINISHED_ROLLBACK):
        tx.rollback()


def test_refused_commit_finishes_and_changes_nothing(db):
    db.insert_with_id(1, V, {"keep": 1})
    tx = db.transaction()
    tx.insert_with_id(2, V, None)
    tx.update_payload(1, {"changed": True})
    tx.insert_with_id(1, V, None)
    with pytest.raises(RuntimeError, match="节点已存在"):
        tx.commit()
    assert sorted(db.all_node_ids()) == [1]
    assert db.get_payload(1) == {"keep": 1}
    assert tx.pending_count() == 0
    with pytest.raises(RuntimeError) as info:
        tx.commit()
    assert str(info.value) == FINISHED_COMMIT


def test_with_block_whose_commit_is_refused_raises(db):
    with pytest.raises(RuntimeError, match="边权重必须是有限浮点数"):
        with db.transaction() as tx:
            tx.insert(V, None)
            tx.link(1, 1, weight=float("nan"))  # accepted here, refused by the commit
    assert len(db) == 0


def test_finished_transaction_texts(db):
    tx = db.transaction()
    tx.rollback()
    for call, text in [(lambda: tx.commit(), FINISHED_COMMIT), (lambda: tx.rollback(), FINISHED_ROLLBACK),
                       (lambda: tx.insert(V, None), FINISHED_ADD), (lambda: tx.delete(1), FINISHED_ADD)]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == text
    # Conversion errors come before the finished check.
    with pytest.raises(TypeError, match="vector"):
        tx.insert("abc", None)
    with pytest.raises(OverflowError):
        tx.delete(-1)
    assert tx.__exit__(ValueError, None, None) is False
    tx2 = db.transaction()
    tx2.commit()
    with pytest.raises(RuntimeError) as info:
        tx2.rollback()
    assert str(info.value) == FINISHED_ROLLBACK


def test_argument_rules(tmp_path):
    db = DazevizER(str(tmp_path / "u.dvz"), dim=3, dtype="u64")
    tx = db.transaction()
    with pytest.raises(TypeError, match="label"):
        tx.link(1, 2, label=None)
    # u64 vectors convert as the single writes do: no silent truncation or saturation.
    for bad, error in [([1.5, 0, 0], TypeError), ([-2, 0, 0], OverflowError), ([2**64, 0, 0], OverflowError)]:
        with pytest.raises(error):
            tx.insert(bad, None)
    assert tx.pending_count() == 0
    tx.insert([1, 2**64 - 1, True], None)
    tx.unlink(1, 1, None)
    assert tx.commit() == [1]
    assert db.get(1).vector == [1, 2**64 - 1, 1]
    db.close()


@pytest.mark.parametrize("opener,text", [
    ("closed", "数据库已关闭 (Database closed)"),
    ("read_only", "只读数据库不允许执行操作 (Read-only database operation denied): transaction commit"),
])
def test_empty_commit_still_meets_the_engine_checks(path, opener, text):
    db = DazevizER(path, dim=2)
    if opener == "closed":
        db.close()
    else:
        db.close()
        db = DazevizER(path, dim=2, access_mode="read_only")
    tx = db.transaction()
    with pytest.raises(RuntimeError) as info:
        tx.commit()
    assert str(info.value) == text


def test_not_constructible_and_keeps_its_database_alive(path):
    with pytest.raises(TypeError, match="No constructor defined for Transaction"):
        Transaction()
    db = DazevizER(path, dim=2)
    tx = db.transaction()
    del db
    tx.insert(V, None)
    assert tx.commit() == [1]


def test_docs():
    assert Transaction.commit.__doc__ == "原子提交事务：Dry-Run 预检 + WAL-first 写入"
    assert Transaction.__doc__.split("\n")[0] == "Python 侧的轻量级事务对象"
    assert DazevizER.transaction.__doc__.startswith("开启一个轻量级事务，返回 PyTransaction 对象")


# A commit that finds the database in use by another call is refused, and like every commit it finishes
# the transaction: its operations are discarded, never committed later by a second try or a `with` exit.
@pytest.mark.parametrize("ends_by", ["commit", "with"])
def test_commit_while_the_database_is_in_use_discards_the_transaction(db, ends_by):
    tx = db.transaction()
    tx.insert(V, {"from": "tx"})
    tx.link(1, 2)
    seen = []

    def end():
        if ends_by == "commit":
            tx.commit()
        else:
            with tx:
                pass

    class CommitsWhileConverted:
        def __float__(self):
            try:
                end()
            except RuntimeError as e:
                seen.append(str(e))
            return 0.0

    node = db.insert([CommitsWhileConverted(), 1.0], None)
    assert seen == ["Already borrowed"]
    assert tx.pending_count() == 0
    assert repr(tx) == "Transaction(pending=0, finished=true)"
    with pytest.raises(RuntimeError, match="^事务已结束（已提交或已回滚），不能重复提交$"):
        tx.commit()
    assert db.all_node_ids() == [node]


def found_by_index(db, query):
    return sorted(node["id"] for row in db.iql(query) for node in row.row.values())


# Payload updates that give an indexed field many new values grow the index's key table; the inserts
# around them must still be listed under their own value.
def test_inserts_beside_updates_that_add_index_keys_are_found_by_the_index(db):
    db.create_index("k")
    for node in range(1, 65):
        db.insert_with_id(node, V, {"k": "old"})
    tx = db.transaction()
    tx.insert_with_id(1000, V, {"k": "target"})
    for node in range(1, 65):
        tx.update_payload(node, {"k": f"new{node}"})
    tx.insert_with_id(2000, V, {"k": "target"})
    tx.insert_with_id(3000, V, {"k": "new7"})
    tx.commit()
    assert found_by_index(db, "FIND {k: 'target'} RETURN n") == [1000, 2000]
    assert found_by_index(db, "FIND {k: 'new7'} RETURN n") == [7, 3000]
    assert found_by_index(db, "FIND {k: 'old'} RETURN n") == []


# Several changes to one node in one commit: each update or delete takes the node off the list its
# payload just before (as the list left it) put it on, inserts and updates put it on the new one;
# with every value listed already, or with values the commit adds to the index.
@pytest.mark.parametrize("listed_before", [[], ["a", "b", "c", "d"]])
def test_changes_to_one_node_in_one_commit_leave_the_index_as_applied_one_by_one(db, listed_before):
    db.create_index("k")
    for node in range(1, 4):
        db.insert_with_id(node, V, {"k": "old"})
    for node, value in enumerate(listed_before, start=900):
        db.insert_with_id(node, V, {"k": value})
        db.delete(node)
    tx = db.transaction()
    tx.insert_with_id(500, V, {"k": "a"})
    tx.update_payload(500, {"k": "b"})
    tx.update_payload(1, {"k": "b"})
    tx.update_payload(1, {"k": "c"})
    tx.update_payload(1, {"k": "a"})
    tx.delete(2)
    tx.insert_with_id(2, V, {"k": "c"})
    tx.insert_with_id(600, V, {"k": "d"})
    tx.delete(600)
    tx.update_payload(3, {"other": 1})
    tx.commit()
    assert [(value, found_by_index(db, f"FIND {{k: '{value}'}} RETURN n")) for value in ["old", "a", "b", "c", "d"]] == [
        ("old", []), ("a", [1]), ("b", [500]), ("c", [2]), ("d", [])]
