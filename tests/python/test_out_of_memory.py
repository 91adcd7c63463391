"""Running out of memory raises MemoryError saying what ran out: the method and, where the binding
knows it, the size asked. Each case runs in a child whose address space is capped just above what the
call needs (a SET statement running out anywhere: test_iql.py)."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest
from conftest import CHILD_PRELUDE, run_child

import dazevizer

SETUP = """
import json, tempfile
from dazevizer import DazevizER
db = DazevizER(tempfile.mkdtemp() + "/db", dim=4)
for i in range(40):
    db.insert([1.0, 0.0, 0.0, float(i)], {"i": i})

def answer(call):
    try:
        call()
        return "done"
    except MemoryError as error:
        return str(error)
"""

OUT_OF_MEMORY = "内存不足 (Out of memory): "
CAPACITY_FAILED = "容量预留失败 (Capacity allocation failed): "


@pytest.mark.parametrize("code, expected", [
    ("""
    text = "word " * (20 << 20)
    cap_address_space(150 << 20)
    print(json.dumps([answer(lambda: db.index_text(1, text))]))
    """, [OUT_OF_MEMORY + "index_text"]),
    # Rows whose payloads are too large to become Python objects.
    ("""
    big = "x" * (7 << 20)
    for i in range(8):
        db.update_payload(i + 1, {"big": big})
    del big
    cap_address_space(40 << 20)
    print(json.dumps([answer(lambda: db.iql("MATCH (n) RETURN n"))]))
    """, [OUT_OF_MEMORY + "iql"]),
    # The converted batch would take 10^6 rows of 24 bytes and 4 floats each.
    ("""
    queries = [[1.0, 0.0, 0.0, 0.0]] * 10**6
    cap_address_space(50 << 20)
    print(json.dumps([answer(lambda: db.search_batch(queries))]))
    """, [OUT_OF_MEMORY + "search_batch，请求 40000000 字节 (asked for 40000000 bytes)"]),
    ("""
    with db.transaction() as tx:
        vector = [1.0] * (40 << 20)
        cap_address_space(100 << 20)
        print(json.dumps([answer(lambda: tx.insert(vector, None))]))
    """, [OUT_OF_MEMORY + "Transaction.insert，请求 167772160 字节 (asked for 167772160 bytes)"]),
])
def test_memory_error_says_what_ran_out(code, expected):
    result = run_child(SETUP + code.replace("\n    ", "\n"), timeout=300)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected


# The operator new preloaded by the next test (tests/python/failing_new), beside the package by default.
FAILING_NEW = pathlib.Path(os.environ.get("DAZEVIZER_FAILING_NEW_DIR")
                           or pathlib.Path(dazevizer.__file__).parent.parent / "failing_new") / "libfailing_new.so"

# Twenty nodes with nested payloads and an indexed field, in a chain of edges and one of unlabelled
# edges three apart: the table every fixture below starts from.
TABLE = """
import ctypes, json, sys, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
path = tempfile.mkdtemp() + "/db"
db = DazevizER(path, dim=4)
db.create_index("group")
ids = db.batch_insert([[1.0, 0.0, 0.0, float(i)] for i in range(20)],
                      [{"i": i, "group": i % 3, "kind": f"k{i % 4}", "tags": [str(i), {"deep": [i]}]} for i in range(20)])
for a, b in zip(ids, ids[1:]):
    db.link(a, b, "next", 0.5)
for a, b in zip(ids, ids[3:]):
    db.link(a, b)
"""

# The table with one node without edges, then the row's own setup; `state` is what a failed write must
# leave as it was (edges read from both ends and by label, the indexed field read by a scan and through
# its index).
EVERY_ALLOCATION = TABLE + """
lone = db.insert([0.0, 0.0, 1.0, 0.0], {"group": "a value only this node has, too long to sit inside a string", "n": [1]})
new_ids = list(range(1000, 1050))
SETUP

def by_label(db, label):
    return sorted((row.row["a"]["id"], row.row["b"]["id"]) for row in db.iql(f"MATCH (a)-[:{label}]->(b) RETURN a, b"))

def state(db):
    nodes = sorted(db.all_node_ids())
    labels = sorted({e.label for i in nodes for e in db.get_edges(i)} | {"fresh"})
    return [(i, db.get_payload(i), db.get(i).vector, sorted((e.target_id, e.label, e.weight) for e in db.get_edges(i)),
             sorted((e.source_id, e.label, e.weight) for e in db.get_incoming_edges(i)))
            for i in nodes] + [sorted(json.dumps(row.row, sort_keys=True) for query in ("MATCH (n) WHERE n.group == 1 RETURN n", "FIND {group: 1} RETURN n") for row in db.iql(query))] + [
            (label, by_label(db, label)) for label in labels]

def settle(db):
    pass

def prepare(db):
    return db

def call(db):
    return CALL
"""

# After a fixture above (`db`, `path`, `state`, `settle`, `call`): runs call(db) with every C++
# allocation from the k-th on failing, for each k in turn until the call needs fewer; a failed run
# must leave `state` and the log's length as they were (the log is written through at every record).
# Then `settle` writes what shows a half-made index, and the table must read back the same from its files.
# `prepare` gives the table each run starts from (the same one, or the table reopened).
EACH_ALLOCATION_FAILING = """
import os
log = os.path.join(os.path.dirname(path), next(f for f in os.listdir(os.path.dirname(path)) if f.endswith(".wal")))
reference = None
outcomes = set()
for first_failing in range(1_000_000):
    before = state(db)
    db = prepare(db)
    logged = os.path.getsize(log)
    allocations.failing_new_arm(first_failing)
    try:
        result = call(db)
    except MemoryError as error:
        result = error
    except RuntimeError as error:
        # A failed capacity reservation keeps the engine error's own type.
        assert str(error).startswith("容量预留失败 (Capacity allocation failed): "), error
        result = MemoryError(str(error))
    if allocations.failing_new_disarm() == 0:
        break
    if isinstance(result, MemoryError):
        outcomes.add(str(result))
        assert state(db) == before, f"changed by the call failing at allocation {first_failing}: {result} {[x for x in state(db) if x not in before]}"
        assert os.path.getsize(log) == logged, f"logged by the call failing at allocation {first_failing}: {result}"
    else:
        # Done although an allocation failed: what failed only gave memory back, and so would the
        # allocations after it; the call may not be one to make twice.
        outcomes.add("done")
        reference = result
        break
settle(db)
after = state(db)
db.close()
assert state(DazevizER(path, dim=4, load_text_index=True)) == after, \
    "the reopened table differs: the log holds a write the table does not, or an index was left half made"
print(json.dumps([sorted(outcomes), first_failing > 0, reference in (None, result)]))
"""


# Lists at the sizes where a write grows them: node 0's outgoing list at 255 edges, one short of its
# index of places, to targets joined under many labels; a hub's incoming list full at 16 edges (and
# edges out of it under two labels); a label with a single edge, whose removal compacts its list.
EDGES = """
many = [(t, f"l{j}") for j in range(14) for t in ids[1:]][:253]
with db.transaction() as tx:
    for t, label in many:
        tx.link(ids[0], t, label, 1.0)
hub = db.insert([0.0, 0.0, 1.0, 0.0], {"hub": True})
for s in ids[1:17]:
    db.link(s, hub, "in", 1.0)
for s in ids[1:4]:
    db.link(s, hub, "also", 0.5)
for t in ids[10:14]:
    db.link(hub, t, "out", 1.0)
    db.link(hub, t, "back", 1.0)
db.link(ids[2], ids[7], "only_once_and_no_more", 1.0)
stray, twig, leaf = db.batch_insert([[0.0, 1.0, 0.0, 0.0]] * 3, [None] * 3)
db.link(ids[8], stray, "only_once_and_no_more_too", 1.0)
db.link(twig, leaf, "only_once_and_no_more_too", 1.0)
# The freed slots' list keeps its room once they are filled again, and the hub's payload has no indexed
# field, so that deleting the hub allocates only for the edges it takes out.
for spare in db.batch_insert([[0.0, 1.0, 1.0, 0.0]] * 2, [None] * 2):
    db.delete(spare)
db.batch_insert([[0.0, 1.0, 1.0, 0.0]] * 2, [None] * 2)

def linking_transaction(db):
    with db.transaction() as tx:
        tx.link(ids[3], ids[9], "fresh", 1.0)
        tx.link(ids[3], ids[10], "fresh", 1.5)
        tx.link(ids[3], ids[11], "next", 1.0)
        tx.link(ids[0], ids[1], "next", 9.0)
        tx.link(ids[17], hub, "in", 2.0)
        tx.unlink(ids[2], ids[7], "only_once_and_no_more")
        tx.unlink(ids[5], ids[6])

def relinking_transaction(db):
    with db.transaction() as tx:
        tx.unlink(ids[8], stray)
        tx.link(ids[8], stray, "only_once_and_no_more_too", 2.0)
        tx.delete(twig)
        tx.link(ids[9], leaf, "only_once_and_no_more_too", 1.0)
"""

EDGE_WRITES = [
    ("db.link(ids[0], ids[5], 'fresh', 3.0)", ["link"]),
    ("db.link(ids[17], hub, 'in', 2.0)", ["link"]),
    # Taking edges out only gives memory back, however many labels join the two nodes.
    ("db.unlink(ids[0], ids[1])", []),
    ("db.unlink(ids[2], ids[7], 'only_once_and_no_more')", ["unlink"]),
    ("db.delete(hub)", []),
    ("linking_transaction(db)", ["Transaction[.a-z_]*", "commit"]),
    # Removals before links onto the same lists keep the room made for the links.
    ("relinking_transaction(db)", ["Transaction[.a-z_]*", "commit"]),
]


# A node with 300 outgoing edges and one with 300 incoming ones: lists that keep an index of places,
# with a node joined to each by eight labels, one short of an index by label of its own. One
# transaction takes 250 edges out of a list, which drops its index or leaves gaps among its sources,
# then links 250 new ones, which build the index again after the commit's record; or links the ninth
# label first, whose index by label is made after the record.
WIDE_LISTS = """
spokes = db.batch_insert([[0.0, 1.0, 0.0, 0.0]] * 553, [None] * 553)
out_hub, in_hub, twin = spokes[0], spokes[1], spokes[552]
with db.transaction() as tx:
    for t in spokes[2:302]:
        tx.link(out_hub, t, "spoke", 1.0)
        tx.link(t, in_hub, "spoke", 1.0)
    for j in range(8):
        tx.link(out_hub, twin, f"l{j}", 1.0)
        tx.link(twin, in_hub, f"l{j}", 1.0)

def shrink_and_grow(db, edge, ninth=False):
    with db.transaction() as tx:
        for t in spokes[2:252]:
            tx.unlink(*edge(t))
        if ninth:
            tx.link(*edge(twin), "l8", 1.0)
        for t in spokes[302:552]:
            tx.link(*edge(t), "spoke", 2.0)
"""

WIDE_LIST_WRITES = [
    (f"shrink_and_grow(db, lambda t: {edge}, {ninth})", ["Transaction[.a-z_]*", "commit"])
    for edge in ("(out_hub, t)", "(t, in_hub)") for ninth in (False, True)
]

# Statements whose literals (maps and lists, nested) become values while they are parsed and run.
IQL_WRITES = [
    "CREATE (a {group: 1, tags: [1, ['x', [2]]]})",
    "CREATE (a {group: 1})-[:knows]->(b {tags: [1, 2]})",
    "MATCH (a {i: 3}) CREATE (a)-[:knows]->(b {group: [1, [2]]})",
    "MATCH (n {i: 3}) SET n.tags == [1, [2]], n.more == [[1]]",
]
IQL_READS = [
    "FIND {group: 1} RETURN n",
    "FIND {group: {$in: [1, [2], 2]}, tags: {$exists: true}} RETURN n",
    "MATCH (n {group: 1}) RETURN n",
    "MATCH (n) WHERE n.group == 1 AND n.kind == 'k1' OR NOT n.i == 3 RETURN n",
    "FIND {i: {$gt: 3}, tags: {$all: [[1]]}} RETURN n",
    # Results the query builds: collected lists, DISTINCT keys, the plan.
    "MATCH (n) RETURN n.group AS g, COLLECT(n.tags) AS t, COUNT(n)",
    "MATCH (n) RETURN DISTINCT n.tags",
    "EXPLAIN MATCH (n) WHERE n.group == 1 RETURN n LIMIT 3",
]


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
@pytest.mark.parametrize("call, names, setup", [(call, names, "") for call, names in [
    # Nested deeper than a refused payload's teardown keeps its path without allocating.
    ("db.insert([0.5, 0.5, 0.0, 1.0], {'t': 1, 'nested': [1, {'u': [2]}], 'deep': json.loads('[' * 40 + ']' * 40)})",
     ["insert"]),
    ("db.insert_with_id(777, [0.5, 0.5, 0.0, 1.0], {'group': 1, 'n': [1, 2]})", ["insert_with_id"]),
    ("db.update_vector([0.0, 1.0, 0.0, 0.0], ids[6])", ["update_vector"]),
    ("db.update_payload(ids[4], {'group': 1, 'more': [{'x': 1}] * 4})", ["update_payload"]),
    # A value no node had: a new key in the property index, longer than a string holds in place.
    ("db.update_payload(ids[4], {'group': 'a value no node had before, too long to sit inside a string'})",
     ["update_payload"]),
    # The merge copies, adds and drops nested values; the dropped one goes without its allocating teardown.
    ("db.patch_payload(ids[5], {'$set': {'group': 'a patched value no node had before, longer than a string holds',"
     " 'extra': {'deep': [1, {'x': [2]}]}}, '$inc': {'i': 2}, '$unset': {'tags': True}})", ["patch_payload"]),
    ("db.delete(lone)", ["delete"]),
    ("db.link(ids[0], ids[19], 'far', 2.0)", ["link"]),
    ("db.batch_insert([[1.0, 1.0, 0.0, float(i)] for i in range(50)], [{'group': i % 3, 'k': [i]} for i in range(50)])",
     ["batch_insert"]),
    # Every kind of node write in one commit: new property-index keys, a freed slot, a changed row.
    ("""(lambda tx: (tx.insert([0.5, 0.5, 0.5, 0.5], {'group': 'a value inserted in a transaction, longer than in place'}),
                 tx.update_payload(ids[7], {'group': 'a value a transaction gives, too long to sit inside a string'}),
                 tx.update_vector(ids[8], [0.0, 0.0, 0.0, 1.0]),
                 tx.update_payload(ids[9], {'group': 1, 'tags': []}),
                 tx.delete(lone),
                 tx.commit())[-1])(db.transaction())""",
     ["transaction", "Transaction.insert", "Transaction.update_payload", "Transaction.update_vector", "Transaction.delete",
      "commit"]),
    # A delete applied before the inserts leaves the id and payload maps less room than they had when
    # the commit made its room for the inserts.
    ("(lambda tx: ([tx.delete(ids[1])], [tx.insert([0.1, 0.2, 0.3, float(i)], None) for i in range(5)], tx.commit())[-1])"
     "(db.transaction())", ["transaction", "Transaction.insert", "Transaction.delete", "commit"]),
    ("db.leiden_cluster(min_community_size=1)", ["leiden_cluster"]),
    ("db.reachable(ids[0], 1, 6, direction='both')", ["reachable"]),
    ("db.neighbors(ids[3], 3)", ["neighbors"]),
    # Texts the binding formats: a query row's repr, and the logger's set-up.
    ("repr(db.iql('MATCH (n) RETURN n LIMIT 2')[0])", ["iql", "__repr__"]),
    ("__import__('dazevizer').init_logger()", ["init_logger"]),
]] + [(call, names, EDGES) for call, names in EDGE_WRITES] + [
    (call, names, WIDE_LISTS) for call, names in WIDE_LIST_WRITES] + [
    (f"db.iql_mut({statement!r})", ["iql_mut"], "") for statement in IQL_WRITES] + [
    (f"[row.row for row in db.iql({query!r})]", ["iql"], "") for query in IQL_READS])
def test_an_allocation_failing_anywhere_raises_memory_error_and_changes_nothing(call, names, setup):
    # Every C++ allocation of the call from the k-th on fails, for each k in turn until the call needs
    # fewer: each run must raise MemoryError and leave the table, and its log, as they were; the call
    # must then work once memory is back.
    run_with_each_allocation_failing(EVERY_ALLOCATION.replace("SETUP", setup), call, names)


def run_failing_new(script):
    """What `script`, run in a child with the failing operator new preloaded, printed as JSON."""
    env = dict(os.environ, LD_PRELOAD=str(FAILING_NEW))
    env["PYTHONPATH"] = str(pathlib.Path(dazevizer.__file__).parent.parent)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    # The last line: a call that installs the logger has its lines printed before it.
    return json.loads(result.stdout.splitlines()[-1])


def run_with_each_allocation_failing(fixture, call, names):
    outcomes, failed_somewhere, same_answer = run_failing_new(fixture.replace("CALL", call) + EACH_ALLOCATION_FAILING)
    assert same_answer
    if not names:
        assert set(outcomes) <= {"done"}, f"a call that only gives memory back ran out of it: {outcomes}"
        return
    assert failed_somewhere
    # A call finishes despite a failed allocation only where that allocation would have given memory back.
    raised = [text for text in outcomes if text != "done"]
    assert raised and all(names_memory_error(text, names) or text.startswith(CAPACITY_FAILED) for text in raised), \
        outcomes


def names_memory_error(text, names):
    said = re.compile(re.escape(OUT_OF_MEMORY) + f"({'|'.join(names)})" + r"(，请求 \d+ 字节 \(asked for \d+ bytes\))?")
    return said.fullmatch(text) is not None


# The table saved and opened again before each run: its payloads are parsed at first use, by the
# call under test.
REOPENED = """
db.close()
db = DazevizER(path, dim=4)
# The parallel runtime starts here, before the runs: its start running out of memory is another matter.
db.search([0.0, 1.0, 0.0, 0.0], top_k=1)

def prepare(db):
    db.close()
    return DazevizER(path, dim=4)

def rows(query):
    return [row.row for row in db.iql(query)]
"""


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
@pytest.mark.parametrize("call, names", [
    ("db.get_payload(ids[5])", ["get_payload"]),
    ("[(hit.id, hit.payload) for hit in db.search([1.0, 0.0, 0.0, 5.0], top_k=5, min_score=-1.0)]", ["search"]),
    ("rows('MATCH (n) RETURN n LIMIT 3')", ["iql"]),
    ("rows('FIND {group: 1} RETURN n')", ["iql"]),
    ("db.update_payload(ids[4], {'group': 2, 'tags': [{'x': 1}]})", ["update_payload"]),
    ("db.patch_payload(ids[5], {'$set': {'group': 0}})", ["patch_payload"]),
    ("db.delete(ids[6])", ["delete"]),
    ("(lambda tx: (tx.update_payload(ids[7], {'group': 1, 'n': [1]}), tx.delete(ids[8]), tx.commit())[-1])"
     "(db.transaction())", ["transaction", "Transaction.update_payload", "Transaction.delete", "commit"]),
    ("db.iql_mut('MATCH (n {group: 1}) SET n.kind == [1, 2]')", ["iql_mut"]),
])
def test_a_reopened_table_parsing_payloads_at_first_use_raises_memory_error_and_changes_nothing(call, names):
    # A payload half parsed when memory runs out is dropped without allocating; the next call parses it.
    run_with_each_allocation_failing(EVERY_ALLOCATION.replace("SETUP", "") + REOPENED, call, names)


# The same table with texts and keywords (fourteen of each: the text index's maps are full, so the
# next new node, term or keyword grows them), a keyword waiting for the next rebuild and a second
# indexed field created by a call; `state` adds what the text index answers (keywords and BM25) and
# what the property index answers, which a half-added text or a half-built index would change.
INDEXES_AND_READS = TABLE + """
for i in range(14):
    db.index_text(ids[i], f"t{i}")
    db.index_keyword(ids[i], f"k{i}")
db.build_text_index()
db.index_keyword(ids[18], "k5")
QUERY = "k0 k3 k5 k13 kw t0 t5 t13 fresh deep"

def hits(found):
    return [(h.id, round(h.score, 4), json.dumps(h.payload, sort_keys=True)) for h in found]

def state(db):
    return [(i, db.get_payload(i), sorted((e.target_id, e.label, e.weight) for e in db.get_edges(i)))
            for i in sorted(db.all_node_ids())] + [
        hits(db.search_advanced([1.0, 0.0, 0.0, 0.0], top_k=40, expand_depth=0, min_score=-1e9,
                                enable_text_hybrid_search=True, custom_query_text=QUERY, force_brute_force=True)),
        [sorted(json.dumps(row.row, sort_keys=True) for row in db.iql(f"MATCH (n {{{field}: {value}}}) RETURN n"))
         for field, value in [("group", 1), ("kind", '"k1"')]],
    ]

def settle(db):
    # A row a property index lists only when it was built whole, and the waiting keyword.
    db.insert([0.0, 0.0, 1.0, 1.0], {"group": 1, "kind": "k1"})
    db.build_text_index()

def prepare(db):
    return db

# A hook that sees every hit's payload, writes the context and reorders the hits.
class Reranker:
    def on_rerank(self, found, ctx):
        ctx["custom_data"] = {"seen": [hit["id"] for hit in found]}
        return list(reversed(found))

def call(db):
    return CALL
"""

VECTOR = "[1.0, 0.0, 0.0, 1.0]"


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
@pytest.mark.parametrize("call, names", [
    ("db.index_text(ids[15], 't0 t5 fresh deep fresh')", ["index_text"]),
    ("db.index_keyword(ids[16], 'kw')", ["index_keyword"]),
    ("db.create_index('kind')", ["create_index"]),
    (f"hits(db.search({VECTOR}, top_k=10, min_score=-1.0))", ["search"]),
    (f"hits(db.search_advanced({VECTOR}, top_k=10, expand_depth=3, min_score=-1.0))", ["search_advanced"]),
    # Each run starts with no fatigue, so that every run that is done gives the same hits.
    (f"(db.clear_search_state(), hits(db.search_advanced({VECTOR}, top_k=10, expand_depth=3, min_score=-1.0, "
     "enable_refractory_fatigue=True)))[1]", ["search_advanced"]),
    (f"hits(db.search_hybrid({VECTOR}, QUERY, top_k=10, min_score=-1.0))", ["search_hybrid"]),
    (f"[hits(h) for h in db.search_batch([{VECTOR}, [0.0, 1.0, 0.0, 0.0]], top_k=5, min_score=-1.0, expand_depth=2)]",
     ["search_batch"]),
    (f"(lambda g: (hits(g.semantic_hits), hits(g.graph_hits)))(db.search_grouped({VECTOR}, top_k=10, min_score=-1.0))",
     ["search_grouped"]),
    (f"hits(db.search_exact({VECTOR}, 10))", ["search_exact"]),
    (f"hits(db.search_graph_first({VECTOR}, ids[:3], 10))", ["search_graph_first"]),
    ("(lambda v: (v.id, v.payload, v.vector, [(e.target_id, e.label) for e in v.edges]))(db.get(ids[5]))", ["get"]),
    ("db.get_payload(ids[5])", ["get_payload"]),
])
def test_index_operations_and_reads_raise_memory_error_and_change_no_index(call, names):
    # As above, with the text and property indexes in the state: an index operation that fails adds
    # nothing to them, and a read that fails (its copied payloads dropped on the way out) changes
    # nothing and keeps the process alive.
    run_with_each_allocation_failing(INDEXES_AND_READS, call, names)


# The hook on for the calls, off again for the comparison with the reopened table.
HOOKED = """
db.set_hook(Reranker())
settle_unhooked = settle

def settle(db):
    db.clear_hook()
    settle_unhooked(db)
"""


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
def test_a_search_through_a_python_hook_raises_memory_error_and_changes_nothing():
    # The hits and their payloads go to the hook as Python values and come back from it.
    run_with_each_allocation_failing(
        INDEXES_AND_READS + HOOKED,
        f"(lambda r: (hits(r[0]), r[1].custom_data))(db.search_with_context({VECTOR}, top_k=10, min_score=-1.0))",
        ["search_with_context"])


# A hub with 300 incoming edges, a hundred of them unlinked one by one: the first unlink gives the list
# its indexes, the rest leave gaps among its sources. One commit then links another pair first and a
# thousand new sources into the hub, and the hub's list packs its sources while it makes room for them.
# The commit runs on such a table made afresh for each k, with every C++ allocation from the k-th on
# failing (a failed commit leaves room made that would hide the fault from the next), until the commit
# needs fewer: a commit that raises leaves the table and the log as they were, and one that finishes
# despite a failed allocation, which only gave memory back, is whole.
GAPPED_INCOMING_EACH_ALLOCATION_FAILING = """
import ctypes, json, os, shutil, sys, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)

def gapped_table():
    # In memory where the system offers it: the close of each table forces its files.
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    db = DazevizER(folder + "/db", dim=4, sync_mode="off")
    spokes = db.batch_insert([[0.0, 1.0, 0.0, 0.0]] * 1303, [None] * 1303)
    with db.transaction() as tx:
        for s in spokes[3:303]:
            tx.link(s, spokes[0], "in", 1.0)
    for s in spokes[3:103]:
        db.unlink(s, spokes[0])
    return folder, db, spokes

def commit(db, spokes):
    hub, z1, z2 = spokes[:3]
    with db.transaction() as tx:
        tx.link(z1, z2, "z", 1.0)
        for s in spokes[303:1303]:
            tx.link(s, hub, "in", 2.0)

def state(db, spokes):
    return [sorted((e.source_id, e.weight) for e in db.get_incoming_edges(spokes[0])),
            [(e.target_id, e.label) for e in db.get_edges(spokes[1])]]

def log_size(folder):
    return os.path.getsize(os.path.join(folder, next(f for f in os.listdir(folder) if f.endswith(".wal"))))

folder, db, spokes = gapped_table()
before = state(db, spokes)
commit(db, spokes)
whole = state(db, spokes)
outcomes = {"raised": 0, "done": 0}
for first_failing in range(1_000_000):
    db.close()
    shutil.rmtree(folder)
    folder, db, spokes = gapped_table()
    logged = log_size(folder)
    allocations.failing_new_arm(first_failing)
    try:
        commit(db, spokes)
        result = None
    except MemoryError as error:
        result = error
    if allocations.failing_new_disarm() == 0:
        break
    outcomes["raised" if result else "done"] += 1
    expected = whole if result is None else before
    assert state(db, spokes) == expected, f"the commit failing at allocation {first_failing} applied in part: {result}"
    if result:
        assert log_size(folder) == logged, f"the commit failing at allocation {first_failing} was logged: {result}"
assert result is None and state(db, spokes) == whole
print(json.dumps(outcomes))
"""


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
def test_a_commit_into_a_list_with_gaps_that_runs_out_of_memory_applies_nothing_or_all():
    outcomes = run_failing_new(GAPPED_INCOMING_EACH_ALLOCATION_FAILING)
    assert outcomes["raised"] > 1000, outcomes


# A transaction too large for one write goes out in pieces, one record larger than a piece among them:
# with each allocation from the k-th on failing, a commit that raises leaves the log as it was, and the
# single inserts acknowledged after it are in the files (copied as a kill would leave them) at a reopen.
LARGE_TRANSACTION_EACH_ALLOCATION_FAILING = """
import ctypes, glob, json, os, shutil, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)

def table():
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    db = DazevizER(folder + "/db", dim=4, sync_mode="full")
    db.insert([1.0, 0.0, 0.0, 0.0], {"k": 0})
    return folder, db

def commit(db):
    with db.transaction() as tx:
        for i, size in enumerate([600_000, 600_000, 4_000_000]):
            tx.insert([0.0, 1.0, 0.0, float(i)], {"big": "x" * size})

def reopened_after_a_kill(folder):
    copy = tempfile.mkdtemp(dir=os.path.dirname(folder))
    for name in glob.glob(folder + "/db*"):
        shutil.copy(name, copy)
    db = DazevizER(copy + "/db", sync_mode="off")
    ids = sorted(db.all_node_ids())
    db.close()
    shutil.rmtree(copy)
    return ids

raised = 0
for first_failing in range(1_000_000):
    folder, db = table()
    logged = os.path.getsize(folder + "/db.wal")
    allocations.failing_new_arm(first_failing)
    try:
        commit(db)
        result = None
    except MemoryError as error:
        result = error
    if allocations.failing_new_disarm() == 0:
        break
    if result:
        raised += 1
        assert os.path.getsize(folder + "/db.wal") == logged, f"the commit failing at allocation {first_failing} was logged"
        acknowledged = db.insert([0.0, 0.0, 1.0, 0.0], {"after": first_failing})
        assert reopened_after_a_kill(folder) == sorted(db.all_node_ids()), f"allocation {first_failing}"
        assert acknowledged in db.all_node_ids()
    db.close()
    shutil.rmtree(folder)
print(json.dumps(raised))
"""


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
def test_a_transaction_written_in_pieces_that_runs_out_of_memory_leaves_the_log_as_it_was():
    assert run_failing_new(LARGE_TRANSACTION_EACH_ALLOCATION_FAILING) > 50


# A saved table with edges and a text index, and writes logged after the save, opened with every C++
# allocation from the k-th on failing.
OPEN_EACH_ALLOCATION_FAILING = """
import ctypes, json, sys, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
path = tempfile.mkdtemp() + "/db"
db = DazevizER(path, dim=4)
ids = db.batch_insert([[1.0, 0.0, 0.0, float(i)] for i in range(20)], [{"i": i, "tags": [str(i), {"deep": [i]}]} for i in range(20)])
for a, b in zip(ids, ids[1:]):
    db.link(a, b, "next", 0.5)
for i in range(14):
    db.index_text(ids[i], f"t{i} w")
    db.index_keyword(ids[i], f"k{i}")
db.flush()
db.insert([0.0, 1.0, 0.0, 0.0], {"late": [1, {"x": 2}]})
db.link(ids[0], ids[5], "late")
db.close()

def state(db):
    return [(i, db.get_payload(i), [(e.target_id, e.label) for e in db.get_edges(i)]) for i in sorted(db.all_node_ids())] + [
        [(h.id, round(h.score, 4)) for h in db.search_advanced([1.0, 0.0, 0.0, 0.0], top_k=30, expand_depth=0, min_score=-1e9,
                                                              enable_text_hybrid_search=True, custom_query_text="k3 t5 w")]]

db = DazevizER(path, dim=4, load_text_index=True)
before = state(db)
db.close()
outcomes = set()
for first_failing in range(1_000_000):
    allocations.failing_new_arm(first_failing)
    try:
        DazevizER(path, dim=4, load_text_index=True).close()
        outcomes.add("done")
    except MemoryError as error:
        outcomes.add(str(error))
    if allocations.failing_new_disarm() == 0:
        break
assert state(DazevizER(path, dim=4, load_text_index=True)) == before, "a failed open changed what the files hold"
print(json.dumps(sorted(outcomes)))
"""


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
def test_an_open_that_runs_out_of_memory_raises_memory_error_and_the_next_open_works():
    outcomes = run_failing_new(OPEN_EACH_ALLOCATION_FAILING)
    assert "done" in outcomes and all(names_memory_error(text, ["DazevizER"]) for text in outcomes if text != "done")
    assert len(outcomes) > 1, outcomes


# A saved table at dimension 4 whose log holds its own writes after the save, then those of a session at
# dimension 8 at ids of its own (as an earlier version's session at another dimension could leave it),
# opened with skip_other_lengths: the replay applies or skips each of them, and drops the payloads of
# the skipped inserts.
LOGGED_AT_TWO_LENGTHS = [("db", 4, """
for i in range(1, 7):
    db.insert_with_id(i, [1.0, 0.0, 0.0, float(i)], {"n": i, "tags": [str(i), {"deep": [i]}]})
db.link(1, 2, "next", 0.5)
db.link(2, 3, "next", 0.5)
db.close()
db = DazevizER(path, dim=4)
db.insert_with_id(7, [0.0, 1.0, 0.0, 0.0], {"late": [1, {"x": 2}]})
db.link(7, 1, "late", 1.0)
db.update_payload(3, {"n": 33, "more": [{"x": 1}]})
db.update_vector([0.0, 0.0, 1.0, 0.0], 4)
db.unlink(1, 2)
db.delete(5)
"""), ("wide/db", 8, """
for i in (60, 61, 50, 51):
    db.insert_with_id(i, [float(i)] * 8, {"n": i, "wide": [{"deep": [i]}]})
with db.transaction() as tx:
    tx.insert([0.5] * 8, {"in": ["a", {"tx": [1]}]})
db.link(60, 61, "wide", 2.0)
db.link(60, 50, "wide", 1.0)
db.link(50, 51)
db.update_payload(61, {"n": 22, "wide": [[2]]})
db.update_payload(50, {"gone": [1]})
db.update_vector([9.0] * 8, 60)
db.update_vector([9.0] * 8, 51)
db.unlink(60, 50)
db.unlink(60, 61, "wide")
db.unlink(50, 51)
db.delete(51)
db.delete(61)
""")]

# Opens a copy of the table for the state its replay gives, then the table itself with every C++
# allocation from the k-th on failing, for each k in turn until the open needs fewer: a failed open
# leaves the files as they were, and the open that works replays them as the copy's did.
OPEN_REPLAYING_EACH_ALLOCATION_FAILING = """
import ctypes, json, shutil, sys, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
path = sys.argv[1]
folder = os.path.dirname(path)

def files():
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}

def state(db):
    return [(i, db.get_payload(i), db.get(i).vector, sorted((e.target_id, e.label, e.weight) for e in db.get_edges(i)))
            for i in sorted(db.all_node_ids())]

copy = shutil.copytree(folder, tempfile.mkdtemp() + "/copy")
replayed = DazevizER(os.path.join(copy, os.path.basename(path)), dim=4, skip_other_lengths=True)
expected = state(replayed)
replayed.close()
before = files()
outcomes = set()
for first_failing in range(1_000_000):
    allocations.failing_new_arm(first_failing)
    try:
        db = DazevizER(path, dim=4, skip_other_lengths=True)
    except MemoryError as error:
        outcomes.add(str(error))
        db = None
    if allocations.failing_new_disarm() == 0 or db is not None:
        break
    assert files() == before, f"changed by the open failing at allocation {first_failing}"
print(json.dumps([sorted(outcomes), [row[0] for row in expected], state(db) == expected]))
"""


# A published generation opened immutable, and the same files read-write, with every C++ allocation
# from the k-th on failing; the descriptors open in the process are counted before and after.
OPENS_LEAVING_DESCRIPTORS = """
import ctypes, json, os, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
path = tempfile.mkdtemp() + "/db"
db = DazevizER(path, dim=4, load_text_index=True)
db.batch_insert([[1.0, 0.0, 0.0, float(i)] for i in range(20)], [{"i": i} for i in range(20)])
for i in range(1, 15):
    db.index_text(i, f"t{i} w")
db.publish_generation_manifest("g")
db.close()
del db

def descriptors():
    return sorted(os.listdir("/proc/self/fd"))

before = descriptors()
failed = {}
for mode in ["immutable", "read_write"]:
    for first_failing in range(1_000_000):
        allocations.failing_new_arm(first_failing)
        try:
            DazevizER(path, dim=4, access_mode=mode, load_text_index=True).close()
        except MemoryError:
            failed[mode] = failed.get(mode, 0) + 1
        if allocations.failing_new_disarm() == 0:
            break
left = [os.readlink(f"/proc/self/fd/{fd}") for fd in descriptors() if fd not in before and os.path.exists(f"/proc/self/fd/{fd}")]
print(json.dumps({"failed": failed, "left": left}))
"""


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
def test_an_open_replaying_refused_writes_raises_memory_error_and_leaves_the_files(tmp_path):
    for name, dim, writes in LOGGED_AT_TWO_LENGTHS:
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        run_child(f"from dazevizer import DazevizER\npath = {str(path)!r}\ndb = DazevizER(path, dim={dim})"
                  + writes + "os._exit(0)\n")
    header = 6
    with open(tmp_path / "db.wal", "ab") as log:
        log.write((tmp_path / "wide" / "db.wal").read_bytes()[header:])
    shutil.rmtree(tmp_path / "wide")
    result = run_child(OPEN_REPLAYING_EACH_ALLOCATION_FAILING, str(tmp_path / "db"), timeout=120, preload=FAILING_NEW)
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes, replayed_nodes, replayed_alike = json.loads(result.stdout)
    assert outcomes and all(names_memory_error(text, ["DazevizER"]) for text in outcomes), outcomes
    # Node 5 deleted by the table's own session; the other's deletes reach only its own nodes.
    assert replayed_nodes == [1, 2, 3, 4, 6, 7] and replayed_alike


@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
def test_an_open_that_runs_out_of_memory_leaves_no_descriptor_open():
    outcome = run_failing_new(OPENS_LEAVING_DESCRIPTORS)
    assert set(outcome["failed"]) == {"immutable", "read_write"}, outcome
    assert outcome["left"] == [], outcome


# A saved table of 20 MB of rows, then the call under an address-space cap far below what mapping the
# rows takes, the cap lifted again, and the same call.
CAPPED_FILES = """
import json, resource, tempfile
from dazevizer import DazevizER
path = tempfile.mkdtemp() + "/db"
db = DazevizER(path, dim=512)
ids = db.batch_insert([[float(i % 7)] * 512 for i in range(10_000)], [{"i": i} for i in range(10_000)])
db.close()
db = DazevizER(path, dim=512)
for i in ids[::2]:
    db.delete(i)
if OPEN:
    db.close()

def state(db):
    return (sorted(db.all_node_ids())[::97], db.get_payload(ids[1]), db.get(ids[9_999]).vector[:3])

def capped(call):
    limits = resource.getrlimit(resource.RLIMIT_AS)
    cap_address_space(8 << 20)
    try:
        call()
        return "done"
    except MemoryError as error:
        return str(error)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, limits)

if OPEN:
    answer = capped(lambda: DazevizER(path, dim=512))
    db = DazevizER(path, dim=512)
else:
    before = state(db)
    answer = capped(db.compact)
    assert state(db) == before
    db.compact()
print(json.dumps([answer, path, len(db)]))
"""


@pytest.mark.parametrize("is_open, method", [(True, "DazevizER"), (False, "compact")])
def test_a_file_that_cannot_be_mapped_read_or_written_for_want_of_memory_raises_memory_error(is_open, method):
    # The address space runs out in the kernel (mmap, read or write fail with ENOMEM), not in an
    # allocation: the caller still learns that memory ran out, in which method and with which file.
    result = run_child(CAPPED_FILES.replace("OPEN", str(is_open)), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    answer, path, rows = json.loads(result.stdout)
    assert answer == OUT_OF_MEMORY + method or re.fullmatch(
        re.escape(f"{OUT_OF_MEMORY}{method}: ") + r"\S.*: " + re.escape(path) + r"(\.\w+)?: .*\(os error 12\)", answer), answer
    assert rows == 5_000


# A fresh process's first parallel call, on a new table or a reopened one, with every C++ allocation
# from the k-th on failing; then the same call with memory back. The runtime starts during that call.
# The rows have no payloads: the hits' payloads are another matter.
FIRST_PARALLEL_CALL = """
import ctypes, json, sys, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
first_failing, call, table = int(sys.argv[1]), sys.argv[2], sys.argv[3]
path = tempfile.mkdtemp() + "/db"
db = DazevizER(path, dim=8)
# More rows than one block of an exact scan, so that the scan is split and starts the runtime.
db.batch_insert([[1.0] * 7 + [float(i)] for i in range(200)], [None] * 200)
if table == "reopened":
    db.close()
    db = DazevizER(path, dim=8)
query = [1.0] * 8
calls = {"search": lambda: [h.id for h in db.search(query, top_k=5)],
         "search_exact": lambda: [h.id for h in db.search_exact(query, 5)],
         "search_batch": lambda: [[h.id for h in hits] for hits in db.search_batch([query] * 16, top_k=5, parallelism=4)]}
allocations.failing_new_arm(first_failing)
try:
    outcome = calls[call]()
except MemoryError as error:
    outcome = str(error)
failed = allocations.failing_new_disarm()
print(json.dumps([outcome, failed, calls[call]()]))
"""


# Starts the process's workers, one per processor it may use, under an address-space cap.
@pytest.mark.serial
@pytest.mark.skipif(not FAILING_NEW.exists(), reason="the failing operator new was not built")
@pytest.mark.parametrize("call, table", [("search", "new"), ("search", "reopened"), ("search_exact", "new"),
                                         ("search_batch", "new")])
def test_the_first_parallel_call_of_a_process_raises_memory_error_or_answers_and_the_next_works(call, table):
    env = dict(os.environ, LD_PRELOAD=str(FAILING_NEW))
    env["PYTHONPATH"] = str(pathlib.Path(dazevizer.__file__).parent.parent)
    raised = set()
    first_failing = 0
    while True:
        # A few processes at a time, each failing from its own k on; a hang ends in TimeoutExpired.
        runs = [subprocess.Popen([sys.executable, "-c", FIRST_PARALLEL_CALL, str(k), call, table], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for k in range(first_failing, first_failing + 4)]
        for k, run in zip(range(first_failing, first_failing + 4), runs):
            try:
                stdout, stderr = run.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                run.kill()
                run.communicate()
                pytest.fail(f"the call failing from allocation {k} on, or the call after it, never returned")
            assert run.returncode == 0, (k, stderr[-3000:])
            outcome, failed, answer = json.loads(stdout)
            assert outcome == answer or names_memory_error(outcome, [call]), (k, outcome)
            if outcome != answer:
                raised.add(k)
            if failed == 0:
                assert raised, "no allocation of the call ever failed"
                return
        first_failing += 4


# A process whose address space, once capped, has room for no thread's stack: the runtime cannot start
# a thread. Fewer rows than one parallel step takes, so that nothing starts a thread before the cap.
NO_ROOM_FOR_THREADS = """
    import json, math, sys, tempfile
    from dazevizer import DazevizER
    db = DazevizER(tempfile.mkdtemp() + "/db", dim=8)
    db.batch_insert([[math.sin(i * (k + 1)) for k in range(8)] for i in range(200)], [None] * 200)
    queries = [[math.cos(i * (k + 2)) for k in range(8)] for i in range(16)]
    if sys.argv[1] == "capped":
        cap_address_space(4 << 20)
    outcomes = []
    for call in ["search_batch", "search_batch", "search", "search_exact", "search_batch"]:
        try:
            if call == "search_batch":
                outcomes.append([sorted(h.id for h in hits) for hits in db.search_batch(queries, top_k=5, parallelism=4)])
            elif call == "search":
                outcomes.append(sorted(h.id for h in db.search(queries[3], top_k=5)))
            else:
                outcomes.append(sorted(h.id for h in db.search_exact(queries[3], 5)))
        except MemoryError as error:
            outcomes.append(str(error))
    print(json.dumps(outcomes))
"""


def test_calls_whose_threads_cannot_start_raise_memory_error_and_the_next_run_on_the_calling_thread():
    # The first batch search starts the runtime; the calls after it answer as in a process with room.
    capped, free = [run_child(NO_ROOM_FOR_THREADS, room, timeout=120) for room in ("capped", "free")]
    assert capped.returncode == 0 and free.returncode == 0, capped.stderr[-3000:] + free.stderr[-3000:]
    (first, *after), answers = json.loads(capped.stdout), json.loads(free.stdout)
    assert first in (answers[0], OUT_OF_MEMORY + "search_batch"), first
    assert after == answers[1:]


# A thread whose first call into the module only had its arguments refused, then, with the address space
# capped and the C heap filled to its last chunk (one heap for every thread), a call whose payload
# conversion runs out: the C library would allocate the thread's exception state at that first throw.
THREADS_FIRST_THROW = """
    import ctypes, json, tempfile, threading
    from dazevizer import DazevizER
    db = DazevizER(tempfile.mkdtemp() + "/db", dim=8)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    held = (ctypes.c_void_p * 4_000_000)()
    payload = {f"key {i}": [i, {"n": i}] for i in range(20_000)}
    outcomes = []
    ready, go = threading.Event(), threading.Event()

    def calls():
        try:
            db.insert()
        except TypeError:
            pass
        ready.set()
        go.wait()
        try:
            db.insert([0.5] * 8, payload)
            outcomes.append("done")
        except MemoryError as error:
            outcomes.append(str(error))

    thread = threading.Thread(target=calls)
    thread.start()
    ready.wait()
    cap_address_space(16 << 20)
    count = 0
    for size in (1 << 16, 4096, 512, 64, 16):
        while count < len(held) and (block := libc.malloc(size)):
            held[count] = block
            count += 1
    go.set()
    thread.join()
    while count:
        count -= 1
        libc.free(held[count])
    print(json.dumps(outcomes + [len(db)]))
"""


def test_a_threads_first_exception_under_exhaustion_raises_memory_error():
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=str(pathlib.Path(dazevizer.__file__).parent.parent))
    result = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(THREADS_FIRST_THROW)],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
    assert json.loads(result.stdout) == [OUT_OF_MEMORY + "insert", 0]


# A flush that puts back the files removed under the writer, with every C++ allocation from the k-th
# on failing, for each k in turn until the flush needs fewer: whatever the save had put in place by
# then is the writer's own, so the next flush, a commit and the close go on, and a reopen finds every
# acknowledged row.
PUT_BACK_RUNNING_OUT = """
import ctypes, json, os, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
directory = tempfile.mkdtemp()
failures = []
for first_failing in range(1_000_000):
    path = os.path.join(directory, f"db{first_failing}")
    db = DazevizER(path, dim=4, sync_mode="normal")
    db.create_index("g")
    for i in range(1, 30):
        db.insert_with_id(i, [float(i)] * 4, {"g": i % 3, "t": "x" * i})
    db.link(1, 2)
    db.flush()
    for i in range(30, 33):
        db.insert_with_id(i, [float(i)] * 4, {"g": 1})
    for suffix in LOST:
        os.remove(path + suffix)
    allocations.failing_new_arm(first_failing)
    try:
        db.flush()
    except MemoryError:
        pass
    if allocations.failing_new_disarm() == 0:
        break
    try:
        db.flush()
        db.insert_with_id(40, [1.0] * 4, {})
        db.close()
    except Exception as error:
        failures.append([first_failing, str(error)])
        continue
    reopened = DazevizER(path, dim=4)
    if len(reopened) != 33 or reopened.get(1).vector != [1.0] * 4:
        failures.append([first_failing, len(reopened)])
    reopened.close()
print(json.dumps([first_failing > 0, failures]))
"""


@pytest.mark.parametrize("lost", [["", ".vec", ".wal"], [""], [".vec"]])
def test_a_put_back_flush_that_runs_out_of_memory_anywhere_leaves_the_writer_its_files(lost):
    failed_somewhere, failures = run_failing_new(PUT_BACK_RUNNING_OUT.replace("LOST", repr(lost)))
    assert failed_somewhere
    assert failures == []


# The first flush of a new database, with every C++ allocation from the k-th on failing, for each k in
# turn: a main file or vector file that flush put in place by then is the writer's own, so another
# process's file renamed over it afterwards is refused at the next commit, naming it, and is left as it
# is; once that file is gone, or where none came, a flush, a commit and the close go on, and a reopen
# finds every acknowledged row.
FIRST_FLUSH_RUNNING_OUT = """
import ctypes, json, os, tempfile
from dazevizer import DazevizER
allocations = ctypes.CDLL(None)
directory = tempfile.mkdtemp()
other = b"another process's file"
failures = []
for first_failing in range(1_000_000):
    path = os.path.join(directory, f"db{first_failing}")
    file = path + SUFFIX
    db = DazevizER(path, dim=4, sync_mode="normal")
    for i in range(1, 30):
        db.insert_with_id(i, [float(i)] * 4, {"t": "x" * i})
    allocations.failing_new_arm(first_failing)
    try:
        db.flush()
    except MemoryError:
        pass
    if allocations.failing_new_disarm() == 0:
        break
    try:
        if os.path.exists(file):
            with open(file + ".other", "wb") as f:
                f.write(other)
            os.replace(file + ".other", file)
            try:
                db.insert_with_id(30, [1.0] * 4, {})
                failures.append([first_failing, "taken for the writer's own"])
            except RuntimeError as error:
                if not str(error).endswith(": " + file):
                    failures.append([first_failing, str(error)])
            with open(file, "rb") as f:
                if f.read() != other:
                    failures.append([first_failing, "written over"])
            os.remove(file)
        db.flush()
        db.insert_with_id(40, [1.0] * 4, {})
        db.close()
    except Exception as error:
        failures.append([first_failing, str(error)])
        continue
    reopened = DazevizER(path, dim=4)
    if sorted(reopened.all_node_ids()) != list(range(1, 30)) + [40] or reopened.get(2).vector != [2.0] * 4:
        failures.append([first_failing, len(reopened)])
    reopened.close()
print(json.dumps([first_failing > 0, failures]))
"""


@pytest.mark.parametrize("suffix", ["", ".vec"])
def test_a_first_flush_that_runs_out_of_memory_anywhere_knows_the_files_it_placed(suffix):
    failed_somewhere, failures = run_failing_new(FIRST_FLUSH_RUNNING_OUT.replace("SUFFIX", repr(suffix)))
    assert failed_somewhere
    assert failures == []
