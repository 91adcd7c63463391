"""The vector side of each system, one adapter class per system, all over the same data.

Every adapter maps its own ids back to row numbers (0-based), searches by cosine similarity and says
which workloads it can run. `knobs` is the search knob swept for the recall table (None: the system
has one setting only, an exact scan). Settings are explained in README.md."""

import concurrent.futures
import os
import sqlite3
import threading
import time

import numpy as np

from data import CATEGORIES, VectorData, category_name

INSERT_CHUNK = 10_000


def usable_cpus() -> int:
    return len(os.sched_getaffinity(0))


class Unsupported(Exception):
    """The system has no way to run this workload as its documentation describes it."""


class OverBudget(Exception):
    """The load passed its time or memory budget; `rows` were in when it stopped."""

    def __init__(self, rows: int, reason: str):
        super().__init__(f"{reason} ({rows:,} rows in)")
        self.rows = rows
        self.reason = reason


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def fsync_tree(path: str) -> None:
    """Forces every file below `path` and the directories themselves to stable storage."""
    for root, _dirs, files in os.walk(path):
        for name in files:
            with open(os.path.join(root, name), "rb") as handle:
                os.fsync(handle.fileno())
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


class Adapter:
    name = ""
    deadline = float("inf")  # time.perf_counter() value after which a slow load gives up
    resident_limit = 0  # process resident bytes past which a load gives up; 0: no limit
    kind = "store"  # "store" keeps payloads and persists them; "index" is a bare vector index
    knobs: list | None = None
    durability = "n/a"

    def load(self, path: str, data: VectorData) -> None: ...

    def check_budget(self, rows_in: int) -> None:
        """Called between a load's chunks: stops the load once it is past its time or memory budget."""
        if time.perf_counter() > self.deadline:
            raise OverBudget(rows_in, "time budget passed")
        if self.resident_limit and resident_bytes() > self.resident_limit:
            raise OverBudget(rows_in, f"resident memory passed {self.resident_limit / 2**30:.1f} GB")

    def reopen(self, path: str, data: VectorData) -> None: ...
    def close(self) -> None: ...
    def set_knob(self, knob) -> None: ...
    def search(self, query: np.ndarray) -> list[int]: ...

    def filtered(self, query: np.ndarray, category: int) -> list[int]:
        raise Unsupported

    def batch(self, queries: np.ndarray) -> list[list[int]]:
        raise Unsupported

    def durable_inserts(self, path: str, data: VectorData, seconds: float) -> tuple[int, float]:
        raise Unsupported


class Dazevizer(Adapter):
    name = "dazevizer"
    knobs = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]
    durability = 'sync_mode="full": each insert is forced to stable storage (fsync) before it returns'

    def __init__(self):
        self.db = None
        self.recall_k = 0

    def open(self, path: str, dim: int, **options):
        from dazevizer import DazevizER

        self.db = DazevizER(path, dim=dim, **options)

    def load(self, path, data):
        rows, dim = data.vectors.shape
        self.open(path, dim, expected_nodes=rows)
        for start in range(0, rows, INSERT_CHUNK):
            self.check_budget(start)
            stop = min(rows, start + INSERT_CHUNK)
            ids = np.arange(start + 1, stop + 1, dtype=np.uint64)
            self.db.batch_insert_with_ids(ids, data.vectors[start:stop], data.payloads(start, stop))
        self.search(data.queries[0])  # the first search builds the index
        self.db.flush()

    def reopen(self, path, data):
        self.open(path, data.vectors.shape[1])
        self.search(data.queries[0])

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None

    def set_knob(self, knob):
        self.recall_k = knob

    def hits(self, found) -> list[int]:
        return [hit.id - 1 for hit in found]

    def search(self, query):
        return self.hits(self.db.search(query, top_k=10, recall_k=self.recall_k, min_score=-1.0))

    def filtered(self, query, category):
        found = self.db.search(query, top_k=10, recall_k=self.recall_k, min_score=-1.0,
                               payload_filter={"category": category_name(category)})
        return self.hits(found)

    def batch(self, queries):
        found = self.db.search_batch(queries, top_k=10, recall_k=self.recall_k, min_score=-1.0)
        return [self.hits(one) for one in found]

    def durable_inserts(self, path, data, seconds):
        self.open(path, data.vectors.shape[1], sync_mode="full")
        rows = data.vectors[:durable_rows(data)].tolist()
        return timed_loop(seconds, len(rows), lambda row: self.db.insert(rows[row], data.payload(row)))


def index_chunks(adapter: Adapter, rows: int, step: int = 50_000):
    """(start, stop) row ranges for a bare index's load, checking the budget before each."""
    for start in range(0, rows, step):
        adapter.check_budget(start)
        yield start, min(rows, start + step)


def durable_rows(data: VectorData) -> int:
    """How many single inserts a durable run may make: rows of the data set, at most 20,000 (one
    spare row for stores that create their table with a first row)."""
    return min(20_000, len(data.vectors) - 1)


def timed_loop(seconds: float, limit: int, step) -> tuple[int, float]:
    """Runs step(0), step(1), ... until `seconds` passed or `limit` steps ran: (steps, elapsed)."""
    start = time.perf_counter()
    count = 0
    while count < limit:
        step(count)
        count += 1
        if count % 8 == 0 and time.perf_counter() - start >= seconds:
            break
    return count, time.perf_counter() - start


class Chroma(Adapter):
    name = "chromadb"
    knobs = [10, 16, 32, 64, 100, 150, 200, 300, 400]
    durability = "persistent client; each add is committed to its SQLite log before it returns (its own sync setting)"

    def __init__(self):
        self.client = None
        self.collection = None

    def connect(self, path):
        import chromadb
        from chromadb.config import Settings

        self.client = chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))

    def create(self):
        self.collection = self.client.create_collection(
            "bench", embedding_function=None,
            configuration={"hnsw": {"space": "cosine", "ef_construction": 200, "max_neighbors": 16, "ef_search": 64}})

    def add(self, start, stop, data):
        self.collection.add(ids=[str(row) for row in range(start, stop)], embeddings=data.vectors[start:stop],
                            metadatas=data.payloads(start, stop))

    def load(self, path, data):
        self.connect(path)
        self.create()
        step = min(INSERT_CHUNK, self.client.get_max_batch_size())
        for start in range(0, len(data.vectors), step):
            self.check_budget(start)
            self.add(start, min(len(data.vectors), start + step), data)
        self.search(data.queries[0])

    def reopen(self, path, data):
        self.connect(path)
        self.collection = self.client.get_collection("bench", embedding_function=None)
        self.search(data.queries[0])

    def close(self):
        if self.client is not None:
            # The client keeps one shared system per path for the process: drop it, so a reopen reads
            # the files again as a new process would.
            self.client.clear_system_cache()
        self.collection = None
        self.client = None

    def set_knob(self, knob):
        # A loaded index keeps the ef_search it was loaded with: store the setting, then load anew.
        path = self.client.get_settings().persist_directory
        self.collection.modify(configuration={"hnsw": {"ef_search": knob}})
        self.close()
        self.connect(path)
        self.collection = self.client.get_collection("bench", embedding_function=None)

    def rows(self, result) -> list[list[int]]:
        return [[int(i) for i in ids] for ids in result["ids"]]

    def search(self, query):
        return self.rows(self.collection.query(query_embeddings=[query], n_results=10, include=[]))[0]

    def filtered(self, query, category):
        result = self.collection.query(query_embeddings=[query], n_results=10, include=[],
                                       where={"category": category_name(category)})
        return self.rows(result)[0]

    def batch(self, queries):
        return self.rows(self.collection.query(query_embeddings=queries, n_results=10, include=[]))

    def durable_inserts(self, path, data, seconds):
        self.connect(path)
        self.create()
        return timed_loop(seconds, durable_rows(data), lambda row: self.add(row, row + 1, data))


class Lance(Adapter):
    name = "lancedb"
    # (nprobes, refine_factor): IVF_PQ partitions probed, then the best refine_factor x 10 re-ranked exactly.
    knobs = [(10, 5), (20, 5), (20, 10), (40, 10), (60, 10), (80, 20), (120, 20), (200, 30)]
    durability = "each add writes a new data file and table version; LanceDB offers no sync setting"

    def __init__(self):
        self.table = None
        self.nprobes, self.refine = 20, 10

    def arrow(self, start, stop, data):
        import pyarrow as pa

        dim = data.vectors.shape[1]
        flat = pa.array(data.vectors[start:stop].reshape(-1), type=pa.float32())
        return pa.table({
            "id": pa.array(np.arange(start, stop, dtype=np.int64)),
            "vector": pa.FixedSizeListArray.from_arrays(flat, dim),
            "category": pa.array([category_name(int(c)) for c in data.categories[start:stop]]),
            "n": pa.array(data.numbers[start:stop].astype(np.int64)),
            "text": pa.array([p["text"] for p in data.payloads(start, stop)]),
        })

    def load(self, path, data):
        import lancedb

        rows = len(data.vectors)
        db = lancedb.connect(path)
        self.table = db.create_table("bench", data=self.arrow(0, min(rows, INSERT_CHUNK), data))
        for start in range(INSERT_CHUNK, rows, INSERT_CHUNK):
            self.check_budget(start)
            self.table.add(self.arrow(start, min(rows, start + INSERT_CHUNK), data))
        partitions = max(1, int(np.sqrt(rows)))
        self.table.create_index(metric="cosine", index_type="IVF_PQ", num_partitions=partitions,
                                num_sub_vectors=data.vectors.shape[1] // 8)
        self.table.create_scalar_index("category", index_type="BITMAP")
        self.search(data.queries[0])

    def reopen(self, path, data):
        import lancedb

        self.table = lancedb.connect(path).open_table("bench")
        self.search(data.queries[0])

    def close(self):
        self.table = None

    def set_knob(self, knob):
        self.nprobes, self.refine = knob

    def query(self, vector):
        return (self.table.search(vector).distance_type("cosine").nprobes(self.nprobes)
                .refine_factor(self.refine).limit(10).select(["id", "_distance"]))

    def search(self, query):
        return self.query(query).to_arrow()["id"].to_pylist()

    def filtered(self, query, category):
        found = self.query(query).where(f"category = '{category_name(category)}'", prefilter=True).to_arrow()
        return found["id"].to_pylist()

    def batch(self, queries):
        found = self.query(list(queries)).with_row_id(False).to_arrow().select(["query_index", "id"])
        out: list[list[int]] = [[] for _ in range(len(queries))]
        for index, row in zip(found["query_index"].to_pylist(), found["id"].to_pylist()):
            out[index].append(row)
        return out

    def durable_inserts(self, path, data, seconds):
        import lancedb

        table = lancedb.connect(path).create_table("bench", data=self.arrow(0, 1, data))
        return timed_loop(seconds, durable_rows(data), lambda row: table.add(self.arrow(row + 1, row + 2, data)))


class Qdrant(Adapter):
    name = "qdrant-local"
    durability = "local mode; each upsert is committed to its SQLite file (the client's own setting)"

    def __init__(self):
        self.client = None

    def connect(self, path):
        from qdrant_client import QdrantClient

        self.client = QdrantClient(path=path)

    def create(self, dim):
        from qdrant_client import models

        self.client.create_collection("bench", vectors_config=models.VectorParams(size=dim,
                                                                                  distance=models.Distance.COSINE))

    def points(self, start, stop, data):
        from qdrant_client import models

        return [models.PointStruct(id=row, vector=data.vectors[row], payload=data.payload(row))
                for row in range(start, stop)]

    def load(self, path, data):
        self.connect(path)
        self.create(data.vectors.shape[1])
        # Local mode commits every point on its own, so the load can outlast any budget: check it per chunk.
        for start in range(0, len(data.vectors), 1000):
            self.check_budget(start)
            self.client.upsert("bench", self.points(start, min(len(data.vectors), start + 1000), data))
        self.client.create_payload_index("bench", "category", field_schema="keyword")
        self.search(data.queries[0])

    def reopen(self, path, data):
        self.connect(path)
        self.search(data.queries[0])

    def close(self):
        if self.client is not None:
            self.client.close()
            self.client = None

    def search(self, query, query_filter=None):
        found = self.client.query_points("bench", query=query, limit=10, query_filter=query_filter).points
        return [point.id for point in found]

    def filtered(self, query, category):
        from qdrant_client import models

        condition = models.FieldCondition(key="category", match=models.MatchValue(value=category_name(category)))
        return self.search(query, models.Filter(must=[condition]))

    def batch(self, queries):
        from qdrant_client import models

        requests = [models.QueryRequest(query=q, limit=10) for q in queries]
        return [[p.id for p in r.points] for r in self.client.query_batch_points("bench", requests=requests)]

    def durable_inserts(self, path, data, seconds):
        self.connect(path)
        self.create(data.vectors.shape[1])
        return timed_loop(seconds, durable_rows(data), lambda row: self.client.upsert("bench", self.points(row, row + 1, data)))


class SqliteVec(Adapter):
    name = "sqlite-vec"
    durability = "journal_mode=WAL, synchronous=FULL, one transaction per insert"

    def __init__(self):
        self.path = None
        self.local = threading.local()
        self.opened: list[sqlite3.Connection] = []

    def connection(self) -> sqlite3.Connection:
        conn = getattr(self.local, "conn", None)
        if conn is None:
            import sqlite_vec

            conn = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
            conn.enable_load_extension(True)
            sqlite_vec.load(conn)
            conn.enable_load_extension(False)
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("PRAGMA synchronous=FULL")
            self.local.conn = conn
            self.opened.append(conn)
        return conn

    def create(self, path, dim):
        self.path = os.path.join(path, "vec.db")
        os.makedirs(path, exist_ok=True)
        self.connection().execute(
            f"CREATE VIRTUAL TABLE items USING vec0(embedding float[{dim}] distance_metric=cosine, "
            "category text, n integer, +text text)")

    def rows(self, start, stop, data):
        return [(row + 1, data.vectors[row].tobytes(), category_name(int(data.categories[row])),
                 int(data.numbers[row]), p["text"]) for row, p in zip(range(start, stop), data.payloads(start, stop))]

    INSERT = "INSERT INTO items(rowid, embedding, category, n, text) VALUES (?, ?, ?, ?, ?)"

    def load(self, path, data):
        self.create(path, data.vectors.shape[1])
        conn = self.connection()
        conn.execute("BEGIN")
        for start in range(0, len(data.vectors), INSERT_CHUNK):
            self.check_budget(start)
            conn.executemany(self.INSERT, self.rows(start, min(len(data.vectors), start + INSERT_CHUNK), data))
        conn.execute("COMMIT")
        self.search(data.queries[0])

    def reopen(self, path, data):
        self.path = os.path.join(path, "vec.db")
        self.search(data.queries[0])

    def close(self):
        for conn in self.opened:
            conn.close()
        self.opened = []
        self.local = threading.local()

    def search(self, query):
        found = self.connection().execute("SELECT rowid FROM items WHERE embedding MATCH ? AND k = 10",
                                          (query.tobytes(),))
        return [row - 1 for (row,) in found]

    def filtered(self, query, category):
        found = self.connection().execute(
            "SELECT rowid FROM items WHERE embedding MATCH ? AND k = 10 AND category = ?",
            (query.tobytes(), category_name(category)))
        return [row - 1 for (row,) in found]

    def batch(self, queries):
        # sqlite3 releases the interpreter lock while a statement runs: one connection per thread.
        with concurrent.futures.ThreadPoolExecutor(usable_cpus()) as pool:
            return list(pool.map(self.search, queries))

    def durable_inserts(self, path, data, seconds):
        self.create(path, data.vectors.shape[1])
        conn = self.connection()
        return timed_loop(seconds, durable_rows(data), lambda row: conn.execute(self.INSERT, self.rows(row, row + 1, data)[0]))


class Usearch(Adapter):
    name = "usearch"
    kind = "index"
    knobs = [16, 24, 32, 48, 64, 96, 128, 192, 256]

    def __init__(self):
        self.index = None
        self.file = None

    def load(self, path, data):
        from usearch.index import Index

        os.makedirs(path, exist_ok=True)
        self.file = os.path.join(path, "index.usearch")
        self.index = Index(ndim=data.vectors.shape[1], metric="cos", dtype="f32", connectivity=16,
                           expansion_add=200)
        for start, stop in index_chunks(self, len(data.vectors)):
            self.index.add(np.arange(start, stop, dtype=np.uint64), data.vectors[start:stop])
        self.index.save(self.file)
        fsync_tree(path)

    def reopen(self, path, data):
        from usearch.index import Index

        self.index = Index.restore(os.path.join(path, "index.usearch"))
        self.search(data.queries[0])

    def close(self):
        self.index = None

    def set_knob(self, knob):
        self.index.expansion_search = knob

    def search(self, query):
        return [int(key) for key in self.index.search(query, 10, threads=1).keys]

    def batch(self, queries):
        found = self.index.search(queries, 10, threads=0)
        return [[int(key) for key in row] for row in found.keys]


class Hnswlib(Adapter):
    name = "hnswlib"
    kind = "index"
    knobs = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]

    def __init__(self):
        self.index = None
        self.categories = None

    def load(self, path, data):
        import hnswlib

        os.makedirs(path, exist_ok=True)
        self.index = hnswlib.Index(space="cosine", dim=data.vectors.shape[1])
        self.index.init_index(max_elements=len(data.vectors), ef_construction=200, M=16, random_seed=1)
        for start, stop in index_chunks(self, len(data.vectors)):
            self.index.add_items(data.vectors[start:stop], np.arange(start, stop), num_threads=-1)
        self.index.save_index(os.path.join(path, "index.bin"))
        fsync_tree(path)
        self.categories = data.categories

    def reopen(self, path, data):
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=data.vectors.shape[1])
        self.index.load_index(os.path.join(path, "index.bin"))
        self.categories = data.categories
        self.search(data.queries[0])

    def close(self):
        self.index = None

    def set_knob(self, knob):
        self.index.set_ef(knob)

    def search(self, query):
        labels, _ = self.index.knn_query(query, k=10, num_threads=1)
        return labels[0].tolist()

    def filtered(self, query, category):
        # The documented filter: a Python predicate on labels (payloads live outside the index).
        categories = self.categories
        labels, _ = self.index.knn_query(query, k=10, num_threads=1, filter=lambda label: categories[label] == category)
        return labels[0].tolist()

    def batch(self, queries):
        labels, _ = self.index.knn_query(queries, k=10, num_threads=-1)
        return labels.tolist()


class Faiss(Adapter):
    name = "faiss"
    kind = "index"
    knobs = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]

    def __init__(self):
        self.index = None
        self.selectors = {}
        self.ef = 64

    def load(self, path, data):
        import faiss

        os.makedirs(path, exist_ok=True)
        self.index = faiss.IndexHNSWFlat(data.vectors.shape[1], 16, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = 200
        for start, stop in index_chunks(self, len(data.vectors)):
            self.index.add(data.vectors[start:stop])  # unit vectors: inner product is the cosine
        faiss.write_index(self.index, os.path.join(path, "index.faiss"))
        fsync_tree(path)
        self.remember_categories(data)

    def remember_categories(self, data):
        import faiss

        self.selectors = {c: faiss.IDSelectorBatch(np.flatnonzero(data.categories == c).astype(np.int64))
                          for c in range(CATEGORIES)}

    def reopen(self, path, data):
        import faiss

        self.index = faiss.read_index(os.path.join(path, "index.faiss"))
        self.search(data.queries[0])
        self.remember_categories(data)

    def close(self):
        self.index = None

    def set_knob(self, knob):
        self.ef = knob

    def run(self, queries, selector=None):
        import faiss

        params = faiss.SearchParametersHNSW(efSearch=self.ef, sel=selector)
        _, labels = self.index.search(queries, 10, params=params)
        return labels.tolist()

    def search(self, query):
        import faiss

        faiss.omp_set_num_threads(1)
        return self.run(query[None, :])[0]

    def filtered(self, query, category):
        import faiss

        faiss.omp_set_num_threads(1)
        return self.run(query[None, :], self.selectors[category])[0]

    def batch(self, queries):
        import faiss

        faiss.omp_set_num_threads(usable_cpus())
        return self.run(queries)


ALL = [Dazevizer, Chroma, Lance, Qdrant, SqliteVec, Usearch, Hnswlib, Faiss]
STORE_PEERS_FOR_TARGET = ("chromadb", "lancedb", "qdrant-local", "sqlite-vec", "usearch")
