"""Side-by-side workloads: dazevizer and the embedded stores, bare indexes and graph libraries people
use for the same job, on the same seeded data in the same run. See README.md for how each peer is
configured and why.

    PYTHONPATH=build/python <bench venv>/bin/python bench/peers/run.py [--rows 100000] [--dim 384]

`make bench-peers` installs the peers into their own environment and runs this. --smoke runs the
dazevizer side alone on 1,000 rows (no peer needs to be installed). The machine may be shared:
figures are noisy, each ratio comes from one run on the same data.
"""

import argparse
import importlib.util
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import traceback

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import data as datasets  # noqa: E402
import graphs  # noqa: E402
import stores  # noqa: E402
from report import Table  # noqa: E402

TARGET_RECALL = 0.95
BATCH_CHUNK = 100  # queries per call for a system too slow to answer the whole batch within its budget
WORKLOADS = ("load", "reopen", "search", "filtered", "batch", "graph", "durable")
NEEDS = {"chromadb": "chromadb", "lancedb": "lancedb", "qdrant-local": "qdrant_client", "sqlite-vec": "sqlite_vec",
         "usearch": "usearch", "hnswlib": "hnswlib", "faiss": "faiss", "kuzu": "kuzu", "igraph": "igraph",
         "networkx": "networkx"}


def log(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def cpu_list(text: str | None) -> set[int] | None:
    if not text:
        return None
    cpus: set[int] = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def pin(cpus: set[int] | None) -> None:
    """Moves every thread of the process (pools already started included) onto `cpus`."""
    if cpus is None:
        return
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # a thread that ended meanwhile


class PeakResident:
    """Samples the process's resident memory every 0.1 s while in the block: its peak growth in bytes
    over the resident memory at the start."""

    def __init__(self):
        self.start = self.peak = 0
        self.done = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)

    def sample(self) -> None:
        while not self.done.wait(0.1):
            self.peak = max(self.peak, stores.resident_bytes())

    def __enter__(self):
        self.start = self.peak = stores.resident_bytes()
        self.sampler.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.sampler.join()
        self.peak = max(self.peak, stores.resident_bytes())

    @property
    def growth_gb(self) -> float:
        return (self.peak - self.start) / 2**30


def installed(name: str) -> bool:
    if name == "dazevizer":
        return True
    if name == "sqlite-vec" and not hasattr(sqlite3.Connection, "enable_load_extension"):
        return False  # this interpreter's sqlite3 was built without extension loading
    return importlib.util.find_spec(NEEDS[name]) is not None


class Run:
    def __init__(self, args, systems: set[str] | None):
        self.args = args
        self.systems = systems
        self.workdir = tempfile.mkdtemp(prefix="peers-", dir=args.workdir)
        self.single_cpus = cpu_list(args.single_cpus)
        self.all_cpus = cpu_list(args.all_cpus)
        self.tables: dict[str, Table] = {}
        self.sweeps: list[str] = []
        self.best_knob: dict[str, object] = {}

    def table(self, key: str, *args, **kwargs) -> Table:
        return self.tables.setdefault(key, Table(*args, **kwargs))

    def wanted(self, workload: str) -> bool:
        return workload in self.args.workloads

    def path(self, *parts: str) -> str:
        return os.path.join(self.workdir, *parts)

    def guarded(self, table: Table, system: str, fn) -> None:
        try:
            fn()
        except stores.Unsupported:
            table.add(system, note="not offered")
        except Exception as error:  # a peer failing must not end the run: show it in its row
            log(f"{system}: {table.title}: {error!r}")
            traceback.print_exc(file=sys.stderr)
            table.add(system, note=f"failed: {type(error).__name__}")

    # Workloads 1 to 5 and 7, one system at a time so only one store is in memory.
    def vector_system(self, adapter_class, data: datasets.VectorData) -> None:
        adapter = adapter_class()
        name = adapter.name
        where = self.path(name)
        rows = len(data.vectors)
        load = self.table("load", f"1. Load {rows:,} rows with payloads, durable and indexed",
                          ["seconds", "memory GB", "kind"], "seconds", False, stores.STORE_PEERS_FOR_TARGET[:-1])
        if not load.notes:
            load.notes.append("memory GB: peak growth of the process's resident memory during the load")
        pin(self.all_cpus)
        log(f"{name}: load")
        started = time.perf_counter()
        adapter.deadline = started + self.args.load_budget.get(name, self.args.load_budget[None])
        adapter.resident_limit = int(self.args.memory_budget * 2**30)
        try:
            with PeakResident() as memory:
                adapter.load(where, data)
        except stores.OverBudget as over:
            log(f"{name}: load stopped: {over}")
            load.add(name, kind=adapter.kind, **{"memory GB": memory.growth_gb},
                     note=f"stopped: {over.reason} after {time.perf_counter() - started:.0f} s "
                          f"({over.rows:,} rows in); not run further")
            adapter.close()
            shutil.rmtree(where, ignore_errors=True)
            return
        except Exception as error:
            log(f"{name}: load failed: {error!r}")
            traceback.print_exc(file=sys.stderr)
            load.add(name, note=f"failed: {type(error).__name__}")
            adapter.close()
            shutil.rmtree(where, ignore_errors=True)
            return
        load.add(name, seconds=time.perf_counter() - started, kind=adapter.kind, **{"memory GB": memory.growth_gb})
        log(f"{name}: loaded in {time.perf_counter() - started:.1f} s, peak memory growth {memory.growth_gb:.2f} GB")
        adapter.close()
        # Every later workload runs on the reopened store, so the reopen is always measured.
        reopen = self.table("reopen", "2. Reopen the persisted store and answer the first query", ["seconds", "kind"],
                            "seconds", False, stores.STORE_PEERS_FOR_TARGET[:-1])
        started = time.perf_counter()
        adapter.reopen(where, data)
        reopen.add(name, seconds=time.perf_counter() - started, kind=adapter.kind)
        pin(self.single_cpus)
        if self.wanted("search"):
            log(f"{name}: search sweep")
            self.guarded(self.tables.setdefault("search", self.search_table()), name,
                         lambda: self.recall_sweep(adapter, data))
        if self.wanted("filtered"):
            filtered = self.table("filtered", "4. Filtered top-10, 1% selective payload filter (category ==), one thread",
                                  ["recall@10", "queries/s", "knob"], "queries/s", True, min_recall=TARGET_RECALL)
            log(f"{name}: filtered search")
            self.guarded(filtered, name, lambda: self.filtered(adapter, data, filtered))
        if self.wanted("batch"):
            pin(self.all_cpus)
            batch = self.table("batch", f"5. Batch of {len(data.queries):,} queries, all threads",
                               ["recall@10", "queries/s", "seconds", "answered", "knob"], "queries/s", True,
                               min_recall=TARGET_RECALL)
            log(f"{name}: batch search")
            self.guarded(batch, name, lambda: self.batch(adapter, data, batch))
        adapter.close()
        shutil.rmtree(where, ignore_errors=True)

    def durable_system(self, adapter_class, data: datasets.VectorData) -> None:
        adapter = adapter_class()
        if adapter.kind != "store":
            return
        pin(self.single_cpus)
        log(f"{adapter.name}: durable inserts")
        durable = self.table("durable", "7. Durable single inserts (each acknowledged insert survives a power cut)",
                             ["inserts/s", "setting"], "inserts/s", True)
        self.guarded(durable, adapter.name, lambda: self.durable(adapter, data, durable))

    def search_table(self) -> Table:
        return Table(f"3. Top-10 search, one thread, one query per call: best queries/s at recall@10 >= {TARGET_RECALL}",
                     ["knob", "recall@10", "queries/s"], "queries/s", True, stores.STORE_PEERS_FOR_TARGET)

    def timed_queries(self, fn, queries: np.ndarray, truth: np.ndarray, extra=None) -> tuple[float, float]:
        """Runs queries one per call (after a short warm-up) for at most the time budget: (recall, qps)."""
        for query_no in range(min(10, len(queries))):
            fn(queries[query_no], *([] if extra is None else [extra[query_no]]))
        found = []
        started = time.perf_counter()
        for query_no, query in enumerate(queries[:self.args.queries]):
            found.append(fn(query, *([] if extra is None else [extra[query_no]])))
            if query_no >= 50 and time.perf_counter() - started > self.args.budget:
                break
        elapsed = time.perf_counter() - started
        return datasets.recall_at_10(found, truth[:len(found)]), len(found) / elapsed

    def recall_sweep(self, adapter, data) -> None:
        table = self.tables["search"]
        best = None
        points = []
        for knob in adapter.knobs or [None]:
            if knob is not None:
                adapter.set_knob(knob)
            recall, qps = self.timed_queries(adapter.search, data.queries, data.truth)
            points.append(f"{knob}: {recall:.3f} @ {qps:,.0f}/s")
            if recall >= TARGET_RECALL and (best is None or qps > best[2]):
                best = (knob, recall, qps)
            if recall >= 0.995:
                break
        self.sweeps.append(f"{adapter.name:<12} " + "; ".join(points))
        if best is None:
            table.add(adapter.name, knob="none reached", **{"recall@10": recall})
            self.best_knob[adapter.name] = knob
            return
        self.best_knob[adapter.name] = best[0]
        if best[0] is not None:
            adapter.set_knob(best[0])
        table.add(adapter.name, knob=str(best[0] if best[0] is not None else "exact"),
                  **{"recall@10": best[1], "queries/s": best[2]})

    def chosen_knob(self, adapter) -> object:
        knob = self.best_knob.get(adapter.name)
        if knob is None and adapter.knobs:
            knob = adapter.knobs[len(adapter.knobs) // 2]
        if knob is not None:
            adapter.set_knob(knob)
        return knob if knob is not None else "exact"

    def filtered(self, adapter, data, table) -> None:
        knob = self.chosen_knob(adapter)
        recall, qps = self.timed_queries(adapter.filtered, data.queries, data.filtered_truth, data.filter_category)
        table.add(adapter.name, knob=str(knob), **{"recall@10": recall, "queries/s": qps})

    def batch(self, adapter, data, table) -> None:
        """The whole batch in one call; a system too slow for that within the budget runs it in
        chunks of BATCH_CHUNK until the budget is spent, and its row says how many queries it answered."""
        knob = self.chosen_knob(adapter)
        queries = data.queries
        started = time.perf_counter()
        # The first chunk warms up and shows whether the whole batch fits the budget; kept small, since
        # an exact scan of a large set may need minutes for it.
        found = adapter.batch(queries[:BATCH_CHUNK])
        if (time.perf_counter() - started) * len(queries) / BATCH_CHUNK < self.args.batch_budget:
            started = time.perf_counter()
            found = adapter.batch(queries)
        else:
            while len(found) < len(queries) and time.perf_counter() - started < self.args.batch_budget:
                found += adapter.batch(queries[len(found):len(found) + BATCH_CHUNK])
        elapsed = time.perf_counter() - started
        answered = f"{len(found):,}" if len(found) < len(queries) else "all"
        table.add(adapter.name, knob=str(knob), seconds=elapsed, answered=answered,
                  **{"recall@10": datasets.recall_at_10(found, data.truth[:len(found)]),
                     "queries/s": len(found) / elapsed})

    def durable(self, adapter, data, table) -> None:
        where = self.path(adapter.name + "-durable")
        try:
            count, elapsed = adapter.durable_inserts(where, data, self.args.durable_seconds)
        finally:
            adapter.close()
            shutil.rmtree(where, ignore_errors=True)
        table.add(adapter.name, setting=adapter.durability, **{"inserts/s": count / elapsed})

    # Workload 6.
    def graph_systems(self, data: datasets.VectorData) -> None:
        graph = datasets.make_graph(data.groups[:min(self.args.rows, 100_000)], self.args.edges)
        load = self.table("graph-load", f"6a. Graph load: {graph.nodes:,} nodes, {len(graph.src):,} labelled edges",
                          ["seconds", "kind"], "seconds", False, ("kuzu",))
        systems = []
        pin(self.all_cpus)
        for cls, kind in ((graphs.DazevizerGraph, "store"), (graphs.KuzuGraph, "store"),
                          (graphs.IgraphGraph, "in memory"), (graphs.NetworkxGraph, "in memory")):
            if not installed(cls.name) or (self.systems is not None and cls.name not in self.systems):
                continue
            system = cls()
            log(f"{system.name}: graph load")
            started = time.perf_counter()
            try:
                system.load(self.path(system.name + "-graph"), data, graph)
            except Exception as error:
                log(f"{system.name}: graph load failed: {error!r}")
                traceback.print_exc(file=sys.stderr)
                load.add(system.name, note=f"failed: {type(error).__name__}")
                continue
            load.add(system.name, seconds=time.perf_counter() - started, kind=kind)
            systems.append(system)
        pin(self.single_cpus)
        self.two_hop(graph, [s for s in systems if hasattr(s, "match")])
        self.reach(graph, systems)
        pin(self.all_cpus)
        self.communities(graph, [s for s in systems if hasattr(s, "communities")])
        for system in systems:
            system.close()

    def two_hop(self, graph, systems) -> None:
        table = self.table("graph-match", "6b. 2-hop labelled MATCH with a filter, LIMIT 100 (IQL vs Cypher), one thread",
                           ["queries/s", "ms/query", "rows"], "queries/s", True)
        queries = graphs.match_queries(graph, np.random.default_rng(5), self.args.match_queries)
        for system in systems:
            side = 0 if system.name == "dazevizer" else 1

            def run(system=system, side=side):
                system.match(queries[0][side])
                started = time.perf_counter()
                rows = sum(system.match(q[side]) for q in queries)
                elapsed = time.perf_counter() - started
                table.add(system.name, rows=rows, **{"queries/s": len(queries) / elapsed,
                                                     "ms/query": 1000 * elapsed / len(queries)})

            self.guarded(table, system.name, run)
        table.notes.append("half the queries start anywhere (filter on the start's category), half at a given "
                           "node (filter on the end's integer); rows: total over all queries")

    def reach(self, graph, systems) -> None:
        starts = np.random.default_rng(9).choice(np.unique(graph.src), self.args.reach_queries, replace=False)
        for key, method, title in (
                ("graph-reach", "within_3", "6c. Nodes reachable within 3 outgoing hops (ids only), one thread"),
                ("graph-paths", "paths_3", "6d. Reachable within 3 hops with the path to each, one thread")):
            table = self.table(key, title, ["queries/s", "ms/query", "nodes"], "queries/s", True)
            for system in systems:
                if not hasattr(system, method):
                    continue

                def run(system=system, method=method):
                    fn = getattr(system, method)
                    started = time.perf_counter()
                    nodes = sum(fn(int(s)) for s in starts)
                    elapsed = time.perf_counter() - started
                    table.add(system.name, nodes=nodes, **{"queries/s": len(starts) / elapsed,
                                                           "ms/query": 1000 * elapsed / len(starts)})

                self.guarded(table, system.name, run)

    def communities(self, graph, systems) -> None:
        table = self.table("graph-communities", "6e. Community detection (ours: Leiden; igraph: label propagation)",
                           ["seconds", "communities", "modularity"], "seconds", False)
        for system in systems:
            def run(system=system):
                elapsed, found = graphs.timed(system.communities)
                table.add(system.name, seconds=elapsed, communities=len(found),
                          modularity=graphs.modularity(graph, found))

            self.guarded(table, system.name, run)
        table.notes.append("modularity: weighted, on the undirected graph, the same formula for every partition")

    def print_tables(self, out) -> None:
        order = ["load", "reopen", "search", "filtered", "batch", "graph-load", "graph-match", "graph-reach",
                 "graph-paths", "graph-communities", "durable"]
        for key in order:
            if key in self.tables:
                print(self.tables[key].render(), file=out)
                if key == "search" and self.sweeps:
                    print("   sweep (knob: recall@10 @ queries/s):", file=out)
                    for line in self.sweeps:
                        print(f"   {line}", file=out)
                print(file=out)


def load_budgets(text: str) -> dict[str | None, float]:
    """'900' or '900,qdrant-local=120': the seconds every load may take (key None), then per system."""
    budgets: dict[str | None, float] = {None: 600.0}
    for part in text.split(","):
        name, _, seconds = part.rpartition("=")
        budgets[name or None] = float(seconds)
    return budgets


def load_average() -> str:
    load1, load5, _ = os.getloadavg()
    return f"load average {load1:.1f} (1 min) {load5:.1f} (5 min)"


def machine_line(args) -> str:
    return (f"machine: {os.cpu_count()} cores, {load_average()}; rows {args.rows:,} x {args.dim}; "
            f"single-thread cpus {args.single_cpus or 'any'}, all-thread cpus {args.all_cpus or 'any'}")


def write_tables(run: Run, args, first_line: str, finished: bool) -> None:
    """Writes the tables so far to --out: rewritten after every system, so a run cut short keeps them."""
    if not args.out:
        return
    with open(args.out + ".part", "w") as out:
        print(first_line, file=out)
        print(("finished" if finished else "in progress") + f" {time.strftime('%H:%M:%S')}, {load_average()}",
              file=out)
        print(file=out)
        run.print_tables(out)
    os.replace(args.out + ".part", args.out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384, help="384, or 768 for the wider set")
    parser.add_argument("--large", action="store_true", help="1,000,000 rows (slow to load into some peers)")
    parser.add_argument("--queries", type=int, default=1000, help="queries per setting, one thread")
    parser.add_argument("--batch-queries", type=int, default=10_000)
    parser.add_argument("--budget", type=float, default=4.0, help="seconds per search setting at most")
    parser.add_argument("--batch-budget", type=float, default=30.0, help="seconds for a slow system's batch")
    parser.add_argument("--load-budget", type=load_budgets, default=load_budgets("600"),
                        help="seconds a load may take, e.g. 600 or 900,qdrant-local=120 (per system); "
                             "a slower load stops and the system runs no further vector workload")
    parser.add_argument("--memory-budget", type=float, default=0.0,
                        help="GB of process resident memory a load may reach (checked between chunks); 0: none")
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--match-queries", type=int, default=40)
    parser.add_argument("--reach-queries", type=int, default=100)
    parser.add_argument("--durable-seconds", type=float, default=5.0)
    parser.add_argument("--systems", default="all", help="comma-separated names, or all")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help="comma-separated, of " + ", ".join(WORKLOADS))
    parser.add_argument("--single-cpus", help="cpus for the one-thread workloads, e.g. 4,5")
    parser.add_argument("--all-cpus", help="cpus for loads, batch search and communities, e.g. 0-5")
    parser.add_argument("--workdir", help="where the stores are written (default: the temporary directory)")
    parser.add_argument("--out", help="also write the tables to this file")
    parser.add_argument("--smoke", action="store_true", help="dazevizer only, 1,000 rows, small graph: a quick check")
    args = parser.parse_args()
    if args.large:
        args.rows = 1_000_000
    if args.smoke:
        args.rows, args.batch_queries, args.edges, args.systems = 1_000, 200, 5_000, "dazevizer"
        args.queries, args.budget, args.match_queries, args.reach_queries, args.durable_seconds = 100, 0.5, 4, 10, 0.2
    args.workloads = set(args.workloads.split(","))
    wanted = None if args.systems == "all" else set(args.systems.split(","))

    first_line = machine_line(args)
    log(first_line)
    log("generating data")
    data = datasets.make_vectors(args.rows, args.dim, args.batch_queries)
    run = Run(args, wanted)
    try:
        chosen = [a for a in stores.ALL if (wanted is None or a.name in wanted)]
        for adapter_class in chosen:
            if not installed(adapter_class.name):
                log(f"{adapter_class.name}: not installed, skipped")
        chosen = [a for a in chosen if installed(a.name)]
        if args.workloads & {"load", "reopen", "search", "filtered", "batch"}:
            for adapter_class in chosen:
                log(f"{adapter_class.name}: starting, {load_average()}")
                run.vector_system(adapter_class, data)
                write_tables(run, args, first_line, False)
        if "durable" in args.workloads:
            for adapter_class in chosen:
                run.durable_system(adapter_class, data)
            write_tables(run, args, first_line, False)
        if "graph" in args.workloads:
            run.graph_systems(data)
    finally:
        shutil.rmtree(run.workdir, ignore_errors=True)
    print(first_line)
    print(f"finished {time.strftime('%H:%M:%S')}, {load_average()}")
    print()
    run.print_tables(sys.stdout)
    write_tables(run, args, first_line, True)


if __name__ == "__main__":
    main()
