"""Seeded hostile calls on DazevizER and Transaction: a generator of IQL statements and of argument values
for every public method, and a runner that plays each case in a forked child under an address-space cap
and a time limit. Any Python exception is an answer; a crash, a hang or running into the cap is a fault.
Some cases spread their calls over threads that repeat them beside a running compaction thread. Exit
cases run in a fresh interpreter that ends normally while daemon threads run hooked searches and the
case's calls; unlink cases build graphs with many edges under one label, remove them in bulk and check
every graph read against a model of the edges.

Run as a script it prints one line per fault; `--case N` plays one case in-process (to debug it).
`python hostile_calls.py --seed S --seconds T [--hook-dir D]`"""
import argparse
import gc
import math
import os
import random
import reprlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy

from dazevizer import DazevizER

CASE_TIMEOUT_SECONDS = 20
# Address-space cap of a case, above what the interpreter, NumPy and the module's threads reserve.
MEMORY_CAP_BYTES = 3 << 30
# Exit statuses of a case's child.
EXIT_DONE = 0
EXIT_MEMORY = 3
EXIT_UNEXPECTED = 4
EXIT_MISMATCH = 5

# Share of the cases whose calls are spread over 2 or 3 threads that repeat them, after auto-compaction
# was switched on at its shortest interval, until its first cycle has run.
THREADED_SHARE = 0.1
THREADED_SECONDS = 1.3
# Of every KIND_CYCLE cases, the one at EXIT_SLOT is an exit case and the one at UNLINK_SLOT an unlink
# case, so even a short run plays each once.
KIND_CYCLE = 12
EXIT_SLOT = 2
UNLINK_SLOT = 6

# Node reservations: small ones that fit, and ones far past the memory cap that must be refused whole.
# Sizes in between could succeed and leave the rest of the case short of memory.
RESERVATIONS = (1000, 1 << 31, 1 << 40, (1 << 63) - 1)

# Sizes of the generated arguments: mostly small, now and then far past what the engine's own limits
# allow (the expansion's work budget, the SEARCH EXPAND budgets, a SET's one copy per row, the shape
# check before a NumPy batch is converted), which must refuse them cleanly.
EXPAND_DEPTHS = (8, 64, 1 << 40, (1 << 64) - 1)  # search*(expand_depth=...) and IQL EXPAND upper bounds
SET_ASSIGNMENTS = (16, 2000)  # IQL SET lists
NUMPY_ROWS = 64  # search_batch / batch_insert NumPy shapes that are really allocated
HUGE_NUMPY_ROWS = 1 << 40  # rows of a broadcast or empty NumPy batch whose row length is wrong
# Array types no direct path reads: each element goes through the conversion rule, which may refuse it.
ODD_DTYPES = (bool, numpy.complex64, complex, object, "S3", "U3", "M8[s]", [("a", "f4"), ("b", "i4")],
              numpy.longdouble, numpy.int8)
# Nodes added by a dense_graph step, every node then linked to every other: walks against edge
# direction (reachable, MATCH <- and undirected hops, SEARCH ... EXPAND BOTH / INCOMING) meet hundreds
# of sources per node.
DENSE_GRAPH_SIZES = (40, 150, 300)
# Nodes added by a code_table step: enough for searches to build the index, beside which u64 tables
# are still scanned.
CODE_TABLE_NODES = 10_000


# --- Values ---------------------------------------------------------------------------------------


class Weird:
    """Objects that answer the conversion protocols badly."""

    class IndexRaises:
        def __index__(self):
            raise ZeroDivisionError("index")

    class HugeIndex:
        def __index__(self):
            return 2**70

    class FloatNan:
        def __float__(self):
            return math.nan

    class LyingLength:
        def __len__(self):
            return 4

        def __iter__(self):
            return iter([1.0])

    class IterRaises:
        def __len__(self):
            return 2

        def __iter__(self):
            raise KeyError("iter")

    class BadStr(str):
        def __str__(self):
            raise ValueError("str")


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value


INTS = [0, 1, 2, 3, -1, 7, 2**31 - 1, 2**31, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63),
        -(2**64), 10**30, -(10**30)]
FLOATS = [0.0, -0.0, 0.5, 1.0, -1.5, 1e-45, 5e-324, 1e38, 3.5e38, 1e308, math.inf, -math.inf, math.nan]
TEXTS = ["", "a", "related", "knows", "数据", "\x00", "a\x00b", "\ud800", "x" * 70000, "é" * 300, " ", "\n",
         "$gt", "n.k", "'", '"', "\\", "🙂"]


class Values:
    def __init__(self, rng, dim, ids, dtype):
        self.rng = rng
        self.dim = dim
        self.ids = ids
        self.dtype = dtype

    def choice(self, options):
        return options[self.rng.randrange(len(options))]

    def integer(self):
        r = self.rng.random()
        if r < 0.2:
            return self.choice(INTS)
        if r < 0.75 and self.ids:
            return self.choice(self.ids)
        return self.rng.randint(0, 20)

    def small_count(self):
        if self.rng.random() < 0.7:
            return self.choice([0, 1, 2, 3, 5, 10, 100])
        return self.choice([10000, 2**31, 2**63 - 1, 2**64 - 1, -1, 2**64])

    def expand_depth(self):
        return self.rng.randrange(self.choice(EXPAND_DEPTHS))

    def real(self):
        return self.choice(FLOATS) if self.rng.random() < 0.5 else self.rng.uniform(-3, 3)

    def text(self):
        if self.rng.random() < 0.7:
            return self.choice(TEXTS)
        return "".join(chr(self.rng.choice([self.rng.randrange(32, 127), self.rng.randrange(0x80, 0x3000)]))
                       for _ in range(self.rng.randrange(12)))

    def vector(self):
        r = self.rng.random()
        length = self.dim if r < 0.6 else self.choice([0, 1, self.dim - 1, self.dim + 1, 3 * self.dim])
        if self.rng.random() < 0.5:
            items = [self.rng.uniform(-2, 2) for _ in range(length)]
        else:
            items = [self.choice([self.real(), self.integer(), 1]) for _ in range(length)]
        kind = self.rng.random()
        if kind < 0.6:
            return items
        if kind < 0.7:
            return tuple(items)
        dtype = self.choice([numpy.float32, numpy.float64, numpy.uint64, numpy.int8, numpy.float16, numpy.int64,
                             numpy.complex64, object, bool])
        try:
            array = numpy.array(items, dtype=dtype)
        except (OverflowError, ValueError, TypeError):
            return items
        if self.rng.random() < 0.2:
            array = numpy.repeat(array, 2)[::2]  # not contiguous
        return array

    def matrix(self):
        if self.rng.random() < 0.4:
            return [self.vector() for _ in range(self.rng.randrange(4))]
        if self.rng.random() < 0.3:
            return self.huge_matrix()
        cols = self.choice([self.dim, 0, 1, self.dim + 1])
        dtype = self.choice([numpy.float32, numpy.float64, numpy.uint64, numpy.int32, *ODD_DTYPES])
        rows = self.rng.randrange(NUMPY_ROWS)
        shape = self.choice([(rows, cols), (rows,), (rows, cols, 1), (rows, cols, 2)])
        try:
            array = numpy.full(shape, self.choice([self.rng.uniform(-1, 2), 1, True, "1.5"])).astype(dtype)
        except (OverflowError, ValueError, TypeError):
            array = numpy.zeros(shape, dtype)
        if self.rng.random() < 0.2:
            array = array.T
        elif self.rng.random() < 0.2:
            array = numpy.repeat(array, 2, axis=0)[::2]  # not contiguous
        return array

    def huge_matrix(self):
        """Terabytes to convert, but no memory behind them: a broadcast batch of any type and number of
        dimensions, or one whose rows hold no elements. Its wrong shape or its conversion error must be
        found without a slot of memory per row."""
        dtype = self.choice([numpy.float32, numpy.float16, numpy.int32, numpy.uint16, numpy.uint64, *ODD_DTYPES])
        cols = self.choice([0, self.dim + 1])
        tail = self.choice([(cols,), (), (cols, 1), (cols, 3), (0, self.dim)])
        if self.rng.random() < 0.3:
            return numpy.empty((HUGE_NUMPY_ROWS, *tail[:1], 0), dtype)
        try:
            value = numpy.array(self.choice([1, True, "1.5", -1, 0.5]), dtype=dtype)
        except (OverflowError, ValueError, TypeError):
            value = numpy.zeros((), dtype)
        return numpy.broadcast_to(value, (HUGE_NUMPY_ROWS, *tail))

    def json_value(self, depth=0):
        r = self.rng.random()
        if depth > 3 or r < 0.4:
            return self.choice([None, True, False, self.integer(), self.real(), self.text()])
        if r < 0.6:
            return [self.json_value(depth + 1) for _ in range(self.rng.randrange(4))]
        if r < 0.9:
            return {self.choice(["k", "name", "tag", "n", "", "数据", "$in", "a.b"]): self.json_value(depth + 1)
                    for _ in range(self.rng.randrange(4))}
        return self.choice([nested_list(self.choice([100, 200, 5000])), nested_dict(self.choice([100, 200, 5000])),
                            {1: 2}, {None: 1}, {(1, 2): 3}, b"\xff", {1, 2}, object(), Weird.FloatNan(),
                            "x" * (9 << 20), [math.nan], {"k": math.inf}])

    def labels(self):
        return self.choice([None, [], ["knows"], ["knows", "likes"], [self.text()], "knows", [1], [None]])

    def anything(self):
        return self.choice([
            None, True, self.integer(), self.real(), self.text(), self.vector(), self.json_value(), b"bytes",
            Weird.IndexRaises(), Weird.HugeIndex(), Weird.FloatNan(), Weird.LyingLength(), Weird.IterRaises(),
            Weird.BadStr("s"), numpy.float32(1.5), numpy.uint64(3), numpy.int64(-1), numpy.bool_(True),
        ])

    def maybe(self, make):
        """A value of the expected shape most of the time, anything else sometimes."""
        return make() if self.rng.random() < 0.93 else self.anything()


# --- IQL ------------------------------------------------------------------------------------------

KEYS = ["k", "name", "tag", "x", "id", "missing"]


class Iql:
    def __init__(self, values):
        self.v = values
        self.rng = values.rng

    def literal(self):
        return self.v.choice(["1", "-1", "0", "2.5", "-0.0", "'a'", "'数据'", "null", "true", "false", "[1, 'q']",
                              "[]", "9223372036854775807", "18446744073709551615", "18446744073709551616",
                              "1e308", "1e999", "''", "'\\''"])

    def props(self):
        if self.rng.random() < 0.5:
            return ""
        return " {" + ", ".join(f"{self.v.choice(KEYS)}: {self.literal()}" for _ in range(self.rng.randrange(1, 3))) + "}"

    def node(self, name):
        return f"({name}{self.props()})"

    def range_(self):
        low = self.v.choice(["", "0", "1", "2", "3", "100000", "18446744073709551615"])
        high = self.v.choice(["", "1", "2", "3", "5", "100000", "18446744073709551615"])
        return self.v.choice(["", "*", f"*{low}..{high}", f"*{high}"])

    def rel(self):
        label = self.v.choice(["", ":knows", ":likes|knows", ":L"])
        body = f"[{label}{self.range_()}]"
        return self.v.choice([f"-{body}->", f"<-{body}-", f"-{body}-"])

    def condition(self):
        op = self.v.choice(["==", "!=", ">", "<", ">=", "<="])
        simple = f"{self.v.choice(['a', 'b'])}.{self.v.choice(KEYS)} {op} {self.literal()}"
        return self.v.choice([simple, f"NOT {simple}", f"{simple} AND {simple}", f"({simple} OR {simple})",
                              "a MATCHES {k: {$gt: 1}}"])

    def vector(self):
        dim = self.v.choice([self.v.dim, self.v.dim, 1, 0, self.v.dim + 2])
        return "[" + ", ".join(self.v.choice(["1", "0", "-1", "0.5", "1e38", "1e39"]) for _ in range(dim)) + "]"

    def returns(self):
        item = self.v.choice(["*", "a", "a, b", "a.k", "COUNT(a) AS c", "a.k, SUM(a.k)", "DISTINCT a.k",
                              "a.k, AVG(a.x)", "_", "_.id", "n"])
        tail = ""
        if self.rng.random() < 0.4:
            tail += f" ORDER BY {self.v.choice(['a.k', 'a.name DESC', '_.id', 'b.x'])}"
        if self.rng.random() < 0.4:
            tail += f" LIMIT {self.v.choice(['0', '1', '3', '5000', '18446744073709551615', '-1'])}"
        if self.rng.random() < 0.3:
            tail += f" OFFSET {self.v.choice(['0', '1', '4999', '5000', '18446744073709551615'])}"
        return f" RETURN {item}{tail}"

    def rank(self):
        return f" RANK a BY VECTOR {self.vector()} TOP {self.v.choice(['0', '1', '3', '100000'])}" \
            if self.rng.random() < 0.2 else ""

    def match(self):
        optional = "OPTIONAL " if self.rng.random() < 0.2 else ""
        pattern = self.node("a")
        if self.rng.random() < 0.7:
            pattern += self.rel() + self.node("b")
        where = f" WHERE {self.condition()}" if self.rng.random() < 0.4 else ""
        return f"{optional}MATCH {pattern}{where}"

    def query(self):
        kind = self.rng.random()
        if kind < 0.35:
            return self.match() + self.rank() + self.returns()
        if kind < 0.55:
            filt = self.v.choice(["{}", "{k: 1}", "{k: {$gt: 1}}", "{$or: [{k: 1}, {tag: '数据'}]}",
                                  "{name: {$in: ['n1', 2]}}", "{k: {$size: 2}}", "{tag: {$exists: true}}"])
            return f"FIND {filt}" + (" WHERE a.k > 1" if self.rng.random() < 0.3 else "") + self.returns()
        if kind < 0.8:
            expand = ""
            if self.rng.random() < 0.5:
                low = self.rng.randrange(3)
                expand = f" EXPAND {self.v.choice(['', 'BOTH ', 'INCOMING '])}[{self.v.choice(['', ':knows'])}" \
                         f"*{low}..{low + self.v.expand_depth()}]"
            top = self.v.choice(["0", "1", "3", "6000", "18446744073709551615", "1.5", "-1"])
            return f"SEARCH VECTOR {self.vector()} TOP {top}{expand}" + self.rank() + self.returns()
        return self.v.choice(["EXPLAIN ", ""]) + self.match() + self.returns()

    def mutation(self):
        kind = self.rng.random()
        if kind < 0.3:
            return f"CREATE ({self.v.choice(['a', 'n', ''])}{self.props()})"
        if kind < 0.7:
            count = self.rng.randrange(1, self.v.choice(SET_ASSIGNMENTS))
            sets = ", ".join(f"a.{self.v.choice(KEYS)}{self.rng.randrange(3)} == {self.literal()}"
                             for _ in range(count))
            return f"{self.match()} SET {sets}"
        return f"{self.match()} {self.v.choice(['DELETE a', 'DETACH DELETE a', 'DELETE b', 'DELETE'])}"

    def damaged(self, text):
        """A statement with a few characters removed, doubled or replaced."""
        chars = list(text)
        for _ in range(self.rng.randrange(1, 4)):
            if not chars:
                break
            i = self.rng.randrange(len(chars))
            op = self.rng.random()
            if op < 0.3:
                del chars[i]
            elif op < 0.6:
                chars.insert(i, chars[i])
            else:
                chars[i] = self.v.choice(list("()[]{}-<>*.:,'\"$ \x00é") + ["\ud800"])
        return "".join(chars)

    def statement(self, mutating):
        text = self.mutation() if mutating else self.query()
        return self.damaged(text) if self.rng.random() < 0.25 else text


# --- Calls ----------------------------------------------------------------------------------------


class Hook:
    """A search hook whose answers come from the case's generator: wrong types, odd ids and scores, raises."""

    def __init__(self, answers):
        self.answers = answers
        self.db = None  # the database it is installed on, for answers that call back into it

    def _answer(self, *_):
        answer = self.answers[0]
        self.answers.append(self.answers.pop(0))
        if isinstance(answer, Exception):
            raise answer
        if isinstance(answer, CallBack):
            answered(lambda: getattr(self.db, answer.name)(*answer.args, **answer.kwargs))
            return None
        return answer


class CallBack:
    """A hook's answer that calls a method of its own database from inside the search."""

    def __init__(self, call):
        self.name, self.args, self.kwargs = call

    def __repr__(self):
        return f"CallBack({self.name})"


# Searches from inside a hook nest until the engine's bound on nesting refuses them; the rest may be called back.
NOT_FROM_A_HOOK = ("iql", "hook", "transaction", "open_another", "migrate")


def call_back(v):
    while True:
        call = database_call(v, "", "")
        if not any(word in call[0] for word in NOT_FROM_A_HOOK):
            return CallBack(call)


def hook_answers(v):
    hit = lambda: {"id": v.integer(), "score": v.real(), "payload": v.json_value()}  # noqa: E731
    return [v.choice([None, [], [hit() for _ in range(v.rng.randrange(5))], [hit()] * 3, v.anything(),
                      [v.anything()], RuntimeError("hook"), {"id": 1}, v.vector(), call_back(v)]) for _ in range(4)]


def make_hook(v):
    cls = type("GeneratedHook", (Hook,), {name: Hook._answer for name in
                                          ("on_pre_search", "on_post_recall", "on_rerank", "on_post_search")
                                          if v.rng.random() < 0.7})
    return cls(hook_answers(v))


def search_kwargs(v, names):
    chosen = {}
    for name in names:
        if v.rng.random() < 0.5:
            continue
        if name == "expand_depth":
            chosen[name] = v.maybe(v.expand_depth)
        elif name in ("top_k", "recall_k", "rerank_k", "parallelism", "max_anchor_nodes"):
            chosen[name] = v.maybe(v.small_count)
        elif name == "payload_filter":
            chosen[name] = v.maybe(lambda: v.choice([None, {}, {"k": 1}, {"k": {"$gt": 2}}, {"$or": [{"k": 1}]},
                                                     {"name": {"$in": ["n1", 3]}}, {"$bad": 1}, {"k": {"$regex": 1}}]))
        elif name in ("custom_query_text", "query_text"):
            chosen[name] = v.maybe(v.text)
        elif name == "expand_labels":
            chosen[name] = v.labels()
        elif name.startswith("enable_") or name == "force_brute_force":
            chosen[name] = v.maybe(lambda: v.rng.random() < 0.5)
        else:
            chosen[name] = v.maybe(v.real)
    return chosen


SEARCH_OPTIONS = ["top_k", "recall_k", "rerank_k", "expand_depth", "min_score", "payload_filter"]
HYBRID_OPTIONS = ["top_k", "expand_depth", "min_score", "hybrid_alpha", "payload_filter"]
ADVANCED_OPTIONS = SEARCH_OPTIONS + [
    "teleport_alpha", "enable_advanced_pipeline", "enable_sparse_residual", "fista_lambda", "fista_threshold",
    "enable_dpp", "dpp_quality_weight", "enable_refractory_fatigue", "enable_text_hybrid_search", "text_boost",
    "custom_query_text", "force_brute_force", "expand_labels"]


BATCH_OPTIONS = ["top_k", "recall_k", "rerank_k", "expand_depth", "min_score", "parallelism"]


def batch_args(v, with_ids):
    rows = v.maybe(v.matrix)
    count = len(rows) if hasattr(rows, "__len__") and v.rng.random() < 0.8 else v.rng.randrange(4)
    count = min(count, NUMPY_ROWS)  # a broadcast batch gets too few payloads rather than 2^40 of them
    payloads = [v.json_value() for _ in range(count)]
    if not with_ids:
        return (rows, payloads), {}
    ids = v.maybe(lambda: [v.integer() if v.rng.random() < 0.3 else 100 + v.rng.randrange(50) for _ in range(count)])
    return (ids, rows, payloads), {}


def open_args(v, scratch):
    m = v.maybe
    path = m(lambda: os.path.join(scratch, v.choice(["db.dvz", "other.dvz", "m.dvz", "a\x00b", ""])))
    options = {"dim": m(lambda: v.choice([v.dim, 1, 0, 65536, 65537, 2**64])),
               "dtype": m(lambda: v.choice(["f32", "f16", "u64", "f64", ""])),
               "sync_mode": m(lambda: v.choice(["normal", "full", "off", "x"])),
               "load_text_index": m(lambda: v.rng.random() < 0.5),
               "auto_build_tarvik": m(lambda: v.rng.random() < 0.5),
               "expected_nodes": m(lambda: v.choice([None, 0, 1, *RESERVATIONS])),
               "memory_limit_mb": m(lambda: v.choice([0, 1, 100, 2**44, 2**64])),
               "access_mode": m(lambda: v.choice(["read_write", "read_only", "immutable", "rw"])),
               "missing_index_policy": m(lambda: v.choice(["fallback", "build_in_memory", "error", "x"]))}
    return (path,), {k: value for k, value in options.items() if v.rng.random() < 0.5}


def database_call(v, hook_dir, scratch):
    """One (method name, args, kwargs) on a database."""
    m = v.maybe
    calls = [
        ("__len__", lambda: ((), {})),
        ("__contains__", lambda: ((v.maybe(v.integer),), {})),
        ("node_count", lambda: ((), {})),
        ("dim", lambda: ((), {})),
        ("reserve_nodes", lambda: ((m(lambda: v.choice(RESERVATIONS)),), {})),
        ("set_sync_mode", lambda: ((m(lambda: v.choice(["off", "normal", "full", "FULL", ""])),), {})),
        ("estimated_memory", lambda: ((), {})),
        ("set_memory_limit", lambda: ((m(v.small_count),), {})),
        ("set_auto_build_tarvik", lambda: ((m(lambda: v.rng.random() < 0.5),), {})),
        ("get", lambda: ((m(v.integer),), {})),
        ("get_payload", lambda: ((m(v.integer),), {})),
        ("get_edges", lambda: ((m(v.integer),), {})),
        ("get_incoming_edges", lambda: ((m(v.integer),), {"label": m(lambda: v.choice([None, "knows", v.text()]))})),
        ("all_node_ids", lambda: ((), {})),
        ("insert", lambda: ((m(v.vector), v.json_value()), {})),
        ("insert_with_id", lambda: ((m(v.integer), m(v.vector), v.json_value()), {})),
        ("delete", lambda: ((m(v.integer),), {})),
        ("link", lambda: ((m(v.integer), m(v.integer)), {"label": m(v.text), "weight": m(v.real)})),
        ("unlink", lambda: ((m(v.integer), m(v.integer)), {"label": m(lambda: v.choice([None, "knows", v.text()]))})),
        ("update_payload", lambda: ((m(v.integer), v.json_value()), {})),
        ("update_vector", lambda: ((m(v.vector), m(v.integer)), {})),
        ("patch_payload", lambda: ((m(v.integer), v.json_value()), {})),
        ("batch_insert", lambda: batch_args(v, with_ids=False)),
        ("batch_insert_with_ids", lambda: batch_args(v, with_ids=True)),
        ("index_text", lambda: ((m(v.integer), m(v.text)), {})),
        ("index_keyword", lambda: ((m(v.integer), m(v.text)), {})),
        ("build_text_index", lambda: ((), {})),
        ("create_index", lambda: ((m(lambda: v.choice(KEYS + [v.text()])),), {})),
        ("drop_index", lambda: ((m(lambda: v.choice(KEYS + [v.text()])),), {})),
        ("iql", lambda: ((m(lambda: Iql(v).statement(False)),), {})),
        ("iql_mut", lambda: ((m(lambda: Iql(v).statement(True)),), {})),
        ("neighbors", lambda: ((m(v.integer),), {"depth": m(v.small_count), "labels": v.labels()})),
        ("reachable", lambda: ((m(v.integer),), {
            "min_depth": m(v.small_count), "max_depth": m(v.small_count), "labels": v.labels(),
            "direction": m(lambda: v.choice(["outgoing", "incoming", "both", "up"])),
            "max_visited_nodes": m(v.small_count)})),
        ("dense_graph", lambda: ((m(lambda: v.choice(DENSE_GRAPH_SIZES)),), {})),
        ("code_table", lambda: ((v.rng.randrange(2**32),), {})),
        ("leiden_cluster", lambda: ((), {"min_community_size": m(v.small_count), "max_iterations": m(
            lambda: v.choice([0, 1, 15, 1000, -1, 2**64])), "compute_centroids": m(lambda: v.rng.random() < 0.5)})),
        ("compact", lambda: ((), {})),
        ("enable_auto_compaction", lambda: ((m(lambda: v.choice([1, 7200, 0, -1, 2**63])),), {})),
        ("disable_auto_compaction", lambda: ((), {})),
        ("migrate", lambda: ((m(lambda: os.path.join(scratch, v.choice(["m.dvz", "m2.dvz", "", "db.dvz"]))),
                              m(lambda: v.choice([v.dim, 1, 0, v.dim + 1, 2**32]))), {})),
        ("publish_generation_manifest", lambda: ((m(v.text),), {})),
        ("search", lambda: ((m(v.vector),), search_kwargs(v, SEARCH_OPTIONS))),
        ("search_hybrid", lambda: ((m(v.vector), m(v.text)), search_kwargs(v, HYBRID_OPTIONS))),
        ("search_advanced", lambda: ((m(v.vector),), search_kwargs(v, ADVANCED_OPTIONS))),
        ("search_grouped", lambda: ((m(v.vector),), search_kwargs(v, SEARCH_OPTIONS))),
        ("search_with_context", lambda: ((m(v.vector),), search_kwargs(v, SEARCH_OPTIONS))),
        ("search_batch", lambda: ((m(v.matrix),), search_kwargs(v, BATCH_OPTIONS))),
        ("search_batch", lambda: ((v.huge_matrix(),), search_kwargs(v, BATCH_OPTIONS))),
        ("search_exact", lambda: ((m(v.vector), m(v.small_count)), {})),
        ("search_graph_first", lambda: ((m(v.vector), m(lambda: [v.integer() for _ in range(v.rng.randrange(5))]),
                                         m(v.small_count)), search_kwargs(v, ["max_anchor_nodes"]))),
        ("clear_search_state", lambda: ((), {})),
        ("set_hook", lambda: ((m(lambda: make_hook(v)),), {})),
        ("clear_hook", lambda: ((), {})),
        ("load_ffi_hook", lambda: ((m(lambda: v.choice(
            [os.path.join(hook_dir, "libtest_hook.so"), "/nonexistent/lib.so", scratch, "a\x00b"])),), {})),
        ("flush", lambda: ((), {})),
        ("close", lambda: ((), {})),
        ("transaction", lambda: ((), {})),
        ("open_another", lambda: open_args(v, scratch)),
    ]
    # Calls that end or replace the database's state come rarely, so the calls after them still reach it.
    rare = {"close", "migrate", "compact", "set_memory_limit", "enable_auto_compaction"}
    weights = [0.15 if name in rare else 1.0 for name, _ in calls]
    name, make = v.rng.choices(calls, weights)[0]
    args, kwargs = make()
    if v.rng.random() < 0.03:
        args = args + (v.anything(),)  # one argument too many
    return name, args, kwargs


def transaction_call(v):
    m = v.maybe
    calls = [
        ("insert", lambda: (m(v.vector), v.json_value())),
        ("insert_with_id", lambda: (m(v.integer), m(v.vector), v.json_value())),
        ("link", lambda: (m(v.integer), m(v.integer), m(v.text), m(v.real))),
        ("delete", lambda: (m(v.integer),)),
        ("unlink", lambda: (m(v.integer), m(v.integer), m(lambda: v.choice([None, "knows"])))),
        ("update_payload", lambda: (m(v.integer), v.json_value())),
        ("update_vector", lambda: (m(v.integer), m(v.vector))),
        ("pending_count", lambda: ()),
        ("commit", lambda: ()),
        ("rollback", lambda: ()),
        ("__enter__", lambda: ()),
        ("__exit__", lambda: (v.choice([None, ValueError, v.anything()]),)),
    ]
    name, make = calls[v.rng.randrange(len(calls))]
    return name, make(), {}


def make_case(seed, index, hook_dir):
    """A case: how to open the database, and the calls to make on it (transactions' calls nested)."""
    rng = random.Random(f"{seed}/{index}")
    dtype = rng.choice(["f32", "f16", "u64"])
    dim = rng.choice([1, 2, 3, 4, 8])
    v = Values(rng, dim, list(range(1, 9)), dtype)
    steps = []
    for _ in range(rng.randrange(1, 9)):
        name, args, kwargs = database_call(v, hook_dir, "{scratch}")
        if name == "transaction":
            steps.append(("transaction", [transaction_call(v) for _ in range(rng.randrange(1, 6))]))
        else:
            steps.append((name, args, kwargs))
    # Drawn apart, so the calls of a seed's cases stay the same whether they are threaded or not.
    threaded = random.Random(f"{seed}/{index}/threads")
    threads = threaded.choice([2, 3]) if threaded.random() < THREADED_SHARE else 1
    case = dict(dtype=dtype, dim=dim, text_index=rng.random() < 0.5, steps=steps, threads=threads, kind="calls")
    plan = random.Random(f"{seed}/{index}/kind")
    if index % KIND_CYCLE == EXIT_SLOT:
        case.update(exit_plan(plan))
    elif index % KIND_CYCLE == UNLINK_SLOT:
        case.update(unlink_plan(plan))
    return case


def node_vector(i, dim, dtype):
    return [(i * (k + 1)) % 5 for k in range(dim)] if dtype == "u64" else [math.sin(i + k) for k in range(dim)]


def fill(db, dim, dtype):
    for i in range(1, 9):
        db.insert_with_id(i, node_vector(i, dim, dtype), {"k": i, "name": f"n{i}", "tag": "数据" if i % 2 else ["x", i]})
        db.index_text(i, f"alpha word{i}")
    for src, dst, label in [(1, 2, "knows"), (2, 3, "knows"), (3, 1, "likes"), (4, 4, "knows"), (5, 6, "L")]:
        db.link(src, dst, label, 0.5)


def dense_graph(db, dim, dtype, size):
    """Adds `size` nodes and links every node still there to every other, under two labels."""
    for i in range(1000, 1000 + size):
        db.insert_with_id(i, node_vector(i, dim, dtype), {"k": i % 7})
    present = [i for i in list(range(1, 9)) + list(range(1000, 1000 + size)) if i in db]
    for src in present:
        for dst in present:
            if src != dst:
                db.link(src, dst, "knows" if (src + dst) % 3 else "likes", 1.0)


def code_table(db, dim, dtype, seed):
    """Adds CODE_TABLE_NODES nodes of random 64-bit codes (u64), or of floats near their type's range,
    then searches with stored rows through the index's re-rank, the residual query and diversification."""
    rng = numpy.random.default_rng(seed)
    if dtype == "u64":
        rows = rng.integers(0, 2**64, size=(CODE_TABLE_NODES, dim), dtype=numpy.uint64)
    else:
        rows = rng.uniform(-1, 1, size=(CODE_TABLE_NODES, dim)) * (6e4 if dtype == "f16" else 1e19)
    db.batch_insert(rows, [None] * CODE_TABLE_NODES)
    for query in rows[:3]:
        answered(lambda: db.search(query, top_k=5, min_score=-1.0))
        answered(lambda: db.search_advanced(query, top_k=3, min_score=-1.0, enable_sparse_residual=True,
                                            fista_lambda=0.0, enable_dpp=True, dpp_quality_weight=0.0))
    answered(lambda: db.search_batch(rows[:8], top_k=5, min_score=-1.0))


def in_scratch(value, scratch):
    if isinstance(value, str) and "{scratch}" in value:
        return value.replace("{scratch}", scratch)
    return value


class CapBreach(Exception):
    """A MemoryError other than the engine's refusal of a reservation: the call ran into the cap."""


def answered(call):
    """Makes a call; any exception is an answer, but running out of memory is a fault."""
    try:
        result = call()
        repr(result)
    except MemoryError as e:
        if not str(e).startswith(RESERVATION_REFUSED):
            raise CapBreach(repr(e)) from e
    except Exception:  # noqa: BLE001 - an answer
        pass


RESERVATION_REFUSED = ("容量预留失败 (Capacity allocation failed)", "容量预留被拒绝 (Capacity reservation rejected)")


def play_step(db, step, scratch):
    if step[0] == "transaction":
        tx = []
        answered(lambda: tx.append(db.transaction()))
        for name, args, _ in step[1] if tx else []:
            answered(lambda: getattr(tx[0], name)(*args))
        return
    name, args, kwargs = step
    args = tuple(in_scratch(a, scratch) for a in args)
    if name == "set_hook" and isinstance(args[0], Hook):
        args[0].db = db
    if name == "open_another":
        answered(lambda: DazevizER(*args, **kwargs).close())
    elif name == "dense_graph":
        answered(lambda: dense_graph(db, db.dim(), db.dtype, *args))
    elif name == "code_table":
        answered(lambda: code_table(db, db.dim(), db.dtype, *args))
    else:
        answered(lambda: getattr(db, name)(*args, **kwargs))


def repeat_steps(db, steps, scratch, breaches, deadline=math.inf):
    """Plays `steps` over and over until `deadline`; a breach of the cap ends it and goes to `breaches`."""
    try:
        while steps and time.monotonic() < deadline:
            for step in steps:
                play_step(db, step, scratch)
    except CapBreach as breach:
        breaches.append(breach)


def play_in_threads(db, case, scratch):
    """Deals the steps out to the case's threads, which repeat theirs beside a compaction thread until its
    first cycle has run. A breach of the cap on any thread is the case's."""
    answered(lambda: db.enable_auto_compaction(1))
    deadline = time.monotonic() + THREADED_SECONDS
    breaches = []
    count = case["threads"]
    threads = [threading.Thread(target=repeat_steps, args=(db, case["steps"][k::count], scratch, breaches, deadline))
               for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if breaches:
        raise breaches[0]


def play(case, scratch):
    if case["kind"] == "unlinks":
        play_unlinks(case, scratch)
        return
    db = DazevizER(os.path.join(scratch, "db.dvz"), dim=case["dim"], dtype=case["dtype"],
                   load_text_index=case["text_index"])
    fill(db, case["dim"], case["dtype"])
    if case["threads"] > 1:
        play_in_threads(db, case, scratch)
    else:
        for step in case["steps"]:
            play_step(db, step, scratch)
    # What a call left behind must also survive the close and the release of every object.
    answered(db.close)
    del db
    gc.collect()


def child(case, scratch):
    warnings.simplefilter("ignore")  # NumPy's casts of hostile values
    # Relative paths among the hostile values then make their files in the scratch folder, not in
    # the folder the tests run from.
    os.chdir(scratch)
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP_BYTES, MEMORY_CAP_BYTES))
    signal.alarm(CASE_TIMEOUT_SECONDS)
    status = EXIT_DONE
    try:
        play(case, scratch)
    except CapBreach:
        status = EXIT_MEMORY
    except BaseException as error:  # noqa: BLE001 - the graph reads disagreed, or the setup failed
        import traceback
        traceback.print_exc()
        status = EXIT_MISMATCH if isinstance(error, GraphMismatch) else EXIT_UNEXPECTED
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def describe_ending(code):
    """How a child ended, from its exit status or minus the signal that ended it."""
    if code < 0:
        return "hang (time limit)" if -code == signal.SIGALRM else f"crash ({signal.Signals(-code).name})"
    return {EXIT_MEMORY: "memory cap reached", EXIT_UNEXPECTED: "setup failed",
            EXIT_MISMATCH: "graph reads disagree with the edges made"}.get(code, f"exit status {code}")


def run_one(seed, index, hook_dir, root):
    """None when the case ends normally, else what went wrong."""
    case = make_case(seed, index, hook_dir)
    scratch = os.path.join(root, str(index))
    os.makedirs(scratch)
    if case["kind"] == "exit":
        ending = run_exit_case(seed, index, hook_dir, scratch)
    else:
        pid = os.fork()
        if pid == 0:
            child(case, scratch)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        ending = None if code == EXIT_DONE else describe_ending(code)
    shutil.rmtree(scratch, ignore_errors=True)
    if ending is None:
        return None
    if case["kind"] == "unlinks":
        return f"{ending} in an unlink case, {describe_unlinks(case)}"
    calls = [step[0] if step[0] != "transaction" else "transaction:" + "/".join(c[0] for c in step[1])
             for step in case["steps"]]
    threads = f", on {case['threads']} threads" if case["threads"] > 1 else ""
    where = " at exit" if case["kind"] == "exit" else ""
    return f"{ending}{where} in {case['dtype']} dim {case['dim']}{threads}, calls {', '.join(calls)}"


# --- Hooked searches at exit ---------------------------------------------------------------------


def exit_plan(rng):
    return dict(kind="exit", exit_after=rng.choice([0.05, 0.15, 0.3]), hook_seed=rng.random())


def play_exit_case(case, scratch):
    """Starts daemon threads repeating a hooked search, a hooked batch search and the case's calls beside
    auto-compaction, with a generated hook installed, and returns after a moment without closing
    anything: the interpreter then exits while they run. Returns the threads' breaches of the cap so far."""
    dtype, dim = case["dtype"], case["dim"]
    db = DazevizER(os.path.join(scratch, "db.dvz"), dim=dim, dtype=dtype, load_text_index=case["text_index"])
    fill(db, dim, dtype)
    hook = make_hook(Values(random.Random(case["hook_seed"]), dim, list(range(1, 9)), dtype))
    hook.db = db
    db.set_hook(hook)
    answered(lambda: db.enable_auto_compaction(1))
    queries = [node_vector(i, dim, dtype) for i in range(1, 9)]
    searches = [("search", (queries[0],), {"min_score": -1.0}), ("search_batch", (queries,), {"min_score": -1.0})]
    breaches = []
    for steps in ([searches[0]], [searches[1]], case["steps"]):
        threading.Thread(target=repeat_steps, args=(db, steps, scratch, breaches), daemon=True).start()
    time.sleep(case["exit_after"])
    return breaches


def exit_case_main(seed, index, hook_dir, scratch):
    """The exit case's own interpreter: plays it, then returns to end the interpreter normally."""
    warnings.simplefilter("ignore")
    os.chdir(scratch)
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP_BYTES, MEMORY_CAP_BYTES))
    signal.alarm(CASE_TIMEOUT_SECONDS)
    if play_exit_case(make_case(seed, index, hook_dir), scratch):
        sys.exit(EXIT_MEMORY)


def run_exit_case(seed, index, hook_dir, scratch):
    """None when the exit case's interpreter ends with status 0 and no fatal error, else how it ended."""
    run = subprocess.run([sys.executable, __file__, "--seed", str(seed), "--exit-case", str(index),
                          "--hook-dir", hook_dir, "--scratch", scratch],
                         capture_output=True, text=True, timeout=CASE_TIMEOUT_SECONDS + 60)
    fatal = [line for line in run.stderr.splitlines() if line.startswith("Fatal Python error")]
    if fatal:
        return fatal[0]
    return None if run.returncode == EXIT_DONE else describe_ending(run.returncode)


# --- Single-label graphs with bulk unlinks ---------------------------------------------------------

# Weights a 32-bit float holds exactly, so the model compares them as they are read back.
WEIGHTS = (0.25, 0.5, 1.0, 2.0)
OTHER_LABEL = "likes"


class GraphMismatch(Exception):
    """A graph read that disagrees with the edges the case made and removed."""


def unlink_plan(rng):
    return dict(kind="unlinks", nodes=rng.choice([30, 150, 300]), degree=rng.choice([4, 12, 30]),
                label=rng.choice(["related", "knows"]), rounds=rng.randrange(2, 5), graph_seed=rng.random())


def describe_unlinks(case):
    return (f"{case['nodes']} nodes of {case['degree']} edges under {case['label']!r}, "
            f"{case['rounds']} rounds, seed {case['graph_seed']}")


class EdgeModel:
    """The edges the case expects: per source, {(target, label): weight}."""

    def __init__(self, ids):
        self.out = {i: {} for i in ids}

    def link(self, src, dst, label, weight):
        self.out[src][(dst, label)] = weight

    def unlink(self, src, dst, label):
        for key in [key for key in self.out[src] if key[0] == dst and label in (None, key[1])]:
            del self.out[src][key]

    def delete(self, node):
        del self.out[node]
        for edges in self.out.values():
            for key in [key for key in edges if key[0] == node]:
                del edges[key]

    def edges(self):
        return [(src, dst, label) for src, edges in self.out.items() for dst, label in edges]


def link_in_model(db, model, src, dst, label, weight):
    if label == "related" and weight == 1.0:
        db.link(src, dst)  # the default label, which every edge made without one shares
    else:
        db.link(src, dst, label, weight)
    model.link(src, dst, label, weight)


def build_single_label_graph(db, case, rng, model):
    ids = list(model.out)
    db.batch_insert_with_ids(ids, [[math.sin(i), math.cos(i)] for i in ids], [{"k": i} for i in ids])
    for src in ids:
        for dst in rng.sample(ids, min(case["degree"], len(ids))):
            label = case["label"] if rng.random() < 0.9 else OTHER_LABEL
            link_in_model(db, model, src, dst, label, 1.0 if rng.random() < 0.5 else rng.choice(WEIGHTS))


def bulk_removal(db, case, rng, model):
    """One round: unlinks by label, unlinks of every label, one target's whole incoming list, node
    deletes, or a transaction of several, with some edges linked again and some removals of nothing."""
    edges = model.edges()
    sample = rng.sample(edges, len(edges) // rng.choice([2, 4, 10])) if edges else []
    kind = rng.choice(["by label", "any label", "one target", "delete", "transaction"])
    writer = db.transaction() if kind == "transaction" else db
    if kind == "one target" and edges:
        hub = rng.choice(edges)[1]
        sample = [edge for edge in edges if edge[1] == hub]
    if kind == "delete" or (kind == "transaction" and rng.random() < 0.5):
        for node in rng.sample(list(model.out), len(model.out) // 10):
            writer.delete(node)
            model.delete(node)
    live = list(model.out)
    pairs = [(rng.choice(live), rng.choice(live), rng.choice([case["label"], OTHER_LABEL]))
             for _ in range(len(sample) // 10 if live else 0)]  # mostly edges that are not there
    for src, dst, label in sample + pairs:
        if src in model.out and dst in model.out:
            given = None if kind == "any label" or (kind == "transaction" and rng.random() < 0.3) else label
            writer.unlink(src, dst, given)
            model.unlink(src, dst, given)
    for _ in range(len(sample) // 5 if live else 0):
        src, dst = rng.choice(live), rng.choice(live)
        if kind == "transaction":
            writer.link(src, dst, case["label"], 0.5)
            model.link(src, dst, case["label"], 0.5)
        else:
            link_in_model(db, model, src, dst, case["label"], rng.choice(WEIGHTS))
    if kind == "transaction":
        writer.commit()


# MATCH refuses to count more rows than this: larger graphs count the edges of a few nodes.
MATCH_ROW_CAP = 5000


def match_count(db, pattern):
    rows = db.iql(f"MATCH {pattern} RETURN COUNT(a) AS c")  # no row when nothing matches
    return rows[0].row["c"]["payload"]["c"] if rows else 0


def check_match_counts(db, case, model):
    """MATCH's count of the edges under each label, or of a few nodes' edges in and out."""
    edges = model.edges()
    nodes = random.Random(len(edges)).sample(list(model.out), min(4, len(model.out)))
    for label in (case["label"], OTHER_LABEL):
        under = [(src, dst) for src, dst, edge_label in edges if edge_label == label]
        counts = [(f"(a)-[:{label}]->(b)", len(under))] if len(under) <= MATCH_ROW_CAP else []
        for node in nodes:
            counts.append((f"(a {{k: {node}}})-[:{label}]->(b)", sum(1 for src, _ in under if src == node)))
            counts.append((f"(a)-[:{label}]->(b {{k: {node}}})", sum(1 for _, dst in under if dst == node)))
        for pattern, expected in counts:
            if match_count(db, pattern) != expected:
                raise GraphMismatch(f"MATCH {pattern} counts {match_count(db, pattern)} edges, expected {expected}")


def check_graph_reads(db, case, model):
    """Every node's outgoing and incoming lists (all labels, and each label), and MATCH's counts,
    against the model."""
    if sorted(db.all_node_ids()) != sorted(model.out):
        raise GraphMismatch(f"nodes {sorted(db.all_node_ids())} != {sorted(model.out)}")
    incoming = {node: [] for node in model.out}
    for src, edges in model.out.items():
        for (dst, label), weight in edges.items():
            incoming[dst].append((src, label, weight))
    for node, edges in model.out.items():
        got = sorted((e.target_id, e.label, e.weight) for e in db.get_edges(node))
        if got != sorted((dst, label, weight) for (dst, label), weight in edges.items()):
            raise GraphMismatch(f"get_edges({node}) = {got}, expected {sorted(edges.items())}")
        got = sorted((e.source_id, e.label, e.weight) for e in db.get_incoming_edges(node))
        if got != sorted(incoming[node]):
            raise GraphMismatch(f"get_incoming_edges({node}) = {got}, expected {sorted(incoming[node])}")
        for label in (case["label"], OTHER_LABEL):
            got = sorted(e.source_id for e in db.get_incoming_edges(node, label=label))
            expected = sorted(src for src, edge_label, _ in incoming[node] if edge_label == label)
            if got != expected:
                raise GraphMismatch(f"get_incoming_edges({node}, label={label!r}) = {got}, expected {expected}")
    check_match_counts(db, case, model)


def play_unlinks(case, scratch):
    """Builds the graph, then plays the rounds, each followed by a check of the reads; between rounds
    the table may be compacted or reopened, so the rebuilt lists are checked too."""
    rng = random.Random(case["graph_seed"])
    path = os.path.join(scratch, "db.dvz")
    db = DazevizER(path, dim=2, sync_mode="off")
    model = EdgeModel(range(1, case["nodes"] + 1))
    build_single_label_graph(db, case, rng, model)
    check_graph_reads(db, case, model)
    for _ in range(case["rounds"]):
        bulk_removal(db, case, rng, model)
        check_graph_reads(db, case, model)
        step = rng.random()
        if step < 0.2:
            db.compact()
            check_graph_reads(db, case, model)
        elif step < 0.4:
            db.close()
            db = DazevizER(path, dim=2, sync_mode="off")
            check_graph_reads(db, case, model)
    db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=36)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--first-case", type=int, default=0)
    parser.add_argument("--case", type=int, default=None, help="play this case in-process and print it")
    parser.add_argument("--hook-dir", default="")
    parser.add_argument("--exit-case", type=int, default=None, help="play this exit case, then exit normally")
    parser.add_argument("--scratch", default=None, help="the exit case's folder (default: a new one, kept)")
    options = parser.parse_args()
    if options.case is not None and make_case(options.seed, options.case, options.hook_dir)["kind"] == "exit":
        options.exit_case = options.case
    if options.exit_case is not None:
        scratch = options.scratch or tempfile.mkdtemp(prefix="dazevizer-hostile-exit-")
        exit_case_main(options.seed, options.exit_case, options.hook_dir, scratch)
        return
    root = tempfile.mkdtemp(prefix="dazevizer-hostile-")
    try:
        if options.case is not None:
            case = make_case(options.seed, options.case, options.hook_dir)
            print(case["dtype"], "dim", case["dim"], "text index", case["text_index"], "threads", case["threads"])
            for step in case["steps"]:
                print(reprlib.repr(step))
            os.makedirs(os.path.join(root, "case"))
            play(case, os.path.join(root, "case"))
            return
        deadline = time.monotonic() + options.seconds
        index = options.first_case
        while time.monotonic() < deadline:
            fault = run_one(options.seed, index, options.hook_dir, root)
            if fault:
                print(f"FAULT seed={options.seed} case={index}: {fault}", flush=True)
            index += 1
        print(f"cases {index - options.first_case}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
