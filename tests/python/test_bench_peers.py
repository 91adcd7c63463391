"""The dazevizer side of bench/peers runs end to end on a small set, so the benchmark keeps working as
the module changes (the peers themselves are installed only by `make bench-peers`)."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_smoke_run_prints_every_workload_with_a_dazevizer_row(tmp_path):
    out = tmp_path / "tables.txt"
    done = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "peers", "run.py"), "--smoke",
                           "--workdir", str(tmp_path), "--out", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    tables = out.read_text().split("\n== ")[1:]
    titles = [table.split(".", 1)[0] for table in tables]
    assert titles == ["1", "2", "3", "4", "5", "6a", "6b", "6c", "6d", "6e", "7"], done.stdout
    for table in tables:
        rows = [line.split() for line in table.splitlines()[2:] if line.startswith("dazevizer")]
        assert len(rows) == 1 and "failed" not in table and "not offered" not in table, table
    search = next(t for t in tables if t.startswith("3."))
    recall = float(search.splitlines()[2].split()[2])
    assert recall >= 0.95, search
