# Type-checked with `mypy --strict` by test_typing.py: the stub must describe what callers write.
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
