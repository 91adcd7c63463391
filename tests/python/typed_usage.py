# Type-checked with `mypy --strict` by test_typing.py: the stub must describe what callers write.
from typing import TYPE_CHECKING

import dazevizer
from dazevizer import DazevizER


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
