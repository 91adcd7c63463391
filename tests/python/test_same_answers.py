"""The same writes give the same answers in every process, after a reopen and after a compaction:
where the caller sets no order, nodes come in id order. Each run is a fresh interpreter, whose hash
tables are seeded afresh, so an answer that follows a hash table's order differs between runs."""
import json

import pytest

from conftest import run_child

# Writes that leave freed slots to be reused out of id order, nodes with many sources added in no
# id order, vectors repeated so that scores tie, and more matching nodes than the row cap of 5,000;
# then every query shape below, on the table as written and again after a reopen.
WRITES_AND_ANSWERS = """
import json, random, sys
from dazevizer import DazevizER

path, variant = sys.argv[1], sys.argv[2]
NODES = 6_000
QUERIES = [
    "MATCH (a) RETURN a",
    "MATCH (a) WHERE a.k == 2 RETURN a",
    "MATCH (a)-[]->(b) RETURN a, b",
    "MATCH (a)<-[]-(b) RETURN a, b LIMIT 40",
    "MATCH (a {id: 5})<-[]-(b) RETURN b",
    "MATCH (a {id: 5})-[]-(b) RETURN b",
    "MATCH (a {id: 5})<-[:e]-(b) RETURN b",
    "MATCH (a {k: 1}) RETURN a LIMIT 5",
    "MATCH (a {g: 2}) RETURN a",
    "OPTIONAL MATCH (a {k: 1})-[:none]->(b) RETURN a LIMIT 5",
    "MATCH (a {k: 0}) RETURN COLLECT(a.i)",
    "MATCH (a {k: 1}) RETURN DISTINCT a.g",
    "FIND {k: 1} RETURN n LIMIT 5",
    "FIND {k: 1} RETURN n",
    "FIND {g: 2} RETURN n",
    "SEARCH VECTOR [1.0, 1.0, 0.0, 1.0] TOP 10 RETURN n",
]

def node(i):
    return [float(i % 3), 1.0, 0.0, float(i % 5)], {"i": i, "k": i % 3, "g": i % 7}

def answers(db):
    out = {query: [row.row for row in db.iql(query)] for query in QUERIES}
    out["leiden_cluster"] = db.leiden_cluster(min_community_size=2)
    out["all_node_ids"] = db.all_node_ids()
    return out

rng = random.Random(97)
db = DazevizER(path, dim=4, sync_mode="off")
db.create_index("g")
ids = list(range(1, NODES + 1))
rows = [node(i) for i in ids]
db.batch_insert_with_ids(ids, [r[0] for r in rows], [r[1] for r in rows])
with db.transaction() as tx:
    for i in ids:
        for _ in range(2):
            tx.link(i, rng.randrange(1, NODES + 1), rng.choice(["e", "f"]), rng.choice([1.0, 0.5]))
    for _ in range(40):
        tx.link(rng.randrange(1, NODES + 1), 5, "e", 1.0)
# Freed from the highest slot down: a table reuses the last freed first, a reopened one the highest.
for i in (NODES, 3_000, 10):
    db.delete(i)
if variant == "reopen":
    db.close()
    db = DazevizER(path, dim=4, sync_mode="off")
elif variant == "compact":
    db.compact()
for i in range(NODES + 1, NODES + 4):
    vector, payload = node(i)
    db.insert_with_id(i, vector, payload)
    db.link(i, 5, "e", 1.0)
live = answers(db)
db.close()
db = DazevizER(path, dim=4, sync_mode="off")
print(json.dumps({"live": live, "reopened": answers(db)}, sort_keys=True))
db.close()
"""


def run_writes(tmp_path, variant, run):
    child = run_child(WRITES_AND_ANSWERS, str(tmp_path / f"{variant}-{run}.dvz"), variant, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def differing_shapes(got, want):
    return sorted(shape for shape in want if got[shape] != want[shape])


@pytest.fixture(scope="module")
def first_run(tmp_path_factory):
    return run_writes(tmp_path_factory.mktemp("first"), "plain", 0)


def test_a_reopen_changes_no_answer(first_run):
    assert differing_shapes(first_run["reopened"], first_run["live"]) == []


@pytest.mark.parametrize("variant", ["plain", "reopen", "compact"])
def test_every_process_gives_the_same_answers(tmp_path, first_run, variant):
    got = run_writes(tmp_path, variant, 1)
    assert differing_shapes(got["live"], first_run["live"]) == []
    assert differing_shapes(got["reopened"], first_run["live"]) == []
