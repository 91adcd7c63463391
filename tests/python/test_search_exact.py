"""search_exact, search_graph_first and clear_search_state."""
import math
import random
import threading

import pytest
from conftest import in_thread

from dazevizer import DazevizER


def ids(hits):
    return [hit.id for hit in hits]


@pytest.mark.parametrize("method, signature", [
    ("search_exact", "($self, query_vector, top_k)"),
    ("search_graph_first", "($self, query_vector, anchor_ids, top_k, max_anchor_nodes=100000)"),
    ("clear_search_state", "($self)"),
])
def test_signatures(method, signature):
    assert getattr(DazevizER, method).__text_signature__ == signature


def test_exact_ranks_every_live_node(open_db):
    db = open_db(dim=2)
    for id, vector in [(1, [1.0, 0.0]), (2, [0.0, 1.0]), (3, [1.0, 1.0]), (4, [-1.0, 0.0]), (5, [1.0, 0.1])]:
        db.insert_with_id(id, vector, {"id": id})
    db.delete(5)
    hits = db.search_exact([1.0, 0.0], 100)
    assert ids(hits) == [1, 3, 2, 4]
    assert [hit.payload for hit in hits] == [{"id": 1}, {"id": 3}, {"id": 2}, {"id": 4}]
    assert hits[1].score == pytest.approx(math.sqrt(0.5))
    assert ids(db.search_exact([1.0, 0.0], top_k=2)) == [1, 3]


def test_exact_breaks_ties_by_id_and_ranks_negative_zero_below_positive_zero(open_db):
    db = open_db(dim=2)
    for id in (9, 3, 5):
        db.insert_with_id(id, [2.0, 2.0], None)
    # Against the query (1, 0) these score -1e-47 and +1e-47, which round to -0.0 and +0.0; the
    # smaller id holds -0.0, so only the sign can put it last.
    db.insert_with_id(1, [-1e-32, 1e15], None)
    db.insert_with_id(2, [1e-32, 1e15], None)
    hits = db.search_exact([1.0, 0.0], 10)
    assert ids(hits) == [3, 5, 9, 2, 1]
    assert [math.copysign(1.0, hit.score) for hit in hits[3:]] == [1.0, -1.0]
    assert hits[3].score == hits[4].score == 0.0
    assert ids(db.search_exact([1.0, 0.0], 4)) == [3, 5, 9, 2]


@pytest.mark.parametrize("stored, query", [
    ([[1.0, 0.0]], [math.nan, 0.0]),   # every score NaN
    ([[1.0, 0.0]], [math.inf, 0.0]),
    ([], [1.0, 0.0]),                  # empty database, any top_k
])
def test_exact_skips_what_has_no_finite_score(open_db, stored, query):
    db = open_db(dim=2)
    for vector in stored:
        db.insert(vector, None)
    assert db.search_exact(query, 2**64 - 1) == []


@pytest.mark.parametrize("query, top_k, text", [
    ([1.0, 0.0], 0, "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0"),
    # The length is checked before top_k.
    ([1.0], 0, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"),
    ([1.0, 0.0, 0.0], 1, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3"),
])
def test_exact_errors(db, query, top_k, text):
    with pytest.raises(RuntimeError) as info:
        db.search_exact(query, top_k)
    assert str(info.value) == text


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.search_exact([1.0, 0.0], -1), OverflowError, None),
    (lambda db: db.search_exact([1.0, 0.0], 1.0), TypeError, "top_k"),
    (lambda db: db.search_exact([1.0, 0.0]), TypeError, "top_k"),
    (lambda db: db.search_exact("ab", 1), TypeError, None),
    (lambda db: db.search_graph_first([1.0, 0.0], [1, -2], 1), OverflowError, None),
    (lambda db: db.search_graph_first([1.0, 0.0], [1, 2.5], 1), TypeError, "anchor_ids"),
    (lambda db: db.search_graph_first([1.0, 0.0], 7, 1), TypeError, "anchor_ids"),
    (lambda db: db.search_graph_first([1.0, 0.0], [1], 1, max_anchor_nodes=-1), OverflowError, None),
    (lambda db: db.search_graph_first([1.0, 0.0], [1], "1"), TypeError, "top_k"),
])
def test_argument_errors(db, call, error, text):
    with pytest.raises(error) as info:
        call(db)
    if text is not None:
        assert text in str(info.value)


def test_anchor_text_is_not_read_as_characters(db):
    with pytest.raises(TypeError) as info:
        db.search_graph_first([1.0, 0.0], "12", 1)
    assert "anchor_ids" in str(info.value)
    assert str(info.value).endswith("Can't extract `str` to `Vec`")


def test_query_errors_name_no_argument(db):
    with pytest.raises(TypeError) as info:
        db.search_exact([1.0, "x"], 1)
    assert "query_vector" not in str(info.value)


def test_exact_on_u64_counts_equal_bits(open_db):
    db = open_db(dtype="u64", dim=3)
    stored = [2**64 - 1, 0, 12345678901234567890]
    db.insert(stored, None)
    db.insert([0, 0, 0], None)
    [same, other] = db.search_exact(stored, 2)
    assert same.score == 64 * 3
    assert other.score == sum(64 - bin(x).count("1") for x in stored)



class Observer:
    def on_pre_search(self, query, ctx):
        return None


class Echo:
    def on_pre_search(self, query, ctx):
        return list(query)


class Zeroes:
    def on_pre_search(self, query, ctx):
        return [0.0] * len(query)


@pytest.mark.parametrize("hook, searched", [
    (None, lambda query: query),
    (Observer(), lambda query: query),
    (Echo(), lambda query: query),            # handed back unchanged: the query keeps its own elements
    (Zeroes(), lambda query: [0] * len(query)),  # a changed query is what gets searched
], ids=["no hook", "observer", "echo", "zeroes"])
def test_search_on_u64_ranks_and_scores_as_exact(open_db, hook, searched):
    rng = random.Random(5)
    db = open_db(dtype="u64", dim=8)
    rows = [[rng.getrandbits(64) for _ in range(8)] for _ in range(300)]
    db.batch_insert(rows, [None] * len(rows))
    if hook is not None:
        db.set_hook(hook)
    query = rows[17]
    hits = db.search(query, top_k=300, recall_k=300, rerank_k=300, min_score=0.0)
    expected = db.search_exact(searched(query), 300)
    assert [hit.score for hit in hits] == [hit.score for hit in expected]
    # Equal scores may come in another order; each score holds the same nodes.
    assert sorted((-hit.score, hit.id) for hit in hits) == [(-hit.score, hit.id) for hit in expected]


@pytest.fixture
def anchors_db(open_db):
    db = open_db(dim=2)
    for id, vector in [(1, [1.0, 0.0]), (2, [0.0, 1.0]), (3, [1.0, 1.0]), (4, [1.0, 0.0]), (5, [0.5, 0.5])]:
        db.insert_with_id(id, vector, {"n": id})
    return db


@pytest.mark.parametrize("anchors, top_k, budget, expected", [
    ([5, 5, 3], 10, 2, [3, 5]),          # two distinct anchors fit a budget of two; equal scores by id
    ([2, 4, 1], 10, 100000, [1, 4, 2]),
    ([2, 4, 1], 2, 3, [1, 4]),
    ([4, 77, 0, 1], 10, 4, [1, 4]),       # unknown ids are skipped
    ([77, 78], 5, 5, []),
    ([], 1, 1, []),
])
def test_graph_first_ranks_only_the_anchors(anchors_db, anchors, top_k, budget, expected):
    hits = anchors_db.search_graph_first([1.0, 0.0], anchors, top_k, max_anchor_nodes=budget)
    assert ids(hits) == expected
    assert [hit.payload for hit in hits] == [{"n": id} for id in expected]


def test_graph_first_skips_deleted_anchors(anchors_db):
    anchors_db.delete(1)
    assert ids(anchors_db.search_graph_first([1.0, 0.0], (1, 4), 5)) == [4]


@pytest.mark.parametrize("anchors, top_k, budget, text", [
    ([1, 2, 3], 5, 2, "查询执行错误 (Query execution error): GraphFirst anchor 数量 3 超过预算 2"),
    ([], 0, 5, "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"),
    ([1], 1, 0, "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"),
])
def test_graph_first_errors(anchors_db, anchors, top_k, budget, text):
    with pytest.raises(RuntimeError) as info:
        anchors_db.search_graph_first([1.0, 0.0], anchors, top_k, budget)
    assert str(info.value) == text


def test_graph_first_checks_the_query_length_first(anchors_db):
    with pytest.raises(RuntimeError, match="期望 2，实际 1"):
        anchors_db.search_graph_first([1.0], [1, 2, 3], 0, 2)


def test_clear_search_state_in_every_state(path):
    db = DazevizER(path, dim=2)
    assert db.clear_search_state() is None
    db.insert([1.0, 0.0], None)
    db.link(1, 1, "self", 1.0)
    db.search_advanced([1.0, 0.0], enable_refractory_fatigue=True, expand_depth=1)
    assert db.clear_search_state() is None
    db.close()
    assert db.clear_search_state() is None
    reader = DazevizER(path, access_mode="read_only")
    try:
        assert reader.clear_search_state() is None
        assert ids(reader.search_exact([1.0, 0.0], 1)) == [1]
        assert ids(reader.search_graph_first([1.0, 0.0], [1], 1)) == [1]
    finally:
        reader.close()


# A reopened table's rows have no payload signature until a search meets them; searches on several
# threads then sign the same rows at once. Payloads where the filters match, miss on a nested list or
# a text instead of a list, or meet no object at all.
FIRST_SEARCH_FILTERS = [{"c": "c3"}, {"tags": {"$all": ["t3"]}}, {"c": "c3", "tags": {"$all": ["t3", "any"]}}]


def first_search_payload(rank):
    kind = rank % 4
    if kind == 3:
        return 7
    tags = [f"t{rank % 7}", "any"] if kind == 0 else [[f"t{rank % 7}"]] if kind == 1 else f"t{rank % 7}"
    return {"c": f"c{rank % 7}", "tags": tags, "n": rank * 0.5}


def test_concurrent_first_searches_after_a_reopen_answer_as_warm_ones(tmp_path):
    rng = random.Random(5)
    path = str(tmp_path / "first.dvz")
    db = DazevizER(path, dim=8, sync_mode="off")
    db.batch_insert([[rng.uniform(-1, 1) for _ in range(8)] for _ in range(10_000)],
                    [first_search_payload(rank) for rank in range(10_000)])
    query = [rng.uniform(-1, 1) for _ in range(8)]
    searches = []
    for payload_filter in FIRST_SEARCH_FILTERS:
        searches.append(lambda db, f=payload_filter: db.search(query, top_k=20, recall_k=200, min_score=-1.0,
                                                              payload_filter=f))
        searches.append(lambda db, f=payload_filter: db.search_advanced(
            query, top_k=20, expand_depth=0, min_score=-1.0, force_brute_force=True, payload_filter=f))
    warm = [ids(search(db)) for search in searches]  # the first of them builds the vector index
    assert all(warm)
    db.close()
    for _ in range(3):
        db = DazevizER(path, dim=8, sync_mode="off")
        start = threading.Barrier(2 * len(searches))

        def first(search):
            start.wait(10)
            return ids(search(db))
        runs = [in_thread(lambda s=search: first(s)) for search in searches * 2]
        for thread, _ in runs:
            thread.join(60)
        assert [outcome.get("value", outcome.get("error")) for _, outcome in runs] == warm * 2
        db.close()
