"""The table of `make compare`: which lines it marks, and the ratios and ranges it prints."""

import math
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "python"))

from compare import chosen_cases, table_lines  # noqa: E402
from compare_table import Figure, figure_line, render, run_line  # noqa: E402

FASTER = Figure("qps", "search", "q/s", "up")
SLOWER = Figure("seconds", "build", "s", "down")
FILES = Figure("files", "files rewritten", "files", "exact")
SHORT = Figure("flush_ms", "flush", "ms", "down")
HEAP = Figure("heap", "heap per edge", "B", "down")


@pytest.mark.parametrize("figure, base, now, mark", [
    (FASTER, [100, 100, 100], [130, 130, 130], "gain (3 pairs)"),
    (FASTER, [100, 100, 100], [70, 70, 70], "LOSS (3 pairs)"),
    (SLOWER, [10, 10, 10], [7, 7, 7], "gain (3 pairs)"),
    (SLOWER, [10, 10, 10], [13, 13, 13], "LOSS (3 pairs)"),
    (SLOWER, [10], [13], "LOSS (1 pair)"),
    (SLOWER, [10, 10, 10], [11.4, 11.4, 11.4], ""),
    (SLOWER, [10, 10, 10], [8.6, 8.6, 8.6], ""),
    # On the band's edge, on either side of 1, is not beyond it.
    (FASTER, [100, 100, 100], [85, 85, 85], ""),
    (FASTER, [100, 100, 100], [115, 115, 115], ""),
    (SLOWER, [10, 10, 10], [8.5, 8.5, 8.5], ""),
    (SLOWER, [10, 10, 10], [11.5, 11.5, 11.5], ""),
    # The median ratio is beyond the band but one pair is not: no mark, whichever side of 1 it lies.
    (SLOWER, [10, 10, 10], [13, 13, 10.5], ""),
    (SLOWER, [10, 10, 10], [7, 7, 9.5], ""),
    # The pairs fall on both sides of 1: the median ratio is the shared machine's.
    (SLOWER, [10, 10, 10], [13.5, 13.5, 9.5], "noise"),
    (FASTER, [100, 100, 100, 100, 100], [74, 118, 70, 72, 75], "noise"),
    (HEAP, [0, 0, 0], [0, 0, 0], ""),
    (HEAP, [0, 0, 0], [3, 3, 3], "changed (BASE 0)"),
    (Figure("rows", "mean row", "n", "info"), [10, 10, 10], [20, 20, 20], ""),
])
def test_a_measured_line_is_marked_only_where_every_pair_lies_beyond_fifteen_percent(figure, base, now, mark):
    assert figure_line("case", figure, base, now).mark == mark


TOO_SMALL = "too small to judge (under 3 ms)"


@pytest.mark.parametrize("figure, base, now, mark", [
    (SHORT, [0.2, 0.2], [0.1, 0.1], TOO_SMALL),
    (SHORT, [2.0, 2.0], [2.1, 2.1], TOO_SMALL),
    (Figure("s", "reopen", "s", "down"), [0.0012, 0.0012], [0.002, 0.002], TOO_SMALL),
    # One side long enough to time steadily: the line is judged.
    (SHORT, [0.2, 0.2], [40, 40], "LOSS (2 pairs)"),
    # A median of many timed rounds spans them all.
    (Figure("insert_ms", "insert", "ms", "down", spans=50), [0.2, 0.2], [0.1, 0.1], "gain (2 pairs)"),
    (Figure("insert_ms", "insert", "ms", "down", spans=20), [0.14, 0.14], [0.1, 0.1], TOO_SMALL),
    # Means per operation over many operations are given in µs and never count as short.
    (Figure("insert_us", "insert", "µs", "down"), [2.0, 2.0], [4.0, 4.0], "LOSS (2 pairs)"),
])
def test_a_timing_too_short_to_time_steadily_is_marked_so_instead_of_judged(figure, base, now, mark):
    assert figure_line("case", figure, base, now).mark == mark


def test_the_ratio_is_of_the_medians_and_the_range_of_the_pairs():
    # One pair far out moves the range, not the median; the pairs are taken in order, not sorted apart.
    line = figure_line("index", SLOWER, [10.0, 20.0, 10.0], [11.0, 10.0, 12.0])
    assert (line.base, line.now, line.ratio, line.spread) == ("10", "11", "1.10", "0.50–1.20")
    assert line.figure == "build (s ↓)"


@pytest.mark.parametrize("base, now, ratio, mark", [
    ([3, 3], [3, 3], "same", ""),
    ([3, 3], [2, 2], "differs", "DIFFERS"),
    ([3, 3], [3, 4], "same", "now varies between runs"),
    ([{"a": "x", "b": "y"}], [{"a": "x", "b": "z", "c": "w"}], "differs", "DIFFERS: b, c"),
])
def test_an_exact_line_must_match_base_in_every_run(base, now, ratio, mark):
    line = figure_line("flush", FILES, base, now)
    assert (line.ratio, line.mark) == (ratio, mark)


@pytest.mark.parametrize("base, now, mark", [
    ([0, 0], [0, 0], ""),
    ([28, 28], [0, 0], "fixed in now"),
    ([0, 0], [28, 28], "BROKEN in now"),
    ([28, 28], [28, 28], "neither is 0"),
    ([28, 28], [14, 14], "DIFFERS, neither is 0"),
    ([28, 28], [0, 28], "fixed in now; now varies between runs"),
])
def test_an_exact_line_with_an_expected_value_says_which_side_holds_it(base, now, mark):
    log = Figure("unlink", "log beyond its header", "bytes", "exact", expected=0)
    assert figure_line("log", log, base, now).mark == mark


@pytest.mark.parametrize("base, now, shown, ratio, mark", [
    ([math.inf, math.inf], [0.3, 0.32], ("> 60", "0.31"), "< 0.005", "BASE stopped at the 60 s limit"),
    ([4.0, 4.2], [math.inf, math.inf], ("4.1", "> 60"), "> 14.63", "now stopped at the 60 s limit"),
    ([math.inf, math.inf], [math.inf, math.inf], ("> 60", "> 60"), "-", "BASE and now stopped at the 60 s limit"),
    # Stopped in one run of three: the median is a run that ended.
    ([50.0, math.inf, 40.0], [5.0, 5.0, 5.0], ("50", "5"), "0.10", "BASE stopped at the 60 s limit"),
    # Every run of BASE failed for another reason: nothing to bound.
    ([], [math.inf], ("-", "> 60"), "-", "now stopped at the 60 s limit"),
])
def test_a_case_a_side_ran_out_of_time_in_shows_its_whole_run_as_a_bound(base, now, shown, ratio, mark):
    line = run_line("in-degree, largest", 60, base, now)
    assert ((line.base, line.now), line.ratio, line.mark) == (shown, ratio, mark)


def test_a_case_one_side_failed_shows_what_the_other_side_gave_measured_or_exact():
    case = SimpleNamespace(name="exact", timeout=900, figures=(FILES, SLOWER))
    results = {("BASE", "exact"): [None, None], ("now", "exact"): [{"files": {"a.idb": "1f", "a.vec": "2e"},
                                                                     "seconds": 3.0}] * 2}
    errors = {("BASE", "exact"): ["ModuleNotFoundError: No module named 'dazevizer'"]}
    files, build = table_lines([("BASE", ""), ("now", "")], [case], False, results, errors, {})
    assert (files.base, files.now, files.ratio) == ("-", "2 parts", "-")
    assert files.mark == "BASE failed: ModuleNotFoundError: No module named 'dazevizer'"
    assert (build.base, build.now) == ("-", "3")


def test_a_stopped_case_leads_with_its_whole_run_and_keeps_the_figures_the_other_side_gave():
    case = SimpleNamespace(name="hub", timeout=60, figures=(SLOWER, HEAP))
    results = {("BASE", "hub"): [None, None], ("now", "hub"): [{"seconds": 0.3, "heap": 150}] * 2}
    errors = {("BASE", "hub"): ["stopped after 60 s"]}
    seconds = {("BASE", "hub"): [math.inf, math.inf], ("now", "hub"): [2.0, 2.4]}
    run, build, heap = table_lines([("BASE", ""), ("now", "")], [case], False, results, errors, seconds)
    assert (run.base, run.now, run.ratio) == ("> 60", "2.2", "< 0.04")
    assert (build.now, build.ratio, build.mark) == ("0.3", "-", "BASE failed: stopped after 60 s")
    assert heap.now == "150"


def test_the_table_names_both_builds_and_right_aligns_the_ratio_column():
    lines = [figure_line("index gaussian", FASTER, [100, 110], [150, 160]),
             figure_line("flush", FILES, [1, 1], [1, 1])]
    header, faster, files = render(lines, "283663c", "now").splitlines()
    end = header.index("now ÷ 283663c") + len("now ÷ 283663c")
    assert faster[end - len("1.48"):end] == "1.48" and faster.endswith("gain (2 pairs)")
    assert files[end - len("same"):end] == "same"


@pytest.mark.parametrize("names, chosen", [
    ("index u64", ["index u64"]),
    ("flush, close, reopen", ["flush, close, reopen"]),
    ("out-degree", ["out-degree"]),
    ("out-degree, largest,index u64", ["index u64", "out-degree, largest"]),
    ("out-degree,out-degree, largest", ["out-degree", "out-degree, largest"]),
    ("flush", []),
])
def test_cases_are_chosen_by_their_whole_names_commas_and_all(names, chosen):
    cases = [SimpleNamespace(name=n) for n in ["index u64", "flush, close, reopen", "out-degree", "out-degree, largest"]]
    assert [c.name for c in chosen_cases(cases, names)] == chosen


def test_a_base_older_than_the_battery_is_refused_before_anything_is_exported():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    older = subprocess.run(["git", "rev-parse", "--verify", "--quiet", "283663c~1^{commit}"], cwd=root,
                           capture_output=True, text=True)
    if older.returncode != 0:
        pytest.skip("not a checkout that holds the battery's earliest commit")
    sha = older.stdout.strip()
    done = subprocess.run([os.path.join(root, "scripts", "compare"), sha, "build/python"], cwd=root,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert "283663c" in done.stderr and "BASE" in done.stderr
    assert not os.path.exists(os.path.join(root, "build-compare", sha))


def test_the_help_says_what_the_command_does_in_whole_sentences():
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "python", "compare.py")
    done = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True, timeout=30)
    description = " ".join(done.stdout.split("\n\n")[1].split())
    assert description.startswith("Two builds of the module side by side") and description.endswith(".")
