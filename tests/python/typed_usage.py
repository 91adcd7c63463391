# Type-checked with `mypy --strict` by test_typing.py: the stub must describe what callers write.
from typing import TYPE_CHECKING

import dazevizer
from dazevizer import DazevizER, GroupedSearchResult, SearchHit


def open_and_describe(path: str) -> str:
    with DazevizER(path, dim=4, dtype="f16", sync_mode="full", expected_nodes=None) as db:
        count: int = db.node_count() + db.dim() + len(db) + db.estimated_memory()
        present: bool = 1 in db
        ids: list[int] = db.all_node_ids()
        kind: str = db.dtype
    db.close()
    db.flush()
    return f"{count} {present} {ids} {kind} {repr(db)}"


def recover(path: str) -> None:
    try:
        DazevizER(path, access_mode="read_only")
    except dazevizer.RecoveryRequiredError:
        DazevizER(path).close()
    dazevizer.init_logger()


def tune(db: DazevizER) -> int:
    db.reserve_nodes(10)
    db.set_sync_mode("off")
    db.set_memory_limit()
    db.set_memory_limit(mb=64)
    db.set_auto_build_tarvik(False)
    return db.estimated_memory()


def read(db: DazevizER) -> str:
    node = db.get(1)
    payload = db.get_payload(1)
    edges = [(e.target_id, e.label, e.weight) for e in db.get_edges(1)]
    incoming = [(e.source_id, e.label) for e in db.get_incoming_edges(1, label=None)]
    return f"{node} {payload} {edges} {incoming}"


def write(db: DazevizER) -> int:
    first: int = db.insert([0.5, 0.5, 0.0, 0.0], {"name": "a"})
    db.insert_with_id(100, (1.0, 0.0, 0.0, 0.0), None)
    db.link(first, 100, weight=0.5)
    db.unlink(first, 100, label=None)
    db.update_payload(first, [1, 2])
    db.update_vector([0.0, 1.0, 0.0, 0.0], first)
    db.patch_payload(first, {"$inc": {"n": 1}})
    db.delete(100)
    db.index_text(first, "text")
    db.index_keyword(first, "key")
    db.build_text_index()
    db.create_index("name")
    db.drop_index("name")
    return first


def commit_batches(db: DazevizER) -> list[int]:
    ids: list[int] = db.batch_insert([[1.0, 0.0, 0.0, 0.0]], [None])
    db.batch_insert_with_ids([200], [[1.0, 0.0, 0.0, 0.0]], [{"k": True}])
    with db.transaction() as tx:
        tx.insert([1.0, 0.0, 0.0, 0.0], None)
        tx.insert_with_id(300, [1.0, 0.0, 0.0, 0.0], {"a": 1})
        tx.link(300, 200, "knows", 0.5)
        tx.unlink(300, 200)
        tx.update_payload(300, None)
        tx.update_vector(300, [0.0, 1.0, 0.0, 0.0])
        tx.delete(200)
        pending: int = tx.pending_count()
    other = db.transaction()
    other.rollback()
    committed: list[int] = db.transaction().commit()
    return ids + committed + [pending]


def query_and_walk(db: DazevizER) -> int:
    names = [row.row["n"]["payload"] for row in db.iql(query="MATCH (n) RETURN n")]
    created: list[int] = db.iql_mut("CREATE (a {k: 1})")["created_ids"]
    near: list[int] = db.neighbors(created[0], depth=2, labels=("L",))
    paths = [r.path for r in db.reachable(created[0], max_depth=3, labels=None, direction="both")]
    clusters = db.leiden_cluster(min_community_size=2, compute_centroids=False)
    centroid: list[float] = clusters["centroids"].get(1, [])
    return len(names) + len(near) + len(paths) + clusters["num_clusters"] + len(centroid)


def maintain(db: DazevizER, target: str) -> int:
    db.compact()
    db.enable_auto_compaction(interval_secs=60)
    db.enable_auto_compaction()
    db.disable_auto_compaction()
    moved: list[int] = db.migrate(target, new_dim=8)
    manifest = db.publish_generation_manifest("g1")
    sizes: list[int] = [f["size"] for f in manifest["files"] if f["suffix"] == ".vec"]
    described: str = manifest["generation_id"] + manifest["dtype"]
    return len(moved) + sum(sizes) + manifest["node_count"] + len(described) + int(manifest["complete"])


def search_all(db: DazevizER) -> float:
    query = [1.0, 0.0, 0.0, 0.0]
    hits: list[SearchHit] = db.search(query, top_k=3, payload_filter={"k": 1})
    hits += db.search_hybrid(query, "text", hybrid_alpha=0.5)
    hits += db.search_advanced(
        (1.0, 0.0, 0.0, 0.0),
        enable_dpp=True,
        custom_query_text=None,
        expand_labels=["knows"],
        force_brute_force=True,
    )
    grouped: GroupedSearchResult = db.search_grouped(query, min_score=0.0)
    found, context = db.search_with_context(query, top_k=10)
    timings: dict[str, float] = context.timings
    counts: dict[str, int] = context.counts
    observed: dict[str, int] = context.observations
    aborted: bool = context.aborted
    batch: list[list[SearchHit]] = db.search_batch([query, query], top_k=2, parallelism=1)
    exact = db.search_exact(query, top_k=2) + batch[0]
    anchored = db.search_graph_first(query, anchor_ids=[1, 2], top_k=1, max_anchor_nodes=10)
    db.clear_search_state()
    best = max((hit.score for hit in hits + found + exact + anchored), default=0.0)
    ids = [hit.id for hit in grouped.semantic_hits + grouped.graph_hits]
    return best + len(ids) + sum(timings.values()) + sum(counts.values()) + len(observed) + int(aborted)


if TYPE_CHECKING:
    from dazevizer import _HookContextDict, _HookHit, _PreSearchContextDict, _PythonSearchHook


class KeepStrongHits:
    def on_pre_search(self, query_vector: list[float], ctx: "_PreSearchContextDict") -> list[float] | None:
        ctx["abort"] = not query_vector
        return None

    def on_post_recall(self, hits: "list[_HookHit]", ctx: "_HookContextDict") -> "list[_HookHit]":
        return [h for h in hits if h["score"] > 0.5]

    def on_rerank(self, hits: "list[_HookHit]", ctx: "_HookContextDict") -> "list[_HookHit] | None":
        return sorted(hits, key=lambda h: h["id"]) if ctx["custom_data"] is None else None

    def on_post_search(self, hits: "list[_HookHit]", ctx: "_HookContextDict") -> None:
        return None


def install_hooks(db: DazevizER, lib_path: str) -> None:
    hook: _PythonSearchHook = KeepStrongHits()
    db.set_hook(hook)
    db.set_hook(object())
    db.clear_hook()
    db.load_ffi_hook(lib_path)
