"""The standing battery of `make compare`: what users meet, each case one function that runs in a fresh
process importing one build's module and returns its figures by key. Only the public Python API is
used, so every build back to 283663c runs the same code; the measurements come from the project's own
benchmarks in this folder.

Families: the vector index on six shapes of data, searches of short rows, writes, writes and searches
in turn, flush, close and reopen, a reopen with payloads, deletes beside an index, one node's many
edges, one node's edges to targets joined by several labels, one node's edges emptied in one commit,
one edge linked and unlinked over and over beside many others, many labels between two nodes, threads
beside auto-compaction, memory per node, and exactness (the log after a clean close, search_exact's
answers, the bytes a fixed workload writes), a fresh process's first parallel calls, payloads read after a
reopen and query literals, property literals matched on a reopened table, the first filtered search
after a reopen, masked searches over payloads that set every bit of their signatures, what a writer's
checks of its files cost, and an immutable open of a large published generation.
"""

import glob
import hashlib
import json
import os
import shutil
import tempfile
import time
from dataclasses import dataclass
from functools import partial

import numpy as np

import batch_insert
import churn_memory
import edge_memory
import edge_toggle
import incoming_hub
import many_labels
import mixed_loads_beside_compaction
import recall_shapes
import short_rows
from compare_table import Figure
from process_memory import heap_in_use


CASE_TIMEOUT = 900


@dataclass(frozen=True)
class Case:
    name: str
    figures: object  # a tuple of Figure, or (quick) -> that tuple
    work: object  # (directory, quick) -> {figure key: value}
    timeout: float = CASE_TIMEOUT  # seconds a run may take before it is stopped


def sized(quick, full, small):
    return small if quick else full


def database(path, **options):
    from dazevizer import DazevizER
    return DazevizER(path, **options)


def seconds_of(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


# The vector index: a bulk build of 80% of the rows, the other 20% inserted one at a time into the
# built index, then recall and speed of search on the grown index and its layer-0 graph.

INDEX_SHAPES = {  # name: (kind, dim); u64 dims are 64-bit words
    "gaussian": ("gaussian", 64),
    "uniform": ("uniform", 64),
    "int255": ("int255", 128),
    "sparse": ("sparse", 128),
    "u64": ("u64", 8),
    "embedding": ("embedding", 128),
}
RECALL_KS = (0, 80, 640)
QPS_PASSES = 3


def recall_and_rate(db, kind, queries, picks, truth, ids, recall_k):
    """recall@10 (u64: the self-query's code in the top 5) and the best queries/s of a few passes."""
    top_k = recall_shapes.U64_TOP_K if kind == "u64" else recall_shapes.TOP_K
    search = partial(db.search, top_k=top_k, recall_k=recall_k, min_score=-1.0)
    hits = 0
    for i, query in enumerate(queries):
        found = {hit.id for hit in search(query)}
        hits += ids[picks[i]] in found if kind == "u64" else len(found & {ids[j] for j in truth[i]})
    rate = max(len(queries) / seconds_of(lambda: [search(q) for q in queries]) for _ in range(QPS_PASSES))
    return hits / (len(queries) * (1 if kind == "u64" else top_k)), rate


def index_case(shape, directory, quick):
    kind, dim = INDEX_SHAPES[shape]
    rows = sized(quick, 20_000, 13_000)
    data = recall_shapes.make_data(kind, rows, dim)
    picks, queries = recall_shapes.make_queries(data)
    truth = None if kind == "u64" else recall_shapes.exact_truth(data, queries)
    folder = tempfile.mkdtemp(dir=directory)
    db = database(os.path.join(folder, "index.dvz"), dim=dim, sync_mode="off",
                  dtype="u64" if kind == "u64" else "f32")
    bulk = rows - rows // 5
    ids = list(db.batch_insert(data[:bulk], [{} for _ in range(bulk)]))
    started = time.process_time()
    db.search(queries[0], top_k=10)  # builds the index
    figures = {"build_cpu": time.process_time() - started}
    started = time.perf_counter()
    ids += [db.insert(row, {}) for row in data[bulk:]]
    figures["insert_us"] = (time.perf_counter() - started) / (rows - bulk) * 1e6
    for recall_k in RECALL_KS:
        figures[f"recall_{recall_k}"], figures[f"qps_{recall_k}"] = recall_and_rate(
            db, kind, queries, picks, truth, ids, recall_k)
    db.close()
    reach, _, mean_row = recall_shapes.row_figures(folder)
    if reach is not None:  # a table of u64 codes is scanned and keeps no index
        figures["reach"], figures["mean_row"] = 100 * reach, mean_row
    return figures


INDEX_FIGURES = (
    Figure("build_cpu", "bulk build of 80%, processor time", "s", "down"),
    *(Figure(f"recall_{k}", f"recall@10, recall_k {k}", "share", "up") for k in RECALL_KS),
    *(Figure(f"qps_{k}", f"search, recall_k {k}", "q/s", "up") for k in RECALL_KS),
    Figure("insert_us", "insert into the built index, per row", "µs", "down"),
    Figure("mean_row", "mean layer-0 row after the inserts", "neighbours", "down"),
    Figure("reach", "live nodes reachable from the entry", "%", "up"),
)


# Short rows: u64 sign codes of one and two words and floats of four elements, 10,000 rows (where a
# search starts to take the index), each searched for itself and against search_exact.

SHORT_SHAPES = ("u64-1", "u64-2", "f32-4")
SHORT_ROWS = 10_000


def short_rows_case(directory, quick):
    figures = {}
    for shape in SHORT_SHAPES:
        measured = short_rows.measure(shape, SHORT_ROWS, directory)
        figures[f"self_{shape}"] = measured["self"]
        figures[f"recall_{shape}"] = measured["recall"]
        figures[f"qps_{shape}"] = 1e3 / measured["search_ms"]
    return figures


SHORT_FIGURES = tuple(
    figure for shape in SHORT_SHAPES for figure in (
        Figure(f"self_{shape}", f"{shape}: stored row in search's top 5, asked for itself", "share", "up"),
        Figure(f"recall_{shape}", f"{shape}: recall@10 against search_exact, ties counted", "share", "up"),
        Figure(f"qps_{shape}", f"{shape}: search, top_k 10", "q/s", "up")))


# Writes.

WRITE_DIM = batch_insert.DIM
TX_INSERTS = 1_000
BATCH_ROWS = 10_000
BATCH_PASSES = 3


def timed_inserts(db, rows):
    """Single inserts of `rows` with small payloads: seconds per insert."""
    return seconds_of(lambda: [db.insert(row, {"n": n, "tag": "bench"}) for n, row in enumerate(rows)]) / len(rows)


def commit_transactions(db, rows):
    """`rows` inserted in transactions of TX_INSERTS inserts each."""
    for at in range(0, len(rows), TX_INSERTS):
        with db.transaction() as tx:
            for n, row in enumerate(rows[at:at + TX_INSERTS]):
                tx.insert(row, {"n": at + n})


def timed_transactions(db, rows):
    """Transactions of TX_INSERTS inserts each: seconds per insert."""
    return seconds_of(lambda: commit_transactions(db, rows)) / len(rows)


def writes_case(directory, quick):
    vectors = batch_insert.vectors()
    singles = vectors[:sized(quick, batch_insert.SINGLE_INSERTS, 4_000)].tolist()
    transacted = vectors[:sized(quick, 10_000, 3_000)].tolist()
    links = incoming_hub.edges_of(sized(quick, 50_000, 10_000), "spread")
    figures = {}
    db = database(os.path.join(directory, "writes.dvz"), dim=WRITE_DIM, sync_mode="normal")
    figures["insert_us"] = timed_inserts(db, singles) * 1e6
    payloads = batch_insert.payloads()[:BATCH_ROWS]
    figures["batch_s"] = min(seconds_of(lambda: db.batch_insert(vectors[at:at + BATCH_ROWS], payloads))
                             for at in range(0, BATCH_PASSES * BATCH_ROWS, BATCH_ROWS))
    figures["tx_insert_us"] = timed_transactions(db, transacted) * 1e6
    db.close()
    db = database(os.path.join(directory, "links.dvz"), dim=4, sync_mode="normal")
    edge_memory.fill_nodes(db)
    figures["link_us"] = seconds_of(lambda: [db.link(src, dst, "related", 1.0) for src, dst in links]) / len(links) * 1e6
    db.close()
    return figures


WRITE_FIGURES = (
    Figure("insert_us", f"single insert, {WRITE_DIM} f32 + payload, sync normal", "µs", "down"),
    Figure("batch_s", f"batch_insert of {BATCH_ROWS:,} x {WRITE_DIM} with payloads, best of {BATCH_PASSES}", "s", "down"),
    Figure("tx_insert_us", f"insert in transactions of {TX_INSERTS:,}, per insert", "µs", "down"),
    Figure("link_us", "single link into 100k nodes", "µs", "down"),
)


def writes_and_searches_case(directory, quick):
    from writes_and_searches import measure
    return measure(directory, writes_and_searches_rows(quick), WRITES_AND_SEARCHES_DIM, True,
                   rounds=writes_and_searches_rounds(quick))


def writes_and_searches_rows(quick):
    return sized(quick, 200_000, 50_000)


def writes_and_searches_rounds(quick):
    return sized(quick, 50, 20)


WRITES_AND_SEARCHES_DIM = 32


def writes_and_searches_figures(quick):
    rows = f"{writes_and_searches_rows(quick):,} x {WRITES_AND_SEARCHES_DIM}, indexed, median of the rounds"
    timed = partial(Figure, unit="ms", direction="down", spans=writes_and_searches_rounds(quick))
    return (
        timed("search_ms", f"a search alone, {rows}"),
        timed("insert_ms", "an insert alone"),
        timed("insert_then_search_ms", "an insert then a search"),
        timed("delete_then_search_ms", "a delete then a search"),
        timed("refill_then_search_ms", "an insert into the freed slot then a search"),
        timed("update_then_search_ms", "a vector update then a search"),
    )


# Flush, close and reopen of 100k x 256 rows with 1M edges.

FLUSH_DIM = 256
FLUSH_ROUNDS = 3


def file_states(folder):
    """Every file of the folder by name: its inode, modification time and size."""
    states = {}
    for entry in os.scandir(folder):
        if entry.is_file(follow_symlinks=False):
            status = entry.stat(follow_symlinks=False)
            states[entry.name] = (status.st_ino, status.st_mtime_ns, status.st_size)
    return states


def rewritten(folder, call):
    """Milliseconds `call` took and the number of the folder's files it made, replaced, changed or removed."""
    before = file_states(folder)
    milliseconds = seconds_of(call) * 1000
    after = file_states(folder)
    return milliseconds, sum(before.get(name) != after.get(name) for name in before.keys() | after.keys())


def flush_case(directory, quick):
    nodes = sized(quick, edge_memory.NODES, 20_000)
    edges = [e for e in edge_memory.edge_list("short") if e[0] <= nodes and e[1] <= nodes]
    folder = tempfile.mkdtemp(dir=directory)
    path = os.path.join(folder, "flush.dvz")
    vectors = np.random.default_rng(5).standard_normal((nodes, FLUSH_DIM), dtype=np.float32)
    db = database(path, dim=FLUSH_DIM, sync_mode="normal", auto_build_tarvik=False)
    for at in range(0, nodes, 10_000):
        ids = np.arange(at + 1, min(nodes, at + 10_000) + 1, dtype=np.uint64)
        db.batch_insert_with_ids(ids, vectors[at:at + len(ids)], [{"n": int(i)} for i in ids])
    figures = {"tx_link_us": seconds_of(lambda: edge_memory.link_all(db, edges)) / len(edges) * 1e6}
    db.close()
    rounds = []
    for extra in range(nodes + 1, nodes + 1 + FLUSH_ROUNDS):
        started = time.perf_counter()
        db = database(path, dim=FLUSH_DIM, auto_build_tarvik=False)
        got = {"reopen_s": time.perf_counter() - started}
        got["idle_flush_ms"], got["idle_flush_files"] = rewritten(folder, db.flush)
        got["idle_close_ms"], got["idle_close_files"] = rewritten(folder, db.close)
        db = database(path, dim=FLUSH_DIM, auto_build_tarvik=False)
        db.insert_with_id(extra, vectors[0], {"n": extra})
        db.link(extra, 1, "short", 1.0)
        got["flush_ms"], got["flush_files"] = rewritten(folder, db.flush)
        db.close()
        rounds.append(got)
    # The quickest round is the one the shared machine disturbed least; a file count must hold in every round.
    for key in rounds[0]:
        figures[key] = (max if key.endswith("_files") else min)(got[key] for got in rounds)
    return figures


FLUSH_FIGURES = (
    Figure("tx_link_us", f"link in transactions of {edge_memory.TX_SIZE:,}, per edge", "µs", "down"),
    Figure("reopen_s", f"reopen, best of {FLUSH_ROUNDS}", "s", "down"),
    Figure("idle_flush_ms", f"flush with nothing new, best of {FLUSH_ROUNDS}", "ms", "down"),
    Figure("idle_flush_files", "files the flush with nothing new rewrote", "files", "exact", expected=0),
    Figure("idle_close_ms", f"close with nothing new, best of {FLUSH_ROUNDS}", "ms", "down"),
    Figure("idle_close_files", "files the close with nothing new rewrote", "files", "exact", expected=0),
    Figure("flush_ms", f"flush after one insert and one link, best of {FLUSH_ROUNDS}", "ms", "down"),
    Figure("flush_files", "files the flush after a change rewrote", "files", "exact"),
)


# Flushes of 100k x 4 rows with small payloads, one insert before each: the heap they leave above the
# table before the first, all of it and the part the estimate does not count, and the time of a flush
# once the first has signed every row.

FLUSH_HEAP_ROWS = 100_000
FLUSH_HEAP_ROUNDS = 4


def flush_heap_case(directory, quick):
    rows = sized(quick, FLUSH_HEAP_ROWS, 20_000)
    db = database(os.path.join(tempfile.mkdtemp(dir=directory), "heap.dvz"), dim=4, sync_mode="normal",
                  auto_build_tarvik=False)
    for at in range(0, rows, 10_000):
        ids = np.arange(at + 1, min(rows, at + 10_000) + 1, dtype=np.uint64)
        db.batch_insert_with_ids(ids, np.ones((len(ids), 4), dtype=np.float32), [{"i": int(i)} for i in ids])
    heap, estimate = heap_in_use(), db.estimated_memory()
    flush_ms = []
    for extra in range(rows + 1, rows + 1 + FLUSH_HEAP_ROUNDS):
        db.insert_with_id(extra, np.ones(4, dtype=np.float32), {"i": extra})
        flush_ms.append(seconds_of(db.flush) * 1000)
    held = heap_in_use() - heap
    figures = {"held": held / (1 << 20), "uncounted": (held - (db.estimated_memory() - estimate)) / (1 << 20),
               "flush_ms": min(flush_ms[1:])}
    db.close()
    return figures


FLUSH_HEAP_FIGURES = (
    Figure("held", f"heap left by {FLUSH_HEAP_ROUNDS} flushes", "MiB", "down"),
    Figure("uncounted", "of which estimated_memory() does not count", "MiB", "down"),
    Figure("flush_ms", f"flush after one insert once every row is signed, best of {FLUSH_HEAP_ROUNDS - 1}", "ms",
           "down"),
)


# A reopen of 100k x 256 rows with payloads and no edges: loading the rows and the payload and id maps
# from the saved files, and replaying them from the log of a writer that ended without closing.

REOPEN_ROWS = 100_000


def write_rows(path, rows, close):
    vectors = np.random.default_rng(9).standard_normal((rows, FLUSH_DIM), dtype=np.float32)
    db = database(path, dim=FLUSH_DIM, sync_mode="off", auto_build_tarvik=False)
    for at in range(0, rows, 10_000):
        ids = np.arange(at + 1, min(rows, at + 10_000) + 1, dtype=np.uint64)
        db.batch_insert_with_ids(ids, vectors[at:at + len(ids)], [{"n": int(i), "tag": f"t{i % 97}"} for i in ids])
    if close:
        db.close()


def timed_reopen(path):
    started = time.perf_counter()
    db = database(path, dim=FLUSH_DIM, auto_build_tarvik=False)
    seconds = time.perf_counter() - started
    db.close()
    return seconds


def reopen_case(directory, quick):
    rows = sized(quick, REOPEN_ROWS, 20_000)
    folder = tempfile.mkdtemp(dir=directory)
    saved = os.path.join(folder, "saved.dvz")
    write_rows(saved, rows, close=True)
    figures = {"reopen_s": min(timed_reopen(saved) for _ in range(FLUSH_ROUNDS))}
    replays = []
    for round_no in range(FLUSH_ROUNDS):
        logged = os.path.join(folder, f"logged-{round_no}.dvz")
        writer = os.fork()
        if writer == 0:
            write_rows(logged, rows, close=False)
            os._exit(0)  # leaves the writes in the log alone
        os.waitpid(writer, 0)
        replays.append(timed_reopen(logged))
    figures["replay_s"] = min(replays)
    return figures


def reopen_figures(quick):
    rows = f"{sized(quick, REOPEN_ROWS, 20_000):,} x {FLUSH_DIM} with payloads, no edges, best of {FLUSH_ROUNDS}"
    return (Figure("reopen_s", f"reopen of {rows}", "s", "down"),
            Figure("replay_s", f"reopen replaying the log of {rows}", "s", "down"))


# Single deletes beside a built vector index: the delete alone, the search that follows left out.

DELETE_ROWS = 200_000
DELETE_DIM = 32
DELETES = 2_000


def delete_case(directory, quick):
    rows = sized(quick, DELETE_ROWS, 50_000)
    rng = np.random.default_rng(13)
    db = database(os.path.join(directory, "deletes.dvz"), dim=DELETE_DIM, sync_mode="off")
    for at in range(0, rows, 100_000):
        count = min(100_000, rows - at)
        db.batch_insert(rng.standard_normal((count, DELETE_DIM), dtype=np.float32), [None] * count)
    db.search(rng.standard_normal(DELETE_DIM, dtype=np.float32), top_k=10)  # builds the index
    doomed = rng.permutation(np.arange(1, rows + 1))[:DELETES].tolist()
    delete = db.delete
    figures = {"delete_us": seconds_of(lambda: [delete(node) for node in doomed]) / DELETES * 1e6}
    db.close()
    return figures


def delete_figures(quick):
    rows = sized(quick, DELETE_ROWS, 50_000)
    return (Figure("delete_us", f"single delete beside a built index, {rows:,} x {DELETE_DIM}, mean of {DELETES:,}",
                   "µs", "down"),)


# One node's many edges, into it or out of it (incoming_hub's one-node shapes): link them in one
# transaction, reopen, unlink them one by one; and the heap each edge holds after a reopen.

def hub_heap_per_edge(directory, count, shape):
    """Heap a reopen holds per edge: the database with the edges against the same nodes without."""
    edges = [(src, dst, "related") for src, dst in incoming_hub.edges_of(count, shape)]
    return heap_per_edge(directory, f"{shape}-{count}", count + incoming_hub.SPREAD_TARGETS, edges)


def heap_per_edge(directory, name, nodes, edges):
    """Heap a reopen holds per edge of `edges` ((source, target, label)) among nodes 1 .. `nodes`: the
    database with the edges against the same nodes without."""
    vectors = np.random.default_rng(3).standard_normal((nodes, 4), dtype=np.float32)
    paths = {}
    for kind, listed in (("bare", []), ("edges", edges)):
        paths[kind] = os.path.join(directory, f"heap-{kind}-{name}.dvz")
        db = database(paths[kind], dim=4, sync_mode="off")
        db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), vectors, [None] * nodes)
        edge_memory.link_all(db, listed)
        db.close()
    held = {}
    # The first open of a process also sets up what every later one shares: it is left out.
    for kind in ("bare", "bare", "edges"):
        before = heap_in_use()
        db = database(paths[kind], dim=4, sync_mode="off")
        held[kind] = heap_in_use() - before
        db.close()
    return (held["edges"] - held["bare"]) / len(edges)


SMALL_DEGREES = (1, 300, 1_000)
HUB_REPEATS = 3
# A build whose edge lists at one node grow in quadratic time takes minutes at the largest degree: its
# run is stopped there, and its line says so.
LARGE_HUB_TIMEOUT = 60


def hub_degrees(large, quick):
    return (sized(quick, 200_000, 20_000),) if large else SMALL_DEGREES


def hub_repeats(large):
    return 1 if large else HUB_REPEATS


def hub_case(shape, large, directory, quick):
    figures = {}
    for count in hub_degrees(large, quick):
        runs = [incoming_hub.measure(tempfile.mkdtemp(dir=directory), count, shape) for _ in range(hub_repeats(large))]
        for step in incoming_hub.STEPS:
            figures[f"{step}_{count}"] = min(run[step] for run in runs) * 1000
        figures[f"heap_{count}"] = hub_heap_per_edge(directory, count, shape)
    return figures


def hub_figures(large, quick):
    lines = []
    best = f", best of {HUB_REPEATS}" if hub_repeats(large) > 1 else ""
    for count in hub_degrees(large, quick):
        edges = f"{count:,} edge{'s' if count > 1 else ''}"
        lines += [Figure(f"link_{count}", f"{edges}: link in one transaction{best}", "ms", "down"),
                  Figure(f"open_{count}", f"{edges}: reopen{best}", "ms", "down"),
                  Figure(f"unlink_{count}", f"{edges}: unlink all one by one{best}", "ms", "down"),
                  Figure(f"heap_{count}", f"{edges}: heap per edge after a reopen", "B", "down")]
    return tuple(lines)


# One node's outgoing edges to targets each joined once, or by two or three labels, among a pool of
# 60,000 nodes: the heap each edge holds after a reopen, both ends counted.

JOINED_POOL = 60_000
JOINED_COUNTS = (300, 1_000, 50_000)
JOINED_LABELS = (1, 2, 3)


def joined_edges(count, labels):
    """(source, target, label) of `count` edges from node 1, each target joined by `labels` of them in
    turn."""
    return [(1, 2 + i // labels, f"joined{i % labels}") for i in range(count)]


def joined_case(directory, quick):
    return {f"heap_{labels}_{count}": heap_per_edge(directory, f"joined-{labels}-{count}", JOINED_POOL,
                                                    joined_edges(count, labels))
            for labels in JOINED_LABELS for count in JOINED_COUNTS}


def joined_by(labels):
    return "once" if labels == 1 else f"by {labels} labels"


JOINED_FIGURES = tuple(Figure(f"heap_{labels}_{count}", f"{count:,} edges, targets joined {joined_by(labels)}: "
                              "heap per edge after a reopen", "B", "down")
                       for labels in JOINED_LABELS for count in JOINED_COUNTS)


# One commit taking all but 100 of a node's many edges out, into it or out of it, and linking one
# unrelated pair: the heap the edges hold afterwards, against that of the same writes made one by one.

EMPTIED_KEPT = 100


def emptied_edges(quick):
    return sized(quick, 200_000, 20_000)


def emptied_heap(directory, count, direction, in_one_commit):
    """MiB of heap above the nodes alone once `count` edges into (or out of) one node have all but
    EMPTIED_KEPT gone again, with one other pair linked, in one commit or one call at a time."""
    hub, other = count + 2, count + 3
    db = database(os.path.join(directory, f"emptied-{direction}-{in_one_commit}.dvz"), dim=4, sync_mode="off")
    nodes = count + 4
    db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), np.zeros((nodes, 4), dtype=np.float32),
                             [None] * nodes)
    start = heap_in_use()
    edge = (lambda i: (i, hub)) if direction == "in" else (lambda i: (1, i))
    edge_memory.link_all(db, [(*edge(i), "related") for i in range(2, count + 2)])
    gone = [edge(i) for i in range(2 + EMPTIED_KEPT, count + 2)]
    if in_one_commit:
        with db.transaction() as tx:
            for src, dst in gone:
                tx.unlink(src, dst)
            tx.link(other, other + 1, "related", 1.0)
    else:
        for src, dst in gone:
            db.unlink(src, dst)
        db.link(other, other + 1, "related", 1.0)
    held = (heap_in_use() - start) / (1 << 20)
    db.close()
    return held


def emptied_case(directory, quick):
    return {f"{direction}_{'commit' if in_one_commit else 'calls'}":
            emptied_heap(tempfile.mkdtemp(dir=directory), emptied_edges(quick), direction, in_one_commit)
            for direction in ("in", "out") for in_one_commit in (True, False)}


def emptied_figures(quick):
    count = emptied_edges(quick)
    return tuple(Figure(f"{direction}_{'commit' if in_one_commit else 'calls'}",
                        f"{count:,} edges {direction}, all but {EMPTIED_KEPT} unlinked "
                        f"{'in one commit' if in_one_commit else 'one by one'}: heap left", "MiB", "down")
                 for direction in ("in", "out") for in_one_commit in (True, False))


# Links that repeat their pairs in one commit, and sources whose only edge went: the heap the edges
# keep afterwards, above the nodes alone.

REPEATED_PAIRS = 10


def repeated_links(quick):
    return sized(quick, 1_000_000, 200_000)


def emptied_sources(quick):
    return sized(quick, 100_000, 20_000)


def repeated_heap(directory, links):
    """MiB of heap above the nodes alone after one commit of `links` links over REPEATED_PAIRS pairs out
    of node 1, all but the first pair new."""
    db = database(os.path.join(directory, "repeated.dvz"), dim=4, sync_mode="off")
    nodes = REPEATED_PAIRS + 1
    db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), np.zeros((nodes, 4), dtype=np.float32),
                             [None] * nodes)
    db.link(1, 2, "related", 1.0)
    start = heap_in_use()
    with db.transaction() as tx:
        for i in range(links):
            tx.link(1, 2 + i % REPEATED_PAIRS, "related", 1.0)
    held = (heap_in_use() - start) / (1 << 20)
    db.close()
    return held


def emptied_sources_heap(directory, sources):
    """MiB of heap above the nodes alone once `sources` nodes have each linked one target, in one commit,
    and unlinked it again one by one."""
    db = database(os.path.join(directory, "sources.dvz"), dim=4, sync_mode="off")
    nodes = sources + 1
    db.batch_insert_with_ids(np.arange(1, nodes + 1, dtype=np.uint64), np.zeros((nodes, 4), dtype=np.float32),
                             [None] * nodes)
    start = heap_in_use()
    target = sources + 1
    edge_memory.link_all(db, [(src, target, "related") for src in range(1, sources + 1)])
    for src in range(1, sources + 1):
        db.unlink(src, target)
    held = (heap_in_use() - start) / (1 << 20)
    db.close()
    return held


def repeated_case(directory, quick):
    return {"repeated": repeated_heap(tempfile.mkdtemp(dir=directory), repeated_links(quick)),
            "sources": emptied_sources_heap(tempfile.mkdtemp(dir=directory), emptied_sources(quick))}


def repeated_figures(quick):
    return (Figure("repeated", f"{repeated_links(quick):,} links over {REPEATED_PAIRS} pairs in one commit: heap left",
                   "MiB", "down"),
            Figure("sources", f"{emptied_sources(quick):,} sources each linked and unlinked: heap left", "MiB", "down"))


# One edge linked and unlinked over and over at a node that keeps many other edges, into it or out of
# it (edge_toggle's shapes): the mean cycle over all the cycles, which a cost that grows with the
# history shows.

TOGGLE_OTHERS = (300, 40_000)


def toggle_cycles(quick):
    return sized(quick, 50_000, 20_000)


def toggle_case(direction, directory, quick):
    figures = {}
    for others in TOGGLE_OTHERS:
        slices = edge_toggle.toggle(directory, others, direction, toggle_cycles(quick), 1)
        figures[f"cycle_{others}"] = slices[0] * 1e6
    return figures


def toggle_figures(quick):
    return tuple(Figure(f"cycle_{others}", f"{others:,} other edges: link + unlink, mean of "
                        f"{toggle_cycles(quick):,} cycles", "µs", "down") for others in TOGGLE_OTHERS)


# Many labels between two nodes (many_labels' one-pair shape): link them in one transaction, reopen,
# unlink every other label one by one.

def label_counts(quick):
    return sized(quick, (1_000, 20_000, 50_000), (1_000, 10_000))


def labels_case(directory, quick):
    figures = {}
    for count in label_counts(quick):
        got = many_labels.measure(tempfile.mkdtemp(dir=directory), count, "one pair")
        for step in many_labels.STEPS:
            figures[f"{step}_{count}"] = got[step] * 1000
    return figures


def labels_figures(quick):
    lines = []
    for count in label_counts(quick):
        lines += [Figure(f"link_{count}", f"{count:,} labels: link in one transaction", "ms", "down"),
                  Figure(f"open_{count}", f"{count:,} labels: reopen", "ms", "down"),
                  Figure(f"unlink_{count}", f"{count:,} labels: unlink half one by one", "ms", "down")]
    return tuple(lines)


# Threads beside auto-compaction every second: 4 threads looping get(1) and 1 looping insert.

def threads_case(directory, quick):
    got = mixed_loads_beside_compaction.run(os.environ["PYTHONPATH"], "gets+insert", sized(quick, 200_000, 50_000),
                                            sized(quick, 6.0, 3.0))
    return {"calls": sum(got["calls"].values()), "wait_ms": got["wait"] * 1000, "gap_ms": got["gap"] * 1000}


THREAD_FIGURES = (
    Figure("calls", "calls of 4 get + 1 insert threads", "calls", "up"),
    Figure("wait_ms", "longest call", "ms", "down"),
    Figure("gap_ms", "longest heartbeat gap", "ms", "down"),
)


# Memory per node: churn_memory's table of 50k x 64 with payloads.

def memory_case(directory, quick):
    start = heap_in_use()
    db = database(os.path.join(directory, "memory.dvz"), dim=churn_memory.DIM, sync_mode="off")
    churn_memory.load(db, np.random.default_rng(7))
    per_node = {"inserted": (heap_in_use() - start) / churn_memory.NODES}
    db.flush()
    per_node["flushed"] = (heap_in_use() - start) / churn_memory.NODES
    db.compact()
    per_node["compacted"] = (heap_in_use() - start) / churn_memory.NODES
    db.close()
    return per_node


MEMORY_FIGURES = (
    Figure("inserted", f"heap per node after inserting {churn_memory.NODES:,} x {churn_memory.DIM}", "B", "down"),
    Figure("flushed", "heap per node after a flush", "B", "down"),
    Figure("compacted", "heap per node after a compaction", "B", "down"),
)


# Exactness: figures that must equal BASE's.

def seeded_nodes(db, count, dim):
    vectors = np.random.default_rng(11).standard_normal((count, dim), dtype=np.float32)
    for node in range(1, count + 1):
        db.insert_with_id(node, vectors[node - 1], {"k": node % 7, "name": f"n{node}"})
    return vectors


def a_vector(dim=8):
    return np.linspace(-1.0, 1.0, dim, dtype=np.float32)


def transacted_writes(db):
    with db.transaction() as tx:
        tx.insert(a_vector(), {"k": 1})
        tx.link(1, 3, "related", 1.0)


WRITE_KINDS = {
    "insert": lambda db: db.insert(a_vector(), {"k": 1}),
    "insert_with_id": lambda db: db.insert_with_id(1_000, a_vector(), {"k": 1}),
    "batch_insert": lambda db: db.batch_insert([a_vector(), a_vector()], [{"k": 1}, None]),
    "batch_insert_with_ids": lambda db: db.batch_insert_with_ids([1_001, 1_002], [a_vector(), a_vector()], [None, None]),
    "update_payload": lambda db: db.update_payload(1, {"k": 2}),
    "patch_payload": lambda db: db.patch_payload(1, {"$set": {"k": 3}}),
    "update_vector": lambda db: db.update_vector(a_vector(), 1),
    "delete": lambda db: db.delete(2),
    "link": lambda db: db.link(1, 3, "related", 1.0),
    "unlink": lambda db: db.unlink(4, 5),
    "unlink of no edge": lambda db: db.unlink(6, 7),
    "transaction": transacted_writes,
    "iql_mut": lambda db: db.iql_mut("MATCH (n) WHERE n.k == 0 SET n.k == 5"),
    "index_text": lambda db: db.index_text(1, "a few words"),
}


def log_after(folder, name, write):
    """Bytes of the log after a clean close that follows `write` on a small saved database."""
    path = os.path.join(folder, f"{name.replace(' ', '_')}.dvz")
    db = database(path, dim=8)
    seeded_nodes(db, 10, 8)
    db.link(4, 5, "related", 1.0)
    db.close()
    db = database(path, dim=8)
    if write is not None:
        write(db)
    db.close()
    return os.path.getsize(path + ".wal") if os.path.exists(path + ".wal") else 0


def log_case(directory, quick):
    header = log_after(directory, "nothing", None)
    return {"header": header, **{kind: log_after(directory, kind, write) - header for kind, write in WRITE_KINDS.items()}}


LOG_FIGURES = (
    Figure("header", "log after a clean close with no write", "bytes", "exact"),
    *(Figure(kind, f"log beyond its header after {kind} + close()", "bytes", "exact", expected=0) for kind in WRITE_KINDS),
)


def digest(value):
    return hashlib.sha256(json.dumps(value).encode()).hexdigest()[:12]


EXACT_QUERIES = 20


def search_exact_case(directory, quick):
    db = database(os.path.join(directory, "exact.dvz"), dim=32, sync_mode="off")
    vectors = seeded_nodes(db, 2_000, 32)
    queries = np.random.default_rng(12).standard_normal((EXACT_QUERIES, 32), dtype=np.float32)
    hits = [db.search_exact(q, 10) for q in queries]
    db.close()
    ids = [[h.id for h in row] for row in hits]
    return {"answers": {"ids": digest(ids), "scores": digest([[repr(h.score) for h in row] for row in hits])},
            "right": sum(row == cosine_top(vectors, q, 10) for row, q in zip(ids, queries))}


def cosine_top(vectors, query, k):
    """The ids (row number + 1) of the k rows nearest `query` by cosine. The seeded data's eleven best
    scores of each query lie at least 2e-5 apart, far beyond rounding, so every correct build agrees."""
    cosines = vectors @ query / (np.linalg.norm(vectors, axis=1) * np.linalg.norm(query))
    return [int(row) + 1 for row in np.argsort(-cosines, kind="stable")[:k]]


SEARCH_EXACT_FIGURES = (
    Figure("answers", f"ids and scores of {EXACT_QUERIES} queries, seed 12", "digest", "exact"),
    Figure("right", "queries answered with numpy's exact cosine top 10", "queries", "exact", expected=EXACT_QUERIES),
)


# A fresh process's first parallel calls, which start the worker threads (an exact scan), then the batch
# search's pool; the rows go in one by one, which starts no worker.

FIRST_ROWS = 5_000
BATCH_QUERIES = 64


def first_parallel_calls_case(directory, quick):
    db = database(os.path.join(directory, "first.dvz"), dim=32, sync_mode="off")
    rng = np.random.default_rng(14)
    for vector in rng.standard_normal((FIRST_ROWS, 32), dtype=np.float32):
        db.insert(vector, None)
    queries = rng.standard_normal((BATCH_QUERIES, 32), dtype=np.float32)
    figures = {"first_exact_ms": seconds_of(lambda: db.search_exact(queries[0], 10)) * 1000,
               "second_exact_ms": seconds_of(lambda: db.search_exact(queries[1], 10)) * 1000,
               "first_batch_ms": seconds_of(lambda: db.search_batch(queries, top_k=10)) * 1000,
               "batch_ms": min(seconds_of(lambda: db.search_batch(queries, top_k=10)) for _ in range(5)) * 1000,
               "threads": len(os.listdir("/proc/self/task"))}
    db.close()
    return figures


FIRST_PARALLEL_FIGURES = (
    Figure("first_exact_ms", f"first search_exact of a fresh process, {FIRST_ROWS:,} x 32", "ms", "down"),
    Figure("second_exact_ms", "the second search_exact", "ms", "down"),
    Figure("first_batch_ms", f"first search_batch of {BATCH_QUERIES} queries, the pool made", "ms", "down"),
    Figure("batch_ms", f"search_batch of {BATCH_QUERIES} queries, best of 5 after", "ms", "down"),
    Figure("threads", "threads of the process after them", "threads", "exact"),
)


# The engine's parallel loops at sizes where the workers matter: a batch search, an index build, an exact
# scan and the checks of a large transaction, each timed by the clock on the wall (what the workers
# shorten) and by the process's processor time (what they cost).

PARALLEL_BATCH = 2_000
BUILD_ROWS, BUILD_DIM = 100_000, 256
SCAN_ROWS, SCAN_DIM = 1_000_000, 16
TX_OPERATIONS = 100_000


def wall_and_processor_of(call):
    started, processor = time.perf_counter(), time.process_time()
    call()
    return time.perf_counter() - started, time.process_time() - processor


def parallel_loops_case(directory, quick):
    rng = np.random.default_rng(16)
    build_rows = sized(quick, BUILD_ROWS, 20_000)
    db = database(os.path.join(directory, "build.dvz"), dim=BUILD_DIM, sync_mode="off")
    data = rng.standard_normal((build_rows, BUILD_DIM), dtype=np.float32)
    db.batch_insert(data, [None] * build_rows)
    figures = {}
    figures["build_s"], figures["build_cpu_s"] = wall_and_processor_of(lambda: db.search(data[0], top_k=10))
    queries = rng.standard_normal((PARALLEL_BATCH, BUILD_DIM), dtype=np.float32)
    figures["batch_ms"], figures["batch_cpu_ms"] = (1000 * t for t in min(
        wall_and_processor_of(lambda: db.search_batch(queries, top_k=10)) for _ in range(3)))
    db.close()
    scan_rows = sized(quick, SCAN_ROWS, 200_000)
    db = database(os.path.join(directory, "scan.dvz"), dim=SCAN_DIM, sync_mode="off")
    db.batch_insert(rng.standard_normal((scan_rows, SCAN_DIM), dtype=np.float32), [None] * scan_rows)
    figures["scan_ms"], figures["scan_cpu_ms"] = (1000 * t for t in min(
        wall_and_processor_of(lambda: db.search_exact(queries[0][:SCAN_DIM], 10)) for _ in range(5)))
    db.close()
    operations = sized(quick, TX_OPERATIONS, 20_000)
    db = database(os.path.join(directory, "tx.dvz"), dim=4, sync_mode="off")
    vectors = rng.standard_normal((operations, 4), dtype=np.float32)

    def commit():
        with db.transaction() as tx:
            for n, vector in enumerate(vectors):
                tx.insert(vector, {"n": n, "name": f"row {n}", "tags": ["a", "b"]})
    figures["tx_ms"], figures["tx_cpu_ms"] = (1000 * t for t in wall_and_processor_of(commit))
    db.close()
    return figures


PARALLEL_FIGURES = (
    Figure("build_s", f"index build of {BUILD_ROWS:,} x {BUILD_DIM}", "s", "down"),
    Figure("build_cpu_s", "  its processor time", "s", "down"),
    Figure("batch_ms", f"search_batch of {PARALLEL_BATCH:,} queries on it, best of 3", "ms", "down"),
    Figure("batch_cpu_ms", "  its processor time", "ms", "down"),
    Figure("scan_ms", f"search_exact over {SCAN_ROWS:,} x {SCAN_DIM}, best of 5", "ms", "down"),
    Figure("scan_cpu_ms", "  its processor time", "ms", "down"),
    Figure("tx_ms", f"transaction of {TX_OPERATIONS:,} inserts with payloads, commit", "ms", "down"),
    Figure("tx_cpu_ms", "  its processor time", "ms", "down"),
)


# Payloads read for the first time after a reopen (each is parsed then), and statements whose literals
# (maps, nested lists, filters) are parsed and built at every call.

LITERAL_STATEMENTS = 200
FIRST_READ_ROUNDS = 3
FIND_STATEMENT = "FIND {n: {$in: [1, [2], 3]}, tags: {$exists: true}} RETURN n"


def literals_case(directory, quick):
    nodes = sized(quick, 50_000, 10_000)
    path = os.path.join(tempfile.mkdtemp(dir=directory), "literals.dvz")
    db = database(path, dim=8, sync_mode="off")
    vectors = np.random.default_rng(8).standard_normal((nodes, 8), dtype=np.float32)
    ids = db.batch_insert(vectors, [{"n": i, "group": i % 10, "tags": [i, {"d": [i, "x"]}]} for i in range(nodes)])
    db.close()
    first_reads = []
    for _ in range(FIRST_READ_ROUNDS):
        db = database(path, dim=8, sync_mode="off")
        first_reads.append(seconds_of(lambda: [db.get_payload(i) for i in ids]) / nodes * 1e6)
        db.close()
    db = database(path, dim=8, sync_mode="off")
    figures = {"first_read_us": min(first_reads),
               "find_ms": seconds_of(lambda: db.iql(FIND_STATEMENT)) * 1e3}
    figures["where_ms"] = min(seconds_of(lambda: db.iql("MATCH (n) WHERE n.n == 1 OR NOT n.group == 2 AND n.n == 3 "
                                                        "RETURN n")) for _ in range(3)) * 1e3
    figures["find_again_ms"] = min(seconds_of(lambda: db.iql(FIND_STATEMENT)) for _ in range(3)) * 1e3
    figures["create_us"] = seconds_of(lambda: [db.iql_mut("CREATE (a {t: 1, tags: [1, ['x', [2]]]})-[:k]->(b {u: [1, 2]})")
                                               for _ in range(LITERAL_STATEMENTS)]) / LITERAL_STATEMENTS * 1e6
    figures["set_us"] = seconds_of(lambda: [db.iql_mut(f"MATCH (n {{n: {i}}}) SET n.tags == [1, [2]], n.more == [[1]]")
                                            for i in range(LITERAL_STATEMENTS)]) / LITERAL_STATEMENTS * 1e6
    db.close()
    return figures


LITERALS_FIGURES = (
    Figure("first_read_us", f"get_payload of every row after a reopen (parsed at first use), per row, best of "
           f"{FIRST_READ_ROUNDS}", "µs", "down"),
    Figure("find_ms", "FIND with $in of a nested list over every row, first after the reads", "ms", "down"),
    Figure("where_ms", "MATCH ... WHERE with AND, OR and NOT over every row, best of 3", "ms", "down"),
    Figure("find_again_ms", "FIND with $in of a nested list over every row, best of 3", "ms", "down"),
    Figure("create_us", "iql_mut CREATE of two nodes with map and list literals and an edge, per statement", "µs",
           "down"),
    Figure("set_us", "iql_mut MATCH ... SET of two list literals, per statement", "µs", "down"),
)


# Property literals in MATCH and SET on a reopened table: every statement checks the literal against
# every node's payload, read as the reopen left it (text, parsed at first use).

REOPENED_STATEMENTS = 100
REOPENED_ROUNDS = 3


def thread_seconds_of(call):
    """Processor time of the calling thread in `call`: a statement runs on it, and on a busy machine its
    wall time is mostly waits for a processor (the process's time would add NumPy's idle workers)."""
    started = time.thread_time()
    call()
    return time.thread_time() - started


def reopened_literals_round(path, nodes):
    db = database(path, dim=8, sync_mode="off")
    step = nodes // REOPENED_STATEMENTS
    first = thread_seconds_of(lambda: db.iql("MATCH (a {i: 0})-[:e]->(b) RETURN b"))
    match = thread_seconds_of(lambda: [db.iql(f"MATCH (a {{i: {n * step}}})-[:e]->(b) RETURN b")
                                          for n in range(REOPENED_STATEMENTS)])
    set_ = thread_seconds_of(lambda: [db.iql_mut(f"MATCH (n {{i: {n * step + 1}}}) SET n.state == 'seen'")
                                         for n in range(REOPENED_STATEMENTS)])
    db.close()
    return first, match / REOPENED_STATEMENTS, set_ / REOPENED_STATEMENTS


def save_literals_table(path, nodes):
    """The case's table: `nodes` nodes of six fields, one edge labelled e per 5 nodes, saved and closed."""
    db = database(path, dim=8, sync_mode="off")
    vectors = np.random.default_rng(12).standard_normal((nodes, 8), dtype=np.float32)
    ids = db.batch_insert(vectors, [{"i": i, "name": f"node {i}", "group": i % 10, "weight": i * 0.25,
                                     "state": "new", "tags": [f"t{i % 7}", "all"]} for i in range(nodes)])
    for k in range(nodes // 5):
        db.link(ids[k], ids[(k * 7 + 1) % nodes], "e", 1.0)
    db.close()


def reopened_literals_case(directory, quick):
    nodes = sized(quick, 50_000, 10_000)
    path = os.path.join(tempfile.mkdtemp(dir=directory), "reopened.dvz")
    save_literals_table(path, nodes)
    rounds = [reopened_literals_round(path, nodes) for _ in range(REOPENED_ROUNDS)]
    return {"first_ms": min(r[0] for r in rounds) * 1e3, "match_ms": min(r[1] for r in rounds) * 1e3,
            "set_ms": min(r[2] for r in rounds) * 1e3}


def reopened_literals_figures(quick):
    shape = (f"{sized(quick, 50_000, 10_000):,} nodes of six fields, one edge per 5, reopened, "
             f"processor time of the caller, best of {REOPENED_ROUNDS}")
    return (Figure("first_ms", f"first MATCH (a {{i: N}})-[:e]->(b) after the reopen, {shape}", "ms", "down"),
            Figure("match_ms", f"MATCH (a {{i: N}})-[:e]->(b) RETURN b, per statement of {REOPENED_STATEMENTS}",
                   "ms", "down"),
            Figure("set_ms", f"MATCH (n {{i: N}}) SET n.state, per statement of {REOPENED_STATEMENTS}", "ms", "down"))


# The first search after a reopen whose filter has a signature pre-check (equality, `$all`): on the
# exact route it meets every loaded payload, and signs those the open did not. Processor time of the
# whole process (the scan and the open's signing run on the engine's workers), the reopen's too, on
# the exact route so that no index load is counted.

FIRST_FILTERED_ROUNDS = 3
FIRST_FILTERS = {"eq": {"c40": "c0"}, "all": {"tags": {"$all": ["t0"]}}}


def first_filtered_rows(quick):
    return sized(quick, 200_000, 20_000)


def first_filtered_case(directory, quick):
    import first_filtered_query
    rows = first_filtered_rows(quick)
    path = os.path.join(tempfile.mkdtemp(dir=directory), "first.dvz")
    db = database(path, dim=8, sync_mode="off", auto_build_tarvik=False)
    vectors = np.random.default_rng(14).standard_normal((rows, 8), dtype=np.float32)
    for at in range(0, rows, 50_000):
        db.batch_insert(vectors[at:at + 50_000], [first_filtered_query.payload(at + i)
                                                  for i in range(len(vectors[at:at + 50_000]))])
    db.close()
    query = vectors[0]
    figures = {}
    opens = []
    for name, payload_filter in FIRST_FILTERS.items():
        firsts, warms = [], []
        for _ in range(FIRST_FILTERED_ROUNDS):
            db = None

            def reopen():
                nonlocal db
                db = database(path, dim=8, sync_mode="off", auto_build_tarvik=False)
            opens.append(processor_seconds_of(reopen))

            def search():
                db.search_advanced(query, top_k=10, expand_depth=0, min_score=-1.0, force_brute_force=True,
                                   payload_filter=payload_filter)
            firsts.append(processor_seconds_of(search))
            warms.append(processor_seconds_of(search))
            db.close()
        figures[f"first_{name}_ms"] = min(firsts) * 1e3
        figures[f"warm_{name}_ms"] = min(warms) * 1e3
        figures[f"per_row_{name}_ns"] = max(min(firsts) - min(warms), 0.0) / rows * 1e9
    figures["open_ms"] = min(opens) * 1e3
    return figures


def processor_seconds_of(call):
    started = time.process_time()
    call()
    return time.process_time() - started


def first_filtered_figures(quick):
    shape = (f"{first_filtered_rows(quick):,} x 8 rows of six fields, reopened, exact route, processor time of "
             f"the process, best of {FIRST_FILTERED_ROUNDS}")
    figures = []
    for name, kind in (("eq", "equality"), ("all", "$all")):
        figures += [Figure(f"first_{name}_ms", f"first search with {kind} after the reopen, {shape}", "ms", "down"),
                    Figure(f"warm_{name}_ms", "the same search again", "ms", "down"),
                    Figure(f"per_row_{name}_ns", "first minus warm, per row: the signing", "ns", "down")]
    return (Figure("open_ms", f"the reopen before it, {shape}", "ms", "down"),) + tuple(figures)


# Warm masked searches over payloads that set every bit of their signatures (600 values a list).

SATURATED_LEAVES = 600


def saturated_case(directory, quick):
    import saturated_payloads
    figures = {}
    for route in ("exact", "index"):
        searches = saturated_payloads.measure_searches(tempfile.mkdtemp(dir=directory), route, SATURATED_LEAVES)
        for key, (cpu_ms, _) in searches.items():
            state, kind = key.split(" ")
            figures[f"{route}_{state}_{kind.strip('$')}_ms"] = cpu_ms
    return figures


def saturated_figures(quick):
    import saturated_payloads
    figures = []
    for route in ("exact", "index"):
        rows = saturated_payloads.rows_for(route, SATURATED_LEAVES)
        for state in ("fresh", "reopened"):
            for kind in ("equality", "all"):
                shown = kind if kind == "equality" else "$all"
                figures.append(Figure(f"{route}_{state}_{kind}_ms",
                                      f"warm {shown}, {route} route, {rows:,} rows of {SATURATED_LEAVES} leaves, {state}, "
                                      f"processor time, best of {saturated_payloads.WARM}", "ms", "down"))
    return tuple(figures)


INDEX_AND_TEXT_FILES = (".tarvik", ".text")


def fixed_workload(path):
    db = database(path, dim=8, sync_mode="normal")
    seeded_nodes(db, 500, 8)
    for node in range(1, 500, 3):
        db.link(node, node + 1, "next", 0.5)
    db.patch_payload(7, {"$set": {"k": 99}})
    db.delete(9)
    db.index_text(3, "some words")
    db.search(a_vector(), top_k=5)
    db.flush()
    db.update_payload(8, {"k": 1})
    db.close()


def file_bytes_case(directory, quick):
    folder = tempfile.mkdtemp(dir=directory)
    fixed_workload(os.path.join(folder, "fixed.dvz"))
    files = {}
    for path in sorted(glob.glob(os.path.join(folder, "*"))):
        name = os.path.basename(path)
        if not any(mark in name for mark in INDEX_AND_TEXT_FILES):
            files[name] = hashlib.sha256(open(path, "rb").read()).hexdigest()[:12]
    return {"files": files}


# What a writer's checks of its files' names cost (single inserts, payload updates and patches and
# deletes in two sync modes, transactions, a flush and a publication), by the files' own names and,
# a case of its own, through symbolic links into another folder; and, another case, an immutable open of a large published generation
# with its vector and text indexes. The generation takes minutes to build, so the first run builds it in
# the folder that holds every run's own (the comparison's, kept until it ends) and later runs of either
# build open those same files; that first run is allowed the time.

CHECKED_ROUNDS = 3
CHECKED_TIMEOUT = 3600
IMMUTABLE_DIM = 128
IMMUTABLE_TEXT_EVERY = 10


def immutable_rows(quick):
    return sized(quick, 1_000_000, 100_000)


def published_generation(directory, rows):
    folder = os.path.join(directory, f"immutable-{rows}")
    path = os.path.join(folder, "db.dvz")
    if os.path.exists(path + ".manifest.json"):
        return path
    shutil.rmtree(folder, ignore_errors=True)  # what a stopped run left half built
    os.makedirs(folder)
    rng = np.random.default_rng(13)
    db = database(path, dim=IMMUTABLE_DIM, sync_mode="off")
    for at in range(0, rows, 50_000):
        ids = np.arange(at + 1, min(rows, at + 50_000) + 1, dtype=np.uint64)
        vectors = rng.standard_normal((len(ids), IMMUTABLE_DIM), dtype=np.float32)
        db.batch_insert_with_ids(ids, vectors, [{"n": int(i)} for i in ids])
    for node in range(1, rows + 1, IMMUTABLE_TEXT_EVERY):
        db.index_text(node, f"word{node % 1000} common text")
    db.search(rng.standard_normal(IMMUTABLE_DIM, dtype=np.float32), top_k=10)  # builds the index
    db.publish_generation_manifest("bench")
    db.close()
    return path


# Short rows, where a commit's own work is small and what its check costs shows most.
CHECKED_SHORT_DIM = 16
# Single writes on the short rows after their inserts: update_payload, patch_payload, delete.
CHECKED_WRITES = {
    "update_payload": lambda db, node: db.update_payload(node, {"n": node, "tag": "updated"}),
    "patch_payload": lambda db, node: db.patch_payload(node, {"$set": {"tag": "patched"}}),
    "delete": lambda db, node: db.delete(node),
}


# Every single write is timed in each mode; transactions, flushes and publications where the log is synced.
CHECKED_MODES = ("off", "normal", "full")
CHECKED_SYNCED_MODES = ("normal", "full")


def checked_counts(quick, mode):
    """How many rows of WRITE_DIM and of CHECKED_SHORT_DIM a mode's single writes take: under "full"
    each waits for its sync, so fewer of them."""
    if mode == "full":
        return sized(quick, 1_000, 300), sized(quick, 1_000, 300)
    return sized(quick, 20_000, 4_000), sized(quick, 100_000, 20_000)


def wall_and_cpu(call, count):
    """Wall and processor seconds per step of `call`, which takes `count` steps."""
    wall, cpu = time.perf_counter(), time.process_time()
    call()
    return (time.perf_counter() - wall) / count, (time.process_time() - cpu) / count


def checked_writer(directory, name, linked, **options):
    """A writer whose main file, vector file and log are on disk; with `linked` they stand in another
    folder and the writer reaches them through symbolic links."""
    if not linked:
        db = database(os.path.join(directory, name), **options)
        db.insert(np.zeros(options["dim"], dtype=np.float32), None)
        db.flush()
        return db
    targets, links = os.path.join(directory, "targets"), os.path.join(directory, "links")
    os.makedirs(targets, exist_ok=True)
    os.makedirs(links, exist_ok=True)
    db = database(os.path.join(targets, name), **options)
    db.insert(np.zeros(options["dim"], dtype=np.float32), None)
    db.close()
    del db
    for suffix in ("", ".vec", ".wal", ".dtype", ".flush_ok"):
        if suffix in ("", ".vec", ".wal"):
            os.symlink(os.path.join(targets, name + suffix), os.path.join(links, name + suffix))
        else:
            shutil.move(os.path.join(targets, name + suffix), os.path.join(links, name + suffix))
    return database(os.path.join(links, name), **options)


def checked_writes_case(linked, directory, quick):
    vectors = batch_insert.vectors()
    figures = {}
    for mode in CHECKED_MODES:
        count, short_count = checked_counts(quick, mode)
        for rows, suffix in ((vectors[:count].tolist(), ""),
                             (vectors[:short_count, :CHECKED_SHORT_DIM].tolist(), f"_{CHECKED_SHORT_DIM}")):
            db = checked_writer(directory, f"checked-{mode}{suffix}.dvz", linked, dim=len(rows[0]), sync_mode=mode)
            ids = []
            figures[f"insert_{mode}{suffix}_us"], figures[f"insert_{mode}{suffix}_cpu_us"] = (1e6 * t for t in wall_and_cpu(
                lambda: ids.extend(db.insert(row, {"n": n, "tag": "bench"}) for n, row in enumerate(rows)), len(rows)))
            if suffix:
                for kind, write in CHECKED_WRITES.items():
                    figures[f"{kind}_{mode}_us"], figures[f"{kind}_{mode}_cpu_us"] = (1e6 * t for t in wall_and_cpu(
                        lambda: [write(db, node) for node in ids], len(ids)))
            db.close()
    singles = vectors[:CHECKED_ROUNDS].tolist()
    transacted = vectors[:sized(quick, 20_000, 4_000)].tolist()
    for mode in CHECKED_SYNCED_MODES:
        db = checked_writer(directory, f"checked-tx-{mode}.dvz", linked, dim=WRITE_DIM, sync_mode=mode)
        figures[f"tx_insert_{mode}_us"], figures[f"tx_insert_{mode}_cpu_us"] = (1e6 * t for t in wall_and_cpu(
            lambda: commit_transactions(db, transacted), len(transacted)))
        flushes, publications = [], []
        for round_ in range(CHECKED_ROUNDS):
            db.insert(singles[round_], {"round": round_})
            flushes.append(wall_and_cpu(db.flush, 1))
            db.insert(singles[round_], {"round": round_})
            publications.append(wall_and_cpu(lambda: db.publish_generation_manifest(f"g{round_}"), 1))
        for key, rounds in (("flush", flushes), ("publish", publications)):
            figures[f"{key}_{mode}_ms"] = 1000 * min(wall for wall, _ in rounds)
            figures[f"{key}_{mode}_cpu_ms"] = 1000 * min(cpu for _, cpu in rounds)
        db.close()
    return figures


def immutable_open_case(directory, quick):
    path = published_generation(os.path.dirname(os.path.abspath(directory)), immutable_rows(quick))
    opens = []
    for _ in range(CHECKED_ROUNDS):
        started = time.perf_counter()
        reader = database(path, dim=IMMUTABLE_DIM, access_mode="immutable", load_text_index=True)
        opens.append(time.perf_counter() - started)
        del reader
    return {"immutable_open_s": min(opens)}


def checked_writes_figures(quick):
    inserts = [(f"{WRITE_DIM} f32", ""), (f"{CHECKED_SHORT_DIM} f32", f"_{CHECKED_SHORT_DIM}")]
    writes = [(f"single insert, {rows} + payload", f"insert_{{mode}}{suffix}") for rows, suffix in inserts]
    writes += [(f"{kind}, {CHECKED_SHORT_DIM} f32 rows", f"{kind}_{{mode}}") for kind in CHECKED_WRITES]
    rows = sized(quick, 20_000, 4_000)
    saves = [("tx_insert_{mode}{clock}_us", f"insert in transactions of {TX_INSERTS:,}, per insert", "µs"),
             ("flush_{mode}{clock}_ms", f"flush after one insert, {rows:,} rows, best of {CHECKED_ROUNDS}", "ms"),
             ("publish_{mode}{clock}_ms", f"publication after one insert, best of {CHECKED_ROUNDS}", "ms")]
    return (
        *(Figure(f"{key.format(mode=mode)}{clock}_us", f"{text}, sync {mode}{', processor time' if clock else ''}",
                 "µs", "down")
          for text, key in writes for mode in CHECKED_MODES for clock in ("", "_cpu")),
        *(Figure(key.format(mode=mode, clock=clock), f"{text}, sync {mode}{', processor time' if clock else ''}",
                 unit, "down")
          for key, text, unit in saves for mode in CHECKED_SYNCED_MODES for clock in ("", "_cpu")),
    )


def immutable_open_figures(quick):
    return (Figure("immutable_open_s", f"immutable open of {immutable_rows(quick):,} x {IMMUTABLE_DIM} with index "
                   f"and text, best of {CHECKED_ROUNDS}", "s", "down"),)


CASES = [
    *(Case(f"index {shape}", INDEX_FIGURES, partial(index_case, shape)) for shape in INDEX_SHAPES),
    Case("short rows", SHORT_FIGURES, short_rows_case),
    Case("writes", WRITE_FIGURES, writes_case),
    Case("writes and searches", writes_and_searches_figures, writes_and_searches_case),
    Case("flush, close, reopen", FLUSH_FIGURES, flush_case),
    Case("flushes of many small rows: heap and time", FLUSH_HEAP_FIGURES, flush_heap_case),
    Case("reopen with payloads", reopen_figures, reopen_case),
    Case("delete beside an index", delete_figures, delete_case),
    *(Case(f"{direction}-degree{', largest' if large else ''}", partial(hub_figures, large),
           partial(hub_case, shape, large), LARGE_HUB_TIMEOUT if large else CASE_TIMEOUT)
      for direction, shape in (("in", "one"), ("out", "out-one")) for large in (False, True)),
    *(Case(f"{direction}-degree, one edge toggled", toggle_figures, partial(toggle_case, direction))
      for direction in ("in", "out")),
    Case("out-degree, targets joined by several labels", JOINED_FIGURES, joined_case),
    Case("one node's edges emptied", emptied_figures, emptied_case),
    Case("links repeated in one commit, sources emptied", repeated_figures, repeated_case),
    Case("many labels between two nodes", labels_figures, labels_case),
    Case("threads", THREAD_FIGURES, threads_case),
    Case("memory", MEMORY_FIGURES, memory_case),
    Case("log after close", LOG_FIGURES, log_case),
    Case("search_exact", SEARCH_EXACT_FIGURES, search_exact_case),
    Case("first parallel calls", FIRST_PARALLEL_FIGURES, first_parallel_calls_case),
    Case("parallel loops", PARALLEL_FIGURES, parallel_loops_case),
    Case("payloads after a reopen, query literals", LITERALS_FIGURES, literals_case),
    Case("reopened table, property literals", reopened_literals_figures, reopened_literals_case),
    Case("first filtered search after a reopen", first_filtered_figures, first_filtered_case),
    Case("saturated payloads", saturated_figures, saturated_case),
    Case("writer checks", checked_writes_figures, partial(checked_writes_case, False)),
    Case("writer checks through links", checked_writes_figures, partial(checked_writes_case, True)),
    Case("immutable open", immutable_open_figures, immutable_open_case, CHECKED_TIMEOUT),
    Case("file bytes", (Figure("files", "files of a fixed workload but index and text", "digests", "exact"),),
         file_bytes_case),
]


def case_named(name):
    return next(case for case in CASES if case.name == name)


def figures_of(case, quick):
    return case.figures(quick) if callable(case.figures) else case.figures
