"""Running out of memory raises MemoryError saying what ran out: the method and, where the binding
knows it, the size asked. Each case runs in a child whose address space is capped just above what the
call needs (a SET statement running out anywhere: test_iql.py)."""
import json

import pytest
from conftest import run_child

SETUP = """
import json, tempfile
from dazevizer import DazevizER
db = DazevizER(tempfile.mkdtemp() + "/db", dim=4)
for i in range(40):
    db.insert([1.0, 0.0, 0.0, float(i)], {"i": i})

def answer(call):
    try:
        call()
        return "done"
    except MemoryError as error:
        return str(error)
"""

OUT_OF_MEMORY = "内存不足 (Out of memory): "


@pytest.mark.parametrize("code, expected", [
    ("""
    text = "word " * (20 << 20)
    cap_address_space(150 << 20)
    print(json.dumps([answer(lambda: db.index_text(1, text))]))
    """, [OUT_OF_MEMORY + "index_text"]),
    # Rows whose payloads are too large to become Python objects.
    ("""
    big = "x" * (7 << 20)
    for i in range(8):
        db.update_payload(i + 1, {"big": big})
    del big
    cap_address_space(40 << 20)
    print(json.dumps([answer(lambda: db.iql("MATCH (n) RETURN n"))]))
    """, [OUT_OF_MEMORY + "iql"]),
    # The converted batch would take 10^6 rows of 24 bytes and 4 floats each.
    ("""
    queries = [[1.0, 0.0, 0.0, 0.0]] * 10**6
    cap_address_space(50 << 20)
    print(json.dumps([answer(lambda: db.search_batch(queries))]))
    """, [OUT_OF_MEMORY + "search_batch，请求 40000000 字节 (asked for 40000000 bytes)"]),
    ("""
    with db.transaction() as tx:
        vector = [1.0] * (40 << 20)
        cap_address_space(100 << 20)
        print(json.dumps([answer(lambda: tx.insert(vector, None))]))
    """, [OUT_OF_MEMORY + "Transaction.insert，请求 167772160 字节 (asked for 167772160 bytes)"]),
])
def test_memory_error_says_what_ran_out(code, expected):
    result = run_child(SETUP + code.replace("\n    ", "\n"), timeout=300)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected
