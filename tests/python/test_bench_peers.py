"""The dazevizer side of bench/peers runs end to end on a small set, so the benchmark keeps working as
the module changes (the peers themselves are installed only by `make bench-peers`)."""

import importlib.machinery
import os
import subprocess
import sys
import types

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Runs the benchmark, which times its workloads.
pytestmark = pytest.mark.serial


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


def test_a_load_past_its_budget_stops_and_its_system_runs_nothing_further(tmp_path):
    out = tmp_path / "tables.txt"
    done = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "peers", "run.py"), "--smoke",
                           "--load-budget", "600,dazevizer=0", "--workloads", "load,reopen,search",
                           "--workdir", str(tmp_path), "--out", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    tables = out.read_text().split("\n== ")[1:]
    assert [table.split(".", 1)[0] for table in tables] == ["1"], tables
    assert "stopped: time budget passed" in tables[0] and "(0 rows in)" in tables[0], tables[0]


def test_exact_truth_in_blocks_matches_a_full_sort(monkeypatch):
    loader = importlib.machinery.SourceFileLoader("peers_data", os.path.join(ROOT, "bench", "peers", "data.py"))
    data = types.ModuleType(loader.name)
    loader.exec_module(data)
    monkeypatch.setattr(data, "SCORE_BLOCK", 3 * 997)  # 3 queries a block, the last block short
    rng = np.random.default_rng(3)
    vectors = data.unit_rows(rng.standard_normal((997, 8)).astype(np.float32))
    queries = data.unit_rows(rng.standard_normal((20, 8)).astype(np.float32))
    scores = queries @ vectors.T
    assert (data.exact_top10(vectors, queries) == np.argsort(-scores, axis=1)[:, :10]).all()
    subset = np.arange(1, 997, 7)
    want = subset[np.argsort(-scores[:, subset], axis=1)[:, :10]]
    assert (data.exact_top10(vectors, queries, subset) == want).all()
    few = data.exact_top10(vectors, queries, np.array([5, 9]))
    assert set(few[0, :2]) == {5, 9} and (few[:, 2:] == -1).all()
