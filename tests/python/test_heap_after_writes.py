"""What the heap keeps once a large write is done: the room the table holds, not the buffers the write
needed. Each case runs in a child of its own, glibc's heap in use measured around the writes."""
import ctypes
import json
import textwrap

import pytest

from conftest import run_child

HEAP = """
import ctypes, json, os, sys, tempfile
from dazevizer import DazevizER

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap_in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

path = tempfile.mkdtemp() + "/db"
"""

MIB = 1 << 20


def heap_growth(code):
    if not hasattr(ctypes.CDLL(None), "mallinfo2"):
        pytest.skip("glibc's mallinfo2 is not there")
    result = run_child(HEAP + textwrap.dedent(code), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout)


def test_a_commit_of_a_million_links_over_ten_pairs_leaves_the_heap_as_the_table_needs():
    growth = heap_growth("""
        db = DazevizER(path, dim=2)
        ids = db.batch_insert([[1.0, float(i)] for i in range(20)], [None] * 20)
        pairs = list(zip(ids[:10], ids[10:]))
        db.link(ids[0], ids[19], "warm", 1.0)
        before = heap_in_use()
        with db.transaction() as tx:
            for i in range(1_000_000):
                tx.link(*pairs[i % 10], "x", float(i % 7))
        db.link(ids[1], ids[18], "small", 1.0)
        print(json.dumps(heap_in_use() - before))
    """)
    # Ten edges and a label hold a few hundred bytes; the log's buffers for the commit were megabytes.
    assert growth < MIB, f"{growth / MIB:.2f} MiB kept"


def test_flushes_keep_no_more_heap_than_the_estimate_counts():
    # The first flush signs every row (a bit an element, kept for later flushes and searches, which
    # then sign only the rows that changed): the estimate counts them. Nothing else may stay.
    (before, est_before), *afters = heap_growth("""
        db = DazevizER(path, dim=4)
        for start in range(0, 100_000, 10_000):
            db.batch_insert([[float(i), 1.0, 2.0, 3.0] for i in range(start, start + 10_000)],
                            [{"i": i, "tag": f"t{i % 10}"} for i in range(start, start + 10_000)])
        main_file = lambda: max(os.path.getsize(os.path.join(os.path.dirname(path), f))
                                for f in os.listdir(os.path.dirname(path)))
        measures = [(heap_in_use(), db.estimated_memory())]
        for flush in range(3):
            db.insert([1.0, 2.0, 3.0, 4.0], {"i": -flush})
            db.flush()
            measures.append((heap_in_use(), db.estimated_memory()))
        db.compact()
        measures.append((heap_in_use(), db.estimated_memory()))
        assert main_file() > 20_000_000, main_file()
        print(json.dumps(measures))
    """)
    for step, (after, est_after) in enumerate(afters):
        uncounted = (after - before) - (est_after - est_before)
        assert abs(uncounted) <= 0.05 * before, f"step {step}: {uncounted / MIB:.1f} MiB beyond the estimate"


def test_two_flushes_of_a_main_file_of_tens_of_megabytes_leave_the_heap_as_it_was():
    before, *afters = heap_growth("""
        db = DazevizER(path, dim=4)
        for start in range(0, 100_000, 10_000):
            db.batch_insert([[float(i), -1.0, 2.0, -3.0] for i in range(start, start + 10_000)],
                            [{"i": i, "tag": f"t{i % 10}"} for i in range(start, start + 10_000)])
        measures = [heap_in_use()]
        db.flush()
        measures.append(heap_in_use())
        db.insert([1.0, 2.0, 3.0, 4.0], {"i": -1})
        db.flush()
        measures.append(heap_in_use())
        assert os.path.getsize(path) > 20_000_000, os.path.getsize(path)
        print(json.dumps(measures))
    """)
    for flush, after in enumerate(afters, 1):
        assert abs(after - before) <= 0.05 * before, f"flush {flush}: {(after - before) / MIB:+.1f} MiB"
