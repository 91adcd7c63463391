"""A first tour of dazevizer: store a few notes with vectors, JSON payloads and links between them,
search them by vector, by payload and by words, walk their links, query them with IQL, and share a
flushed state with another process. Run it with `make demo` (or `python examples/quickstart.py`)."""
import os
import subprocess
import sys
import tempfile

import numpy as np

from dazevizer import DazevizER, SearchHit

# A toy embedding with four axes: coffee, tea, baking, travel.
VECTORS = np.array(
    [
        [0.9, 0.1, 0.0, 0.1],  # espresso
        [0.7, 0.0, 0.6, 0.0],  # coffee cake
        [0.1, 0.9, 0.1, 0.2],  # green tea
        [0.2, 0.5, 0.0, 0.9],  # tea route
        [0.0, 0.1, 0.9, 0.1],  # sourdough
    ],
    dtype=np.float32,
)
NOTES = [
    {"title": "Espresso at home", "kind": "recipe", "year": 2021},
    {"title": "Coffee cake", "kind": "recipe", "year": 2023},
    {"title": "Green tea basics", "kind": "guide", "year": 2022},
    {"title": "The old tea route", "kind": "travel", "year": 2019},
    {"title": "Sourdough starter", "kind": "recipe", "year": 2020},
]
TEXTS = [
    "dark roast espresso with milk foam",
    "cake with espresso and walnuts",
    "steep green tea leaves at low heat",
    "caravans carried tea across the mountains",
    "flour water and patience",
]
COFFEE = [1.0, 0.0, 0.1, 0.0]


def title_of(payload: object) -> str:
    """A payload is any JSON value; these notes are objects with a title."""
    return str(payload["title"]) if isinstance(payload, dict) else "?"


def show(heading: str, hits: list[SearchHit]) -> None:
    print(f"{heading}:")
    for hit in hits:
        print(f"  {hit.id}  {hit.score:.3f}  {title_of(hit.payload)}")


def write_notes(db: DazevizER) -> list[int]:
    ids = db.batch_insert(VECTORS, NOTES)  # one atomic write; a 2-D NumPy array is read directly
    espresso, cake, tea, route, bread = ids
    db.link(espresso, cake, "goes_with", 0.8)
    db.link(cake, bread, "same_oven", 0.5)
    db.link(tea, route, "history_of")
    for node_id, text in zip(ids, TEXTS):
        db.index_text(node_id, text)
    db.build_text_index()
    print(f"inserted {db.node_count()} notes: ids {ids}")
    return ids


def search_notes(db: DazevizER) -> None:
    show("vector search", db.search(COFFEE, top_k=3))
    show("recipes since 2022", db.search(COFFEE, top_k=3, min_score=0.0,
                                          payload_filter={"kind": "recipe", "year": {"$gte": 2022}}))
    show("hybrid search for 'tea'", db.search_hybrid([0.0, 0.6, 0.0, 0.6], "tea", top_k=2))


def walk_and_query(db: DazevizER, ids: list[int]) -> None:
    espresso, _, tea, _, _ = ids
    print(f"within two links of espresso: {db.neighbors(espresso, depth=2)}")
    for path in db.reachable(tea, max_depth=2):
        print(f"reachable from tea: {path.path} via {[step.label for step in path.steps]}")
    rows = db.iql("MATCH (a {kind: 'recipe'})-[:goes_with]->(b) RETURN a, b")
    for row in rows:
        print(f"IQL: {row.row['a']['payload']['title']} goes with {row.row['b']['payload']['title']}")
    created = db.iql_mut("CREATE (n {title: 'Matcha latte', kind: 'recipe', year: 2024})")
    print(f"IQL CREATE made node {created['created_ids']}")
    with db.transaction() as tx:  # all or nothing: committed when the block ends without an error
        tx.update_payload(tea, {"title": "Green tea basics", "kind": "guide", "year": 2024})
        tx.link(created["created_ids"][0], tea, "made_from")
    print(f"after the transaction: {db.get_payload(tea)}")


def read_generation(path: str) -> None:
    """Runs in a second process: opens the published generation and reads it."""
    generation = DazevizER(path, dim=4, access_mode="immutable")
    titles = sorted(title_of(generation.get_payload(i)) for i in generation.all_node_ids())
    print(f"second process sees {generation.node_count()} notes: {', '.join(titles)}")


def publish_and_share(db: DazevizER, path: str) -> None:
    manifest = db.publish_generation_manifest("quickstart-1")
    print(f"published generation {manifest['generation_id']!r}: {manifest['node_count']} nodes, "
          f"{len(manifest['files'])} files")
    # The reader opens while this writer is still open: the next flush (closing flushes) ends the generation.
    subprocess.run([sys.executable, __file__, "--read-generation", path], check=True)


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "notes.db")
        with DazevizER(path, dim=4) as db:  # leaving the block flushes
            ids = write_notes(db)
            search_notes(db)
            walk_and_query(db, ids)
            publish_and_share(db, path)
        db.close()
        reopened = DazevizER(path, dim=4)
        print(f"reopened: {reopened!r}")
        reopened.close()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--read-generation":
        read_generation(sys.argv[2])
    else:
        main()
