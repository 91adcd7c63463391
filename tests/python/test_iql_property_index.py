"""A property index changes how IQL finds its starting nodes, never what a query answers."""
import pytest

from dazevizer import DazevizER

INDEXED = ["city", "age", "flag", "score", "tags", "meta"]

PAYLOADS = [
    {"name": "ann", "city": "Paris", "age": 30, "flag": True, "score": 0.0, "tags": ["x", "y"]},
    {"name": "bob", "city": "Paris", "age": 30.0, "flag": False, "score": -0.0, "meta": {"k": 1}},
    {"name": "cid", "city": "Oslo", "age": 41, "flag": True, "score": 1.5, "tags": ["x"]},
    {"name": "dee", "city": "paris", "age": "30", "flag": 1, "score": 1.50, "meta": {"k": 1.0}},
    {"name": "eve", "age": None, "meta": {"k": 2}},
    {"name": "fay", "city": "Paris", "age": -7, "tags": []},
    {"name": "gus", "city": None, "age": 41, "flag": None},
    ["not", "an", "object"],
    "text",
    None,
]

QUERIES = [
    "FIND {city: 'Paris'} RETURN n",
    "FIND {city: 'paris'} RETURN n",
    "FIND {city: 'Rome'} RETURN n",
    "FIND {age: 30} RETURN n",
    "FIND {age: 30.0} RETURN n",
    "FIND {age: '30'} RETURN n",
    "FIND {age: -7} RETURN n",
    "FIND {age: null} RETURN n",
    "FIND {flag: true} RETURN n",
    "FIND {flag: 1} RETURN n",
    "FIND {score: 0.0} RETURN n",
    "FIND {score: -0.0} RETURN n",
    "FIND {score: 1.5} RETURN n",
    "FIND {tags: ['x']} RETURN n",
    "FIND {tags: []} RETURN n",
    "FIND {city: 'Paris', age: 30} RETURN n",
    "FIND {city: 'Paris', age: {$gt: 0}} RETURN n",
    "FIND {age: 41, city: {$exists: false}} RETURN n",
    "FIND {$or: [{city: 'Oslo'}, {age: 30}]} RETURN n",
    "FIND {city: 'Paris'} WHERE n.age > 0 RETURN n",
    "FIND {city: 'Paris'} RETURN n LIMIT 2",
    "FIND {city: 'Paris'} RETURN n ORDER BY n.name DESC LIMIT 2",
    "FIND {city: 'Paris'} RETURN n.name ORDER BY n.name OFFSET 1",
    "MATCH (n {city: 'Paris'}) RETURN n",
    "MATCH (n {age: 41}) RETURN n",
    "MATCH (n {city: 'Paris'}) RETURN n LIMIT 1",
    "MATCH (n {city: 'Paris', flag: true}) RETURN n",
    "MATCH (n {city: 'Paris'})-[:knows]->(m) RETURN n, m",
    "MATCH (n {age: 30})-[:knows]->(m {city: 'Oslo'}) RETURN n, m",
    "MATCH (n)-[:knows]->(m {city: 'Paris'}) RETURN n, m",
    "MATCH (n {city: 'Paris'}) RETURN n.city, COUNT(n) AS c",
    "OPTIONAL MATCH (n {city: 'Rome'}) RETURN n",
]


def answer(db, query):
    """The rows as (variable, id, payload) tuples; sorted unless the query orders them."""
    rows = [tuple(sorted((var, node["id"], repr(node["payload"])) for var, node in row.row.items()))
            for row in db.iql(query)]
    return rows if "ORDER BY" in query else sorted(rows)


def populate(db):
    ids = [db.insert([1.0, float(i)], payload) for i, payload in enumerate(PAYLOADS)]
    for src, dst in [(0, 2), (1, 2), (5, 0), (2, 3), (6, 5)]:
        db.link(ids[src], ids[dst], "knows")
    return ids


def change(db, ids):
    """Writes after the index exists: it must follow every one of them."""
    db.update_payload(ids[2], {"name": "cid", "city": "Paris", "age": 30})
    db.patch_payload(ids[6], {"$set": {"city": "Oslo"}, "$unset": ["age"]})
    db.delete(ids[1])
    db.insert_with_id(500, [0.0, 1.0], {"name": "hal", "city": "Paris", "age": 30, "flag": True})
    db.link(500, ids[2], "knows")
    db.iql_mut("MATCH (n {name: 'ann'}) SET n.city == 'Oslo'")
    db.iql_mut("CREATE (n {name: 'ivy', city: 'Paris', score: 0.0})")
    with db.transaction() as tx:
        tx.update_payload(ids[0], {"name": "ann", "city": "Paris", "age": 30.0})
        tx.insert_with_id(600, [1.0, 1.0], {"name": "jon", "age": 41, "city": "Oslo"})


@pytest.fixture
def twins(open_db):
    plain, indexed = open_db(dim=2), open_db(dim=2)
    return plain, indexed


@pytest.mark.parametrize("query", QUERIES)
def test_answers_match_with_and_without_the_index(twins, query):
    plain, indexed = twins
    populate(plain)
    populate(indexed)
    for field in INDEXED:
        indexed.create_index(field)
    assert answer(indexed, query) == answer(plain, query)


@pytest.mark.parametrize("query", QUERIES)
def test_answers_match_after_writes_the_index_had_to_follow(twins, query):
    plain, indexed = twins
    for field in INDEXED:
        indexed.create_index(field)
    change(plain, populate(plain))
    change(indexed, populate(indexed))
    assert answer(indexed, query) == answer(plain, query)


def test_dropping_the_index_leaves_the_answers(twins):
    plain, indexed = twins
    populate(plain)
    populate(indexed)
    indexed.create_index("city")
    indexed.drop_index("city")
    indexed.update_payload(1, {"name": "ann", "city": "Oslo"})
    plain.update_payload(1, {"name": "ann", "city": "Oslo"})
    for query in QUERIES[:3]:
        assert answer(indexed, query) == answer(plain, query)


# Floats compare by value at any depth, so 0.0 and -0.0 inside a list are equal (an integer zero is
# another value); the index lists them under two keys and must leave such a value to the scan. (IQL
# writes no maps as values; payloads hold them inside lists.)
SIGNED_ZEROS = [{"a": [-0.0]}, {"a": [0.0]}, {"a": [[0.0], "x"]}, {"a": [[-0.0], "x"]},
                {"a": [1, [0.0, "x"]]}, {"a": [1, [-0.0, "x"]]}, {"a": [0]}, {"a": [{"z": [-0.0]}]}]


@pytest.mark.parametrize("value, expected", [
    ("[0.0]", [0, 1]), ("[-0.0]", [0, 1]), ("[[0.0], 'x']", [2, 3]), ("[[-0.0], 'x']", [2, 3]),
    ("[1, [-0.0, 'x']]", [4, 5]), ("[1, [0.0, 'x']]", [4, 5]), ("[0]", [6]), ("[0.5]", []),
])
def test_a_float_zero_inside_a_list_matches_either_sign_through_the_index(open_db, value, expected):
    db = open_db(dim=2)
    ids = [db.insert([1.0, float(i)], payload) for i, payload in enumerate(SIGNED_ZEROS)]
    for indexed in (False, True):
        if indexed:
            db.create_index("a")
        for query in (f"FIND {{a: {value}}} RETURN n", f"MATCH (n {{a: {value}}}) RETURN n"):
            assert sorted(row.row["n"]["id"] for row in db.iql(query)) == [ids[i] for i in expected], \
                (query, "indexed" if indexed else "scanned")
