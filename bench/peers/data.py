"""Seeded data for the side-by-side runs: clustered unit vectors with small JSON payloads, held-out
queries with their exact top-10 (cosine), and a labelled weighted graph. Nothing is downloaded."""

from dataclasses import dataclass

import numpy as np

CATEGORIES = 100
LABELS = ("knows", "likes", "follows", "cites")
WORDS = ("amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "harbor", "island", "juniper",
         "kestrel", "lagoon", "meadow", "nectar", "orchid", "prairie", "quartz", "ridge", "summit", "tundra")


@dataclass
class VectorData:
    vectors: np.ndarray  # rows x dim float32, unit length
    categories: np.ndarray  # rows int: the payload category number (0..99)
    numbers: np.ndarray  # rows int64: the payload integer
    groups: np.ndarray  # rows int: the centre each row was drawn around
    queries: np.ndarray  # queries x dim float32, unit length
    truth: np.ndarray  # queries x 10 int: row numbers of the exact top-10 by cosine
    filter_category: np.ndarray  # queries int: the category each filtered query asks for
    filtered_truth: np.ndarray  # queries x 10 int: exact top-10 among rows of that category (-1 pads)

    def payload(self, row: int) -> dict:
        return {"category": category_name(int(self.categories[row])), "n": int(self.numbers[row]),
                "text": short_text(row)}

    def payloads(self, start: int = 0, stop: int | None = None) -> list[dict]:
        return [self.payload(row) for row in range(start, len(self.vectors) if stop is None else stop)]


def category_name(number: int) -> str:
    return f"c{number:02d}"


def short_text(row: int) -> str:
    return f"{WORDS[row % 20]} {WORDS[(row // 20) % 20]} note {row}"


def unit_rows(matrix: np.ndarray) -> np.ndarray:
    return (matrix / np.linalg.norm(matrix, axis=1, keepdims=True)).astype(np.float32)


def clustered(rng: np.random.Generator, centers: np.ndarray, count: int, spread: float) -> tuple[np.ndarray, np.ndarray]:
    """`count` unit vectors around random centres, and the centre of each."""
    dim = centers.shape[1]
    out = np.empty((count, dim), dtype=np.float32)
    owner = rng.integers(0, len(centers), count)
    # Chunked so 1M x 768 never holds a float64 copy of the whole matrix.
    for start in range(0, count, 100_000):
        stop = min(count, start + 100_000)
        noise = rng.standard_normal((stop - start, dim), dtype=np.float32) * np.float32(spread / np.sqrt(dim))
        out[start:stop] = unit_rows(centers[owner[start:stop]] + noise)
    return out, owner


# Scores held at once while the truth is computed: 32M floats (128 MB, plus 256 MB of partition
# indices), so 1,000,000 rows take 32 queries a step instead of a 10,000 x 1,000,000 matrix.
SCORE_BLOCK = 1 << 25


def exact_top10(vectors: np.ndarray, queries: np.ndarray, rows: np.ndarray | None = None) -> np.ndarray:
    """Row numbers of the ten most cosine-similar rows of `vectors` (or of the subset `rows`) per query."""
    base = vectors if rows is None else vectors[rows]
    out = np.full((len(queries), 10), -1, dtype=np.int64)
    k = min(10, base.shape[0])
    if k == 0:
        return out
    step = max(1, min(256, SCORE_BLOCK // base.shape[0]))
    for start in range(0, len(queries), step):
        scores = queries[start:start + step] @ base.T
        top = np.argpartition(scores, scores.shape[1] - k, axis=1)[:, -k:]
        order = np.take_along_axis(scores, top, axis=1).argsort(axis=1)[:, ::-1]
        best = np.take_along_axis(top, order, axis=1)
        out[start:start + step, :k] = best if rows is None else rows[best]
    return out


def make_vectors(rows: int, dim: int, queries: int, seed: int = 7) -> VectorData:
    rng = np.random.default_rng(seed)
    centers = unit_rows(rng.standard_normal((max(16, rows // 400), dim)).astype(np.float32))
    vectors, groups = clustered(rng, centers, rows, spread=0.9)
    query_vectors, _ = clustered(rng, centers, queries, spread=0.9)
    categories = rng.integers(0, CATEGORIES, rows)
    numbers = rng.integers(0, 1_000_000, rows)
    filter_category = rng.integers(0, CATEGORIES, queries)
    filtered = np.full((queries, 10), -1, dtype=np.int64)
    for category in np.unique(filter_category):
        asked = np.flatnonzero(filter_category == category)
        filtered[asked] = exact_top10(vectors, query_vectors[asked], np.flatnonzero(categories == category))
    return VectorData(vectors, categories, numbers, groups, query_vectors, exact_top10(vectors, query_vectors),
                      filter_category, filtered)


@dataclass
class GraphData:
    nodes: int
    src: np.ndarray  # edges int64: source row
    dst: np.ndarray  # edges int64: target row
    label: np.ndarray  # edges int: index into LABELS
    weight: np.ndarray  # edges float32 in (0, 1]


def make_graph(groups: np.ndarray, edges: int, seed: int = 11) -> GraphData:
    """A directed multigraph over len(groups) nodes with communities to find: sources uniform; 70% of
    targets drawn from the source's own group (the vector centre it was drawn around), the rest with a
    power-law preference over all nodes, so some nodes are hubs. No self-loops, no duplicate
    (src, dst, label)."""
    rng = np.random.default_rng(seed)
    nodes = len(groups)
    drawn = edges * 11 // 10
    src = rng.integers(0, nodes, drawn)
    members = np.argsort(groups, kind="stable")
    first = np.searchsorted(groups[members], np.arange(groups.max() + 2))
    own = groups[src]
    size = first[own + 1] - first[own]
    local = members[first[own] + (rng.random(drawn) * size).astype(np.int64)]
    hub = (rng.pareto(1.2, drawn) * nodes / 50).astype(np.int64) % nodes
    dst = np.where(rng.random(drawn) < 0.7, local, hub)
    label = rng.integers(0, len(LABELS), drawn)
    keep = src != dst
    triples = np.unique(np.stack([src[keep], dst[keep], label[keep]], axis=1), axis=0)
    triples = triples[rng.permutation(len(triples))[:edges]]
    weight = rng.uniform(0.05, 1.0, len(triples)).astype(np.float32)
    return GraphData(nodes, triples[:, 0], triples[:, 1], triples[:, 2], weight)


def recall_at_10(found: list[list[int]], truth: np.ndarray) -> float:
    """Mean share of the true top-10 found; rows of `truth` padded with -1 count only their real ids."""
    hits = 0
    total = 0
    for got, want in zip(found, truth):
        real = set(int(w) for w in want if w >= 0)
        hits += len(real.intersection(int(g) for g in got[:10]))
        total += len(real)
    return hits / total if total else 1.0
