"""The graph side: the same nodes and labelled edges in dazevizer, kuzu (Cypher), python-igraph and
networkx. Each class loads the graph, then answers the queries of the graph workload in its own
recommended way. Rows are 0-based; dazevizer's and kuzu's node ids are row + 1."""

import csv
import os
import time

import numpy as np

from data import LABELS, GraphData, VectorData, category_name

# The 2-hop MATCH: labelled hops and a filter, LIMIT 100, once unanchored (filter on the start's
# category) and once from a given node (filter on the end's integer).
TWO_HOP_FREE = ("MATCH (a)-[:knows]->(b)-[:likes]->(c) WHERE a.category == '{category}' RETURN a, c LIMIT 100",
                "MATCH (a:Item)-[:knows]->(b:Item)-[:likes]->(c:Item) WHERE a.category = '{category}' "
                "RETURN a, c LIMIT 100")
TWO_HOP_ANCHORED = ("MATCH (a {{id: {id}}})-[:knows]->(b)-[:follows]->(c) WHERE c.n < 500000 RETURN c LIMIT 100",
                    "MATCH (a:Item {{id: {id}}})-[:knows]->(b:Item)-[:follows]->(c:Item) WHERE c.n < 500000 "
                    "RETURN c LIMIT 100")


class DazevizerGraph:
    name = "dazevizer"

    def __init__(self):
        self.db = None

    def load(self, path: str, data: VectorData, graph: GraphData) -> None:
        from dazevizer import DazevizER

        rows, dim = graph.nodes, data.vectors.shape[1]
        self.db = DazevizER(path, dim=dim, expected_nodes=rows, auto_build_tarvik=False)
        for start in range(0, rows, 10_000):
            stop = min(rows, start + 10_000)
            self.db.batch_insert_with_ids(np.arange(start + 1, stop + 1, dtype=np.uint64), data.vectors[start:stop],
                                          data.payloads(start, stop))
        src, dst, weight = (graph.src + 1).tolist(), (graph.dst + 1).tolist(), graph.weight.tolist()
        labels = [LABELS[i] for i in graph.label]
        for start in range(0, len(src), 100_000):
            with self.db.transaction() as tx:
                for i in range(start, min(len(src), start + 100_000)):
                    tx.link(src[i], dst[i], labels[i], weight[i])
        self.db.flush()

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None

    def match(self, query: str) -> int:
        return len(self.db.iql(query))

    def within_3(self, row: int) -> int:
        return len(self.db.neighbors(row + 1, depth=3))

    def paths_3(self, row: int) -> int:
        return len(self.db.reachable(row + 1, min_depth=1, max_depth=3, max_visited_nodes=10_000_000))

    def communities(self) -> list[list[int]]:
        found = self.db.leiden_cluster(min_community_size=1, max_iterations=15, compute_centroids=False)
        return [[node - 1 for node in members] for members in found["communities"]]


class KuzuGraph:
    name = "kuzu"

    def __init__(self):
        self.db = None
        self.conn = None

    def load(self, path: str, data: VectorData, graph: GraphData) -> None:
        import kuzu

        os.makedirs(path, exist_ok=True)
        nodes_csv = os.path.join(path, "nodes.csv")
        with open(nodes_csv, "w", newline="") as handle:
            writer = csv.writer(handle)
            for row in range(graph.nodes):
                payload = data.payload(row)
                writer.writerow([row + 1, payload["category"], payload["n"], payload["text"]])
        self.db = kuzu.Database(os.path.join(path, "graph.kuzu"))
        self.conn = kuzu.Connection(self.db)
        self.conn.execute("CREATE NODE TABLE Item(id INT64, category STRING, n INT64, text STRING, PRIMARY KEY(id))")
        self.conn.execute(f"COPY Item FROM '{nodes_csv}' (HEADER=false)")
        for number, label in enumerate(LABELS):
            self.conn.execute(f"CREATE REL TABLE {label}(FROM Item TO Item, weight DOUBLE)")
            chosen = graph.label == number
            edges_csv = os.path.join(path, f"{label}.csv")
            np.savetxt(edges_csv, np.stack([graph.src[chosen] + 1, graph.dst[chosen] + 1, graph.weight[chosen]], axis=1),
                       fmt=["%d", "%d", "%.6f"], delimiter=",")
            self.conn.execute(f"COPY {label} FROM '{edges_csv}' (HEADER=false)")
        self.conn.execute("CHECKPOINT")

    def close(self):
        self.conn = None
        self.db = None

    def match(self, query: str) -> int:
        result = self.conn.execute(query)
        count = 0
        while result.has_next():
            result.get_next()
            count += 1
        return count


class IgraphGraph:
    name = "igraph"

    def __init__(self):
        self.graph = None

    def load(self, path: str, data: VectorData, graph: GraphData) -> None:
        import igraph

        self.graph = igraph.Graph(n=graph.nodes, edges=np.stack([graph.src, graph.dst], axis=1).tolist(), directed=True)
        self.graph.es["label"] = [LABELS[i] for i in graph.label]
        self.graph.es["weight"] = graph.weight.tolist()

    def close(self):
        self.graph = None

    def within_3(self, row: int) -> int:
        return len(self.graph.neighborhood(row, order=3, mode="out", mindist=1))

    def communities(self) -> list[list[int]]:
        undirected = self.graph.as_undirected(mode="collapse", combine_edges={"weight": "sum"})
        return list(undirected.community_label_propagation(weights="weight"))


class NetworkxGraph:
    name = "networkx"

    def __init__(self):
        self.graph = None

    def load(self, path: str, data: VectorData, graph: GraphData) -> None:
        import networkx

        self.graph = networkx.MultiDiGraph()
        self.graph.add_nodes_from(range(graph.nodes))
        labels = [LABELS[i] for i in graph.label]
        self.graph.add_edges_from((int(s), int(d), {"label": lab, "weight": float(w)})
                                  for s, d, lab, w in zip(graph.src, graph.dst, labels, graph.weight))

    def close(self):
        self.graph = None

    def within_3(self, row: int) -> int:
        import networkx

        return len(networkx.single_source_shortest_path_length(self.graph, row, cutoff=3)) - 1

    def paths_3(self, row: int) -> int:
        import networkx

        return len(networkx.single_source_shortest_path(self.graph, row, cutoff=3)) - 1


def modularity(graph: GraphData, communities: list[list[int]]) -> float:
    """Weighted modularity of a partition on the undirected graph (edge directions dropped); a node in
    no community counts as a community of its own."""
    membership = np.full(graph.nodes, -1, dtype=np.int64)
    for number, members in enumerate(communities):
        membership[members] = number
    alone = np.flatnonzero(membership < 0)
    membership[alone] = len(communities) + np.arange(len(alone))
    weight = graph.weight.astype(np.float64)
    total = weight.sum()
    inside = np.bincount(membership[graph.src], weights=weight * (membership[graph.src] == membership[graph.dst]),
                         minlength=membership.max() + 1)
    degree = (np.bincount(membership[graph.src], weights=weight, minlength=membership.max() + 1)
              + np.bincount(membership[graph.dst], weights=weight, minlength=membership.max() + 1))
    return float((inside / total - (degree / (2 * total)) ** 2).sum())


def match_queries(graph: GraphData, rng: np.random.Generator, count: int) -> list[tuple[str, str]]:
    """Pairs (dazevizer IQL, kuzu Cypher) of the same query: half unanchored, half from a start node."""
    out = []
    for i in range(count):
        if i % 2 == 0:
            category = category_name(int(rng.integers(0, 100)))
            out.append((TWO_HOP_FREE[0].format(category=category), TWO_HOP_FREE[1].format(category=category)))
        else:
            start = int(graph.src[rng.integers(0, len(graph.src))]) + 1
            out.append((TWO_HOP_ANCHORED[0].format(id=start), TWO_HOP_ANCHORED[1].format(id=start)))
    return out


def timed(fn, *args) -> tuple[float, object]:
    start = time.perf_counter()
    value = fn(*args)
    return time.perf_counter() - start, value
