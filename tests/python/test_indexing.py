import os

import numpy as np
import pytest

from conftest import run_child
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


# Rows the index does not rank (u64 codes, floats of 16 elements or fewer) are scanned by every search:
# past the size from which a search builds an index, none is built, kept or saved for them.
@pytest.mark.parametrize("dtype, dim", [("u64", 1), ("f32", 16)])
def test_no_index_is_built_or_saved_for_rows_every_search_scans(tmp_path, dtype, dim):
    path = str(tmp_path / "scanned.dvz")
    db = DazevizER(path, dim=dim, dtype=dtype)
    rng = np.random.default_rng(5)
    if dtype == "u64":
        rows = rng.integers(0, 2**64, size=(10_000, dim), dtype=np.uint64)
    else:
        rows = rng.normal(size=(10_000, dim)).astype(np.float32)
    db.batch_insert(rows, [None] * len(rows))
    hits, context = db.search_with_context(rows[7], top_k=3, expand_depth=0)
    assert hits[0].id == 8
    assert context.observations["vector_route_tarvik"] == 0
    db.insert(rows[0], None)
    db.flush()
    db.close()
    assert not os.path.exists(path + ".tarvik")
    assert not os.path.exists(path + ".tarvik.meta")


@pytest.mark.parametrize("switch, printed", [("1", True), ("0", False)])
def test_the_index_a_search_builds_prints_its_build_profile_when_switched_on(open_db, capfd, monkeypatch,
                                                                             switch, printed):
    monkeypatch.setenv("ILVAREN_BUILD_PROFILE", switch)
    db = open_db(dim=24)  # longer than the rows every search scans
    rows = np.random.default_rng(3).normal(size=(10_000, 24)).astype(np.float32)
    db.batch_insert(rows, [None] * len(rows))
    capfd.readouterr()
    db.search(rows[0], top_k=3)
    err = capfd.readouterr().err
    assert ("Graph Build Profiler" in err) is printed
    assert ("Nodes=9999 " in err) is printed


# A build with its profile on, under the log filter given: the table goes to standard error, log lines
# to standard output.
PROFILE_CHILD = """
import os, sys
import numpy as np
import dazevizer
path, directives = sys.argv[1:]
os.environ["ILVAREN_BUILD_PROFILE"] = "1"
os.environ["DAZEVIZER_LOG"] = directives
os.environ["NO_COLOR"] = "1"
dazevizer.init_logger()
rows = np.random.default_rng(3).normal(size=(10_000, 24)).astype(np.float32)  # longer than the rows every search scans
db = dazevizer.DazevizER(path, dim=24)
db.batch_insert(rows, [None] * len(rows))
db.search(rows[0], top_k=3)
"""


@pytest.mark.parametrize("directives, logged", [("info", False), ("info,dazevizer::index::tarvik=debug", True)])
def test_a_build_profile_prints_its_eight_lines_and_logs_the_rest_at_debug_level(tmp_path, directives, logged):
    child = run_child(PROFILE_CHILD, str(tmp_path / "profiled.db"), directives)
    assert child.returncode == 0, child.stderr
    lines = child.stderr.splitlines()
    start = next(i for i, line in enumerate(lines) if "Graph Build Profiler" in line)
    assert lines[start + 7] == "=" * 68
    assert lines[start + 8:] == []
    for text in ("final prune", "reach repair", "Codes scored by beam searches="):
        assert (text in child.stdout) is logged, child.stdout
        assert text not in child.stderr
    # Each event's text follows its target, without the table's indent.
    assert ("tarvik: 最终剪枝/final prune" in child.stdout) is logged, child.stdout
    assert "tarvik:  " not in child.stdout


# Writes that change more than a quarter of the vector index: 4,000 of one kind after an index of
# 10,000 rows was built. The child prints each step's name after it; each step's log lines come before.
REBUILD_CHILD = """
import os, sys
import numpy as np
import dazevizer
os.environ["DAZEVIZER_LOG"] = "dazevizer::storage::memtable=debug"
os.environ["NO_COLOR"] = "1"
dazevizer.init_logger()
path, kind = sys.argv[1:]
rng = np.random.default_rng(4)
rows = rng.normal(size=(10_000, 24)).astype(np.float32)  # longer than the rows every search scans
fresh = rng.normal(size=(4_000, 24)).astype(np.float32)
db = dazevizer.DazevizER(path, dim=24)
db.batch_insert(rows, [None] * len(rows))
db.search(rows[0])

def step(name):
    db.set_auto_build_tarvik(False)
    routed = db.search_with_context(rows[0], expand_depth=0)[1].observations["vector_route_tarvik"]
    db.set_auto_build_tarvik(True)
    print(f"@{name} index={routed}", flush=True)

step("built")
if kind == "transaction":
    with db.transaction() as tx:
        for v in fresh:
            tx.insert(v, None)
for i, v in enumerate(fresh if kind != "transaction" else []):
    if kind == "insert":
        db.insert(v, None)
    elif kind == "update_vector":
        db.update_vector(v, i + 1)
    elif kind == "delete":
        db.delete(i + 1)
    else:
        db.batch_insert([v], [None])
step("writes")
db.search(rows[0])
step("search")
"""
DROPPED = "it will rebuild before the next search"
BUILT = "Tarvik 索引自动构建完成"


@pytest.mark.parametrize("kind, dropped_by_writes, index_after_search", [
    ("insert", True, 1), ("update_vector", True, 1), ("delete", True, 0), ("batch_insert", False, 1),
    ("transaction", False, 1),
])
def test_which_call_rebuilds_an_index_that_writes_changed_past_a_quarter(tmp_path, kind, dropped_by_writes,
                                                                         index_after_search):
    # Single inserts, vector updates and deletes drop the index, and the next search builds it again
    # without a log line, unless the table is left below 10,000 nodes; a batch or a transaction builds
    # it inside the call and logs it.
    child = run_child(REBUILD_CHILD, str(tmp_path / "rebuilt.db"), kind)
    assert child.returncode == 0, child.stderr
    _, writes, search, _ = child.stdout.split("@")
    assert writes.startswith("built index=1")
    assert (DROPPED in writes) is dropped_by_writes
    assert writes.count(BUILT) == (0 if dropped_by_writes else 1)
    assert search.startswith(f"writes index={0 if dropped_by_writes else 1}")
    assert BUILT not in search
    assert child.stdout.endswith(f"@search index={index_after_search}\n")
