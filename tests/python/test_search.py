"""The pipeline searches: search, search_hybrid, search_advanced, search_grouped, search_with_context."""
import math

import numpy as np
import pytest

from dazevizer import DazevizER, GroupedSearchResult, HookContext, SearchHit

# Cosine 1.0, 0.6, 0.3 and -0.8 to the query (1, 0, 0, 0).
POINTS = {
    1: ([1.0, 0.0, 0.0, 0.0], {"name": "same", "age": 30}),
    2: ([0.6, 0.8, 0.0, 0.0], {"name": "near", "age": 40}),
    3: ([0.3, 0.0, math.sqrt(0.91), 0.0], {"name": "far", "age": 50}),
    4: ([-0.8, 0.0, 0.0, 0.6], {"name": "away", "age": 60}),
}
QUERY = [1.0, 0.0, 0.0, 0.0]


@pytest.fixture
def points(open_db):
    db = open_db(dim=4)
    for id, (vector, payload) in POINTS.items():
        db.insert_with_id(id, vector, payload)
    return db


def ids(hits):
    return [hit.id for hit in hits]


def run(db, method, *args, **kwargs):
    """The final hit list of any of the five methods."""
    result = getattr(db, method)(*args, **kwargs)
    if method == "search_grouped":
        return result.semantic_hits + result.graph_hits
    if method == "search_with_context":
        return result[0]
    return result


PIPELINE = ["search", "search_advanced", "search_grouped", "search_with_context"]
ALL_FIVE = PIPELINE + ["search_hybrid"]


def call_five(db, method, query, **kwargs):
    if method == "search_hybrid":
        return run(db, method, query, "text", **kwargs)
    return run(db, method, query, **kwargs)


SIGNATURES = {
    "search": "(query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, payload_filter=None)",
    "search_hybrid": "(query_vector, query_text, top_k=5, expand_depth=2, min_score=0.1, hybrid_alpha=0.7, "
                     "payload_filter=None)",
    "search_advanced": "(query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
                       "teleport_alpha=0.0, enable_advanced_pipeline=True, enable_sparse_residual=False, "
                       "fista_lambda=0.1, fista_threshold=0.3, enable_dpp=False, dpp_quality_weight=1.0, "
                       "enable_refractory_fatigue=False, enable_text_hybrid_search=False, text_boost=1.5, "
                       "custom_query_text=None, payload_filter=None, force_brute_force=False, expand_labels=None)",
    "search_grouped": "(query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
                      "payload_filter=None)",
    "search_with_context": "(query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
                           "payload_filter=None)",
}


@pytest.mark.parametrize("method", SIGNATURES)
def test_signatures_and_docs(method):
    function = getattr(DazevizER, method)
    assert function.__text_signature__ == "($self, " + SIGNATURES[method][1:]
    if method != "search_with_context":
        assert function.__doc__ in (None, "")


def test_search_with_context_doc():
    assert DazevizER.search_with_context.__doc__.split("\n") == [
        "带 Hook 上下文的检索：返回 (hits, context)",
        "",
        "除了返回检索结果外，同时返回 HookContext 对象，",
        "其中包含管线各阶段的计时统计和 Hook 注入的自定义数据。",
        "",
        "示例：",
        "```python",
        "hits, ctx = db.search_with_context(query_vec, top_k=10)",
        "print(ctx.timings)   # {'hook_pre_search': 0.1, 'graph_expand': 2.3, ...}",
        "print(ctx.custom_data)  # Hook 注入的自定义数据",
        "```",
    ]


@pytest.mark.parametrize("method", ALL_FIVE)
def test_hits_carry_id_score_and_payload(points, method):
    hits = call_five(points, method, QUERY, top_k=2, expand_depth=0)
    assert ids(hits)[:2] == [1, 2]
    assert all(isinstance(hit, SearchHit) for hit in hits)
    assert hits[0].payload == {"age": 30, "name": "same"}


# Equal scores came in the order of a hash map, which moves with where the map was allocated: the same
# search answered 2, 1, 2, 1, ... for two nodes of one vector.
@pytest.mark.parametrize("method", ALL_FIVE)
def test_equal_scores_come_in_id_order_at_every_call(open_db, method):
    db = open_db(dim=4)
    for id in (5, 3, 9, 1):
        db.insert_with_id(id, QUERY, {"id": id})
    answers = [ids(call_five(db, method, QUERY, top_k=4, expand_depth=0)) for _ in range(6)]
    assert answers == [[1, 3, 5, 9]] * 6


def test_plain_search_ranks_like_the_exact_search(points):
    hits = points.search(QUERY, top_k=10, min_score=-1.0)
    exact = points.search_exact(QUERY, top_k=10)
    assert [(h.id, h.score) for h in hits] == [(h.id, h.score) for h in exact]
    assert ids(hits) == [1, 2, 3, 4]


@pytest.mark.parametrize("method, kept", [
    # `search` keeps only scores of at least 0.5 by default, the others 0.1.
    ("search", [1, 2]),
    ("search_advanced", [1, 2, 3]),
    ("search_grouped", [1, 2, 3]),
    ("search_with_context", [1, 2, 3]),
])
def test_default_minimum_score(points, method, kept):
    assert sorted(ids(run(points, method, QUERY, top_k=10))) == kept


def test_default_expansion_depth_differs(points):
    # 4 is far from the query; only graph expansion from 1 can bring it in.
    points.link(1, 4, "knows", 1.0)
    assert 4 not in ids(points.search(QUERY, top_k=10, min_score=0.0))
    expanded = points.search_grouped(QUERY, top_k=10, min_score=0.0)
    assert 4 not in ids(expanded.semantic_hits)
    assert 4 in ids(expanded.graph_hits)


def test_top_k_zero_gives_at_most_one_hit(points):
    assert ids(points.search(QUERY, top_k=0)) == [1]


def test_payload_filter_selects_hits(points):
    hits = points.search(QUERY, top_k=10, min_score=-1.0, payload_filter={"age": {"$gte": 40}})
    assert ids(hits) == [2, 3, 4]

    class Filter(dict):
        pass

    hits = points.search_advanced(QUERY, top_k=10, payload_filter=Filter(name="near"))
    assert ids(hits) == [2]


def test_grouped_lists_are_capped_and_disjoint(points):
    for id in (1, 2, 3):
        points.link(id, 4, "knows", 1.0)
    for top_k in (1, 2, 10):
        grouped = points.search_grouped(QUERY, top_k=top_k, min_score=-1.0)
        assert isinstance(grouped, GroupedSearchResult)
        assert len(grouped.semantic_hits) <= top_k and len(grouped.graph_hits) <= top_k
        assert not set(ids(grouped.semantic_hits)) & set(ids(grouped.graph_hits))
    assert grouped.semantic_hits is grouped.semantic_hits


def test_search_with_context_returns_hits_and_context(points):
    result = points.search_with_context(QUERY, top_k=2)
    assert type(result) is tuple and len(result) == 2
    hits, context = result
    assert ids(hits) == [1, 2]
    assert isinstance(context, HookContext)
    assert "vector_recall" in context.timings
    assert all(type(v) is float and v >= 0.0 for v in context.timings.values())
    assert context.counts and all(type(v) is int for v in context.counts.values())
    assert context.observations["node_count"] == 4
    assert context.custom_data is None and context.aborted is False


def test_hook_context_repr(points):
    _, context = points.search_with_context(QUERY)
    timings = context.timings
    timings.clear()
    timings["vector_recall"] = 0.5
    assert repr(context) == "HookContext(aborted=false, timings=\"{'vector_recall': 0.5}\")"
    assert str(context) == repr(context)
    timings['say "hi"\t'] = 1.0
    assert repr(context).endswith("'say \\\"hi\\\"\\\\t': 1.0}\")")

    class Unprintable:
        def __repr__(self):
            raise ValueError("no")

    timings["bad"] = Unprintable()
    assert repr(context) == 'HookContext(aborted=false, timings="")'


def test_hit_scores_are_not_rounded(points):
    hit = points.search(QUERY, top_k=3, min_score=0.0)[2]
    assert hit.id == 3
    assert hit.score == float(np.float32(hit.score))
    assert hit.score != 0.3 and abs(hit.score - 0.3) < 1e-6
    assert hit.payload is hit.payload


SEARCH_RESULTS = {
    "SearchHit": lambda db: db.search(QUERY)[0],
    "GroupedSearchResult": lambda db: db.search_grouped(QUERY),
    "HookContext": lambda db: db.search_with_context(QUERY)[1],
}
RESULT_ATTRIBUTES = [
    ("SearchHit", "id"), ("SearchHit", "score"), ("SearchHit", "payload"),
    ("GroupedSearchResult", "semantic_hits"), ("GroupedSearchResult", "graph_hits"),
    ("HookContext", "timings"), ("HookContext", "counts"), ("HookContext", "custom_data"),
    ("HookContext", "observations"), ("HookContext", "aborted"),
]


@pytest.mark.parametrize("kind, attribute", RESULT_ATTRIBUTES)
def test_search_results_are_read_only(points, kind, attribute):
    result = SEARCH_RESULTS[kind](points)
    before = getattr(result, attribute)
    for change in (lambda: setattr(result, attribute, 5), lambda: delattr(result, attribute),
                   lambda: setattr(result, "extra", 1)):
        with pytest.raises(AttributeError):
            change()
    assert getattr(result, attribute) == before


def test_search_results_are_copies_that_outlive_the_database(path):
    db = DazevizER(path, dim=4)
    db.insert_with_id(1, QUERY, {"a": [1, 2]})
    hit = db.search(QUERY)[0]
    grouped = db.search_grouped(QUERY)
    _, context = db.search_with_context(QUERY)
    hit.payload["added"] = True
    assert hit.payload == {"a": [1, 2], "added": True}
    assert db.get_payload(1) == {"a": [1, 2]}
    grouped.semantic_hits.append("mine")
    assert grouped.semantic_hits[-1] == "mine"
    db.close()
    del db
    assert (hit.id, hit.score, hit.payload["a"]) == (1, 1.0, [1, 2])
    assert grouped.semantic_hits[0].payload == {"a": [1, 2]}
    assert context.observations["node_count"] == 1


@pytest.mark.parametrize("dtype, array_dtype", [
    ("f32", np.float32), ("f32", np.float64), ("f32", np.float16),
    ("f16", np.float32), ("f16", np.float64), ("f16", np.float16),
    ("u64", np.uint64), ("u64", np.int64),
    # Foreign byte order: read element by element, never as native bytes.
    ("f32", np.dtype(">f4")), ("f32", np.dtype(">f8")), ("u64", np.dtype(">u8")),
])
@pytest.mark.parametrize("method", PIPELINE + ["search_exact"])
def test_numpy_queries_give_the_same_results_as_lists(open_db, dtype, array_dtype, method):
    db = open_db(dtype=dtype, dim=4)
    if dtype == "u64":
        vectors = [[1, 2, 3, 4], [5, 6, 7, 8], [2**40, 3, 9, 1]]
        query = [5, 6, 7, 1]
    else:
        # Values that round differently in each float width.
        vectors = [[0.1, 0.2, 0.3, 0.4], [0.4, 0.3, 0.2, 0.1], [1 / 3, -1 / 7, 0.9, 2.0]]
        query = [0.3000001, 0.2, 0.10001, 1 / 3]
    for vector in vectors:
        db.insert(vector, None)
    as_array = np.array(query, dtype=array_dtype)
    # The list holds the values the array holds, as Python numbers.
    as_list = as_array.tolist()
    kwargs = {"top_k": 3} if method == "search_exact" else {"top_k": 3, "min_score": -1.0}
    from_list = run(db, method, as_list, **kwargs)
    from_array = run(db, method, as_array, **kwargs)
    assert [(h.id, h.score) for h in from_array] == [(h.id, h.score) for h in from_list]
    assert from_list


def test_strided_numpy_query_reads_its_own_elements(points):
    wide = np.array([[1.0, 9.0], [0.0, 9.0], [0.0, 9.0], [0.0, 9.0]], dtype=np.float32)
    assert ids(points.search(wide[:, 0], top_k=1)) == [1]


@pytest.mark.parametrize("alpha, boost", [
    (None, 0.90000004), (0.5, 1.5), (0.0, 3.0), (0.9, 0.30000007), (1.0, 0.30000001),
    (math.nan, 0.30000001), (0.95, 0.30000001), (-1.0, 6.0),
])
def test_hybrid_alpha_sets_the_text_weight(open_db, alpha, boost):
    db = open_db(dim=2)
    db.insert_with_id(1, [1.0, 0.0], None)
    db.index_text(1, "apple pie")
    db.build_text_index()
    kwargs = {} if alpha is None else {"hybrid_alpha": alpha}
    [hit] = db.search_hybrid([1.0, 0.0], "apple", expand_depth=0, **kwargs)
    # One node, first in both rankings: the fused score is the two rank-0 terms of weight 60 and
    # 60 x text weight, each divided by 61 in 32-bit floats.
    f = np.float32
    text_term = f(f(boost) * f(60.0)) / f(61.0)
    assert hit.score == float(f(f(60.0) / f(61.0)) + text_term)


def test_text_ranking_needs_both_text_and_switch(open_db):
    db = open_db(dim=2)
    db.insert_with_id(1, [1.0, 0.0], None)
    db.index_text(1, "apple pie")
    db.build_text_index()
    plain = db.search_advanced([1.0, 0.0], expand_depth=0)[0].score
    assert plain == 1.0
    assert db.search_advanced([1.0, 0.0], expand_depth=0, custom_query_text="apple")[0].score == plain
    assert db.search_advanced([1.0, 0.0], expand_depth=0, enable_text_hybrid_search=True)[0].score == plain
    fused = db.search_advanced([1.0, 0.0], expand_depth=0, custom_query_text="apple", enable_text_hybrid_search=True)
    assert fused[0].score > plain


def test_advanced_keywords_are_accepted(points):
    points.link(1, 4, "knows", 1.0)
    points.link(1, 3, "likes", 1.0)
    hits = points.search_advanced(
        np.array(QUERY, dtype=np.float32), top_k=4, recall_k=10, rerank_k=4, expand_depth=1, min_score=-1.0,
        teleport_alpha=0.1, enable_advanced_pipeline=np.bool_(True), enable_sparse_residual=True,
        fista_lambda=0.2, fista_threshold=0.1, enable_dpp=True, dpp_quality_weight=2, enable_refractory_fatigue=True,
        enable_text_hybrid_search=False, text_boost=1.0, custom_query_text=None, payload_filter=None,
        force_brute_force=True, expand_labels=("knows",),
    )
    assert 1 in ids(hits) and len(hits) <= 4
    points.clear_search_state()


class Real:
    def __float__(self):
        return 0.5


class Index:
    def __index__(self):
        return 3


def test_numbers_may_be_any_real_or_index_object(points):
    assert ids(points.search(QUERY, top_k=Index(), min_score=Real())) == [1, 2]
    assert ids(points.search(QUERY, top_k=np.int64(1), min_score=np.float32(0.5))) == [1]


@pytest.mark.parametrize("method, args, kwargs, error, text", [
    ("search", (QUERY,), {"top_k": -1}, OverflowError, None),
    ("search", (QUERY,), {"top_k": 2**64}, OverflowError, None),
    ("search", (QUERY,), {"top_k": 2.0}, TypeError, "top_k"),
    ("search", (QUERY,), {"min_score": "high"}, TypeError, "min_score"),
    ("search", (QUERY,), {"payload_filter": [("age", 1)]}, TypeError, "payload_filter"),
    ("search", (QUERY,), {"payload_filter": {"age": {"$in": 5}}}, ValueError, "$in 需要数组"),
    ("search_grouped", (QUERY,), {"recall_k": None}, TypeError, "recall_k"),
    ("search_with_context", (QUERY,), {"expand_depth": "2"}, TypeError, "expand_depth"),
    ("search_hybrid", (QUERY, None), {}, TypeError, "query_text"),
    ("search_hybrid", (QUERY, "t"), {"hybrid_alpha": None}, TypeError, "hybrid_alpha"),
    ("search_advanced", (QUERY,), {"expand_labels": "knows"}, TypeError, "expand_labels"),
    ("search_advanced", (QUERY,), {"expand_labels": ["knows", 3]}, TypeError, "expand_labels"),
    ("search_advanced", (QUERY,), {"expand_labels": 3}, TypeError, "expand_labels"),
    ("search_advanced", (QUERY,), {"enable_dpp": 1}, TypeError, "enable_dpp"),
    ("search_advanced", (QUERY,), {"custom_query_text": 5}, TypeError, "custom_query_text"),
    ("search_advanced", (QUERY,), {"force_brute_force": None}, TypeError, "force_brute_force"),
    ("search", (QUERY,), {"unknown": 1}, TypeError, "unknown"),
    ("search", (QUERY, 1, 0, 0, 0, 0.5, None, "extra"), {}, TypeError, "positional"),
    ("search", (), {}, TypeError, "query_vector"),
])
def test_argument_errors(points, method, args, kwargs, error, text):
    with pytest.raises(error) as info:
        getattr(points, method)(*args, **kwargs)
    if text is not None:
        assert text in str(info.value)


def test_errors_come_in_keyword_then_filter_then_query_order(points):
    bad_query = "not a vector"
    bad_filter = {"age": {"$in": 5}}
    with pytest.raises(TypeError, match="top_k"):
        points.search(bad_query, top_k=1.5, payload_filter=bad_filter)
    with pytest.raises(ValueError, match=r"\$in"):
        points.search(bad_query, payload_filter=bad_filter)
    # In search_advanced the filter comes before later keywords, yet is parsed after all of them.
    with pytest.raises(TypeError, match="expand_labels"):
        points.search_advanced(bad_query, payload_filter=bad_filter, expand_labels="x")
    with pytest.raises(TypeError) as info:
        points.search(bad_query)
    assert "query_vector" not in str(info.value)


@pytest.mark.parametrize("method", ALL_FIVE)
@pytest.mark.parametrize("query, text", [
    ([1.0, 0.0], "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 2"),
    ([math.nan, 0.0, 0.0, 0.0],
     "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"),
])
def test_bad_queries_are_refused_by_the_engine(points, method, query, text):
    with pytest.raises(RuntimeError) as info:
        call_five(points, method, query)
    assert str(info.value) == text


def test_half_precision_overflow_is_an_invalid_query(open_db):
    db = open_db(dtype="f16", dim=2)
    db.insert([1.0, 0.0], None)
    with pytest.raises(RuntimeError, match="Query vector contains NaN or Infinity"):
        db.search([100000.0, 0.0])


@pytest.mark.parametrize("call, field", [
    (lambda db: db.search(QUERY, min_score=math.inf), "min_score"),
    (lambda db: db.search_hybrid(QUERY, "t", hybrid_alpha=-math.inf), "text_boost"),
    (lambda db: db.search_advanced(QUERY, text_boost=math.nan), "text_boost"),
    (lambda db: db.search_advanced(QUERY, teleport_alpha=1e39), "teleport_alpha"),
])
def test_non_finite_options_are_refused(points, call, field):
    with pytest.raises(RuntimeError) as info:
        call(points)
    assert str(info.value) == (f"无效输入 (Invalid input): 检索配置 {field} 必须是有限数值 "
                               f"(Search config {field} must be finite)")


def test_refractory_fatigue_needs_a_writable_database(path):
    db = DazevizER(path, dim=4)
    db.insert(QUERY, None)
    assert ids(db.search_advanced(QUERY, enable_refractory_fatigue=True)) == [1]
    db.close()
    reader = DazevizER(path, dim=4, access_mode="read_only")
    try:
        with pytest.raises(RuntimeError) as info:
            reader.search_advanced(QUERY, enable_refractory_fatigue=True)
        assert str(info.value) == ("无效输入 (Invalid input): "
                                   "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue")
        assert ids(reader.search_advanced(QUERY)) == [1]
    finally:
        reader.close()


@pytest.mark.parametrize("method", ALL_FIVE + ["search_exact", "search_graph_first"])
def test_searches_after_close_are_refused(points, method):
    points.close()
    with pytest.raises(RuntimeError) as info:
        if method == "search_exact":
            points.search_exact(QUERY, 1)
        elif method == "search_graph_first":
            points.search_graph_first(QUERY, [1], 1)
        else:
            call_five(points, method, QUERY)
    assert str(info.value) == "数据库已关闭 (Database closed)"


# --- The graph expansion's work budget ----------------------------------------------------------------

RING = {1: [1.0, 0.0], 2: [0.8, 0.6], 3: [0.6, 0.8]}  # 1 -> 2 -> 3 -> 1
CLIQUE = {node_id: [1.0, node_id / 10] for node_id in range(1, 9)}  # every node -> every other


def linked(db, vectors, clique):
    ids = list(vectors)
    for node_id, vector in vectors.items():
        db.insert_with_id(node_id, vector, {"n": node_id})
    for i, src in enumerate(ids):
        for dst in ids if clique else [ids[(i + 1) % len(ids)]]:
            if dst != src:
                db.link(src, dst, "next", 1.0)
    return db


@pytest.mark.parametrize("vectors, clique", [(RING, False), (CLIQUE, True)])
def test_expand_depth_past_the_work_budget_fails(open_db, vectors, clique):
    # Mass circles for ever at teleport_alpha 0, so only the budget can end such a walk.
    db = linked(open_db(dim=2), vectors, clique)
    message = "expand_depth 9223372036854775808 使图扩展超出工作预算 268435456"
    for search in (db.search, db.search_grouped):
        with pytest.raises(RuntimeError, match=f"^无效输入 \\(Invalid input\\): {message} "):
            search([1.0, 0.0], expand_depth=2**63, min_score=0.0)
    # Seeds that cannot spread end the walk before it starts, whatever the depth.
    def unspread(depth):
        return [(hit.id, hit.score) for hit in db.search([-1.0, 0.0], top_k=3, expand_depth=depth, min_score=-1.0)]
    assert unspread(2**63) == unspread(1) != []


@pytest.mark.parametrize("depth", [2, 2**28, 2**28 + 1, 2**64 - 1])
def test_a_walk_that_ends_early_answers_any_expand_depth(open_db, depth):
    # The only edge carries negative mass, which leaves the frontier: the walk ends after one step.
    db = open_db(dim=2)
    db.insert_with_id(1, [1.0, 0.0], {})
    db.insert_with_id(2, [0.0, 1.0], {})
    db.link(1, 2, "inhibition", 0.5)
    hits = db.search([1.0, 0.0], top_k=2, expand_depth=depth, min_score=-1.0)
    assert [(hit.id, hit.score) for hit in hits] == [(1, 1.0), (2, -1.0)]


def test_expand_depth_within_the_budget_walks_as_before(open_db):
    db = linked(open_db(dim=2), RING, clique=False)
    hits = db.search([1.0, 0.0], top_k=3, expand_depth=10**4, min_score=0.0)
    # Scores as the walk gave them before the budget existed.
    assert [(hit.id, hit.score.hex()) for hit in hits] == [
        (2, "0x1.f40f7e0000000p+12"), (1, "0x1.f40c4c0000000p+12"), (3, "0x1.f409180000000p+12")]


def clustered_rows(dtype, count, dim, seed):
    """`count` rows around 64 centres: u64 codes of `dim` words with about one bit in 16 flipped, or
    floats of `dim` elements."""
    rng = np.random.default_rng(seed)
    picks = rng.integers(0, 64, count)
    if dtype == "u64":
        centres = rng.integers(0, 2**64, (64, dim), dtype=np.uint64)
        flips = [rng.integers(0, 2**64, (count, dim), dtype=np.uint64) for _ in range(4)]
        return centres[picks] ^ (flips[0] & flips[1] & flips[2] & flips[3])
    centres = rng.normal(size=(64, dim))
    return (centres[picks] + 0.2 * rng.normal(size=(count, dim))).astype(np.float16 if dtype == "f16" else np.float32)


def similarity(dtype, rows, query):
    """What search_exact scores: equal bits on u64 rows, the cosine on float rows."""
    if dtype == "u64":
        return np.unpackbits((~(rows ^ query)).view(np.uint8), axis=1).sum(axis=1).astype(np.float64)
    rows, query = rows.astype(np.float64), query.astype(np.float64)
    return rows @ query / (np.linalg.norm(rows, axis=1) * np.linalg.norm(query))


@pytest.mark.parametrize("dtype, dim", [("u64", 1), ("u64", 2), ("u64", 64), ("f32", 3), ("f16", 4)])
def test_searches_of_short_rows_find_each_row_and_what_search_exact_finds(open_db, dtype, dim):
    # From 10,000 rows on a search may take the index, whose two-bit codes cannot tell such rows apart
    # (a few float elements) or rank them as the exact scan does (u64 codes of any length). A stored row
    # must come back for itself, and nine in ten of search_exact's best ten (ties at the tenth counted).
    rows = clustered_rows(dtype, 10_000, dim, seed=dim)
    db = open_db(dtype=dtype, dim=dim)
    db.batch_insert_with_ids(list(range(1, len(rows) + 1)), rows, [None] * len(rows))
    found = recalled = 0
    picks = range(0, len(rows), 500)
    for pick in picks:
        query = rows[pick]
        found += pick + 1 in ids(db.search(query, top_k=5))
        tenth = similarity(dtype, rows[[db.search_exact(query, 10)[-1].id - 1]], query)[0]
        returned = [hit.id - 1 for hit in db.search(query, top_k=10, min_score=-1.0)]
        recalled += min(10, int((similarity(dtype, rows[returned], query) >= tenth - 1e-6).sum()))
    assert found == len(picks)
    assert recalled >= 0.95 * 10 * len(picks)


@pytest.mark.parametrize("dim", [8, 64])
def test_searches_of_64_bit_codes_score_equal_bits_at_any_table_size(open_db, dim):
    # From 10,000 nodes on a search could take the index, whose re-rank reads the words as numbers:
    # a u64 table is scanned, so search and search_batch score as search_exact does.
    rng = np.random.default_rng(dim)
    rows = rng.integers(0, 2**64, size=(10_000, dim), dtype=np.uint64)
    db = open_db(dtype="u64", dim=dim)
    db.batch_insert(rows, [None] * len(rows))
    queries = rows[::1000]

    def pairs(hits):
        return [(hit.id, hit.score) for hit in hits]

    for query, batch in zip(queries, db.search_batch(queries, top_k=5)):
        exact = pairs(db.search_exact(query, 5))
        assert exact[0][1] == 64 * dim
        assert pairs(db.search(query, top_k=5, min_score=-1.0)) == exact == pairs(batch)


def random_rows(dtype, count, dim, seed):
    """`count` rows of `dim` elements: codes on u64 tables, floats in [0, 1) on the others."""
    rng = np.random.default_rng(seed)
    return rng.integers(1, 2**16, (count, dim), dtype=np.uint64) if dtype == "u64" else rng.random((count, dim))


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_a_query_vector_of_zeros_searches_by_words_alone_on_float_tables_only(open_db, dtype):
    # 300 nodes, each word on one node only. A placeholder vector has its own 64 nearest nodes, whose
    # vector ranks outweigh a text rank at the default weight of the words; zeros have none on float
    # tables, while on u64 tables they are a code like any other, so a placeholder too.
    db = open_db(dim=8, dtype=dtype)
    rows = random_rows(dtype, 300, 8, seed=2)
    nodes = db.batch_insert(rows, [None] * len(rows))
    for i, node in enumerate(nodes):
        db.index_text(node, f"common word{i}")
    db.build_text_index()
    zeros, ones = (0,) * 8, (1,) * 8
    words_alone = dtype != "u64"
    placeholders = (ones,) if words_alone else (ones, zeros)
    nearest = {p: set(ids(db.search_exact(list(p), 64))) for p in placeholders}
    answers = {p: set() for p in placeholders}
    for i in range(0, 300, 30):
        node = nodes[i]
        if words_alone:
            assert ids(db.search_hybrid(zeros, f"word{i}", top_k=5)) == [node]
            assert ids(db.search_advanced(zeros, top_k=5, custom_query_text=f"word{i}",
                                          enable_text_hybrid_search=True)) == [node]
        for p in placeholders:
            if node not in nearest[p]:
                answers[p].add(tuple(ids(db.search_hybrid(p, f"word{i}", top_k=5))))
        # hybrid_alpha=0.0 puts the word's node first, and the vector's nearest fill the rest.
        for query in (zeros, ones):
            by_words = ids(db.search_hybrid(query, f"word{i}", top_k=5, hybrid_alpha=0.0))
            assert by_words[0] == node and len(by_words) == (1 if query is zeros and words_alone else 5)
    # Every word whose node is not among a placeholder's nearest got the same answer, without its node.
    for p in placeholders:
        assert sum(node not in nearest[p] for node in nodes[::30]) >= 5
        assert len(answers[p]) == 1 and not set(next(iter(answers[p]))) - nearest[p]
    assert (db.search_hybrid(zeros, "absent", top_k=5) == []) is words_alone
    assert len(set(ids(db.search_hybrid(zeros, "common", top_k=5)))) == 5


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_words_alone_keep_their_nodes_first_on_a_linked_table_only_without_spreading(open_db, dtype):
    # Three "tea" nodes link to a fourth that holds no word: the default spreading along edges puts the
    # fourth first, expand_depth=0 keeps the words' nodes first at any floor.
    db = open_db(dim=4, dtype=dtype)
    nodes = db.batch_insert(random_rows(dtype, 60, 4, seed=1), [None] * 60)
    tea, linked = set(nodes[:3]), nodes[50]
    for node in tea:
        db.index_text(node, "tea")
        db.link(node, linked)
    db.build_text_index()
    zeros = [0] * 4
    assert db.search_hybrid(zeros, "tea", top_k=5, hybrid_alpha=0.0)[0].id == linked
    for floor in (0.1, 0.0, -1.0):
        hits = [hit.id for hit in db.search_hybrid(zeros, "tea", top_k=5, hybrid_alpha=0.0, expand_depth=0,
                                                   min_score=floor)]
        assert set(hits[:3]) == tea
        assert len(hits) == (3 if floor > 0 and dtype != "u64" else 5)


def test_a_filter_keeping_few_rows_scans_exactly_only_while_the_walk_finds_too_few(open_db):
    # 20 of 10,000 rows pass the filter. At the default recall_k (80 for top_k 10) the index walk meets
    # one or two of them, far too few for top_k, so the search scans every row; at recall_k=640 it
    # meets about half of them, often top_k or more, and then returns the best of those, which misses
    # some of the true top 10. The index's build is not the same from run to run, so top_k stays far
    # above what the default walk meets.
    top_k = 10
    rng = np.random.default_rng(6)
    rows = rng.random((10_000, 24)).astype(np.float32)  # longer than the rows every search scans
    rare = sorted(rng.choice(10_000, 20, replace=False).tolist())
    db = open_db(dim=24)
    chosen = set(rare)
    nodes = db.batch_insert(rows, [{"group": "rare" if i in chosen else "other"} for i in range(10_000)])
    rare_nodes = np.array([nodes[i] for i in rare])
    rare_unit = rows[rare] / np.linalg.norm(rows[rare], axis=1, keepdims=True)
    only_rare = {"group": "rare"}
    missed_at_640 = 0
    for query in rows[rng.choice(10_000, 20, replace=False)] + 0.05 * rng.random((20, 24)).astype(np.float32):
        exact = ids(db.search_advanced(query, top_k=top_k, expand_depth=0, min_score=-1.0, force_brute_force=True,
                                       payload_filter=only_rare))
        assert exact == rare_nodes[np.argsort(-(rare_unit @ query))[:top_k]].tolist()
        assert ids(db.search(query, top_k=top_k, min_score=-1.0, payload_filter=only_rare)) == exact
        walked = ids(db.search(query, top_k=top_k, recall_k=640, min_score=-1.0, payload_filter=only_rare))
        assert len(walked) == top_k and set(walked) <= set(rare_nodes.tolist())
        missed_at_640 += len(set(exact) - set(walked))
    assert missed_at_640 > 0


def test_filters_on_payloads_with_every_signature_bit_set_answer_as_on_any_other(path):
    # Six hundred distinct numbers in a list set every bit of nearly every payload's signature, which
    # then passes every must-have pre-check: only the filter tells the rows apart, fresh or reopened.
    rng = np.random.default_rng(11)
    rows = rng.standard_normal((500, 8)).astype(np.float32)
    payloads = [{"g": i % 5, "tags": [f"t{i % 5}", *range(1000 * i, 1000 * i + 600)]} for i in range(len(rows))]
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    query = rng.standard_normal(8).astype(np.float32)
    db = DazevizER(path, dim=8)
    nodes = np.array(db.batch_insert(rows, payloads))
    for reopened in (False, True, True):
        if reopened:
            db.close()
            db = DazevizER(path, dim=8)
        for payload_filter in ({"g": 2}, {"tags": {"$all": ["t2"]}}, {"g": 2, "tags": {"$all": [2003]}}):
            kept = [i for i in range(len(rows)) if i % 5 == 2 and (len(payload_filter) == 1 or i == 2)]
            want = nodes[sorted(kept, key=lambda i: -float(unit[i] @ query))].tolist()
            for _ in range(2):
                exact = db.search_advanced(query, top_k=200, expand_depth=0, min_score=-1.0, force_brute_force=True,
                                           payload_filter=payload_filter)
                assert ids(exact) == want, (reopened, payload_filter)
                assert ids(db.search(query, top_k=200, min_score=-1.0, payload_filter=payload_filter)) == want
    db.close()


# Scalars whose leaf texts the open signs from the stored text: integers, floats in the writer's
# short form and in forms it must render, zeros of both signs, the edges of the integer kinds, and
# texts with escapes.
SIGNED_SCALARS = [0, 1, -1, 1.0, -1.0, 0.0, -0.0, 0.1, 1.5, 100.0, 1e-5, 1e-6, 1e15, 1e16, 12345678901234567.0,
                  0.30000000000000004, 3.14159, 123456.789012345, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, -2**63,
                  True, False, "1", "1.0", 'a"b\\c\n', "é€😀", "\u0000x", "", "t"]


def json_equal(a, b):
    # The filter's equality of scalars: kinds never mix (1 and 1.0 differ), zeros of both signs are equal.
    if isinstance(a, bool) or isinstance(b, bool) or isinstance(a, str) or isinstance(b, str):
        return type(a) is type(b) and a == b
    return isinstance(a, int) == isinstance(b, int) and a == b


def test_masked_searches_over_signed_number_texts_answer_as_the_filter_rules(path):
    n = len(SIGNED_SCALARS)
    payloads = [{"v": SIGNED_SCALARS[i % n], "tags": [SIGNED_SCALARS[(i * 7 + k) % n] for k in range(3)], "k": i}
                for i in range(3 * n)]
    rows = np.random.default_rng(5).standard_normal((len(payloads), 4)).astype(np.float32)
    db = DazevizER(path, dim=4)
    nodes = db.batch_insert(rows, payloads)
    filters = []
    for i, value in enumerate(SIGNED_SCALARS):
        filters.append(({"v": value}, lambda p, value=value: json_equal(p["v"], value)))
        other = SIGNED_SCALARS[(i + 1) % n]
        filters.append(({"tags": {"$all": [value, other]}}, lambda p, value=value, other=other: all(
            any(json_equal(t, wanted) for t in p["tags"]) for wanted in (value, other))))
    for reopened in (False, True):
        if reopened:
            db.close()
            db = DazevizER(path, dim=4)
        for payload_filter, model in filters:
            want = sorted(node for node, payload in zip(nodes, payloads) if model(payload))
            exact = db.search_advanced(rows[0], top_k=len(rows), expand_depth=0, min_score=-1.0,
                                       force_brute_force=True, payload_filter=payload_filter)
            assert sorted(ids(exact)) == want, (reopened, payload_filter)
    db.close()
