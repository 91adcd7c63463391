"""The table of `make compare`: which lines it marks, and the ratios and ranges it prints."""

import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "python"))

from compare import chosen_cases  # noqa: E402
from compare_table import Figure, figure_line, render  # noqa: E402

FASTER = Figure("qps", "search", "q/s", "up")
SLOWER = Figure("seconds", "build", "s", "down")
FILES = Figure("files", "files rewritten", "files", "exact")


@pytest.mark.parametrize("figure, base, now, mark", [
    (FASTER, [100, 100, 100], [130, 130, 130], "gain"),
    (FASTER, [100, 100, 100], [70, 70, 70], "LOSS"),
    (SLOWER, [10, 10, 10], [7, 7, 7], "gain"),
    (SLOWER, [10, 10, 10], [13, 13, 13], "LOSS"),
    (SLOWER, [10, 10, 10], [11.4, 11.4, 11.4], ""),
    (SLOWER, [10, 10, 10], [8.6, 8.6, 8.6], ""),
    (SLOWER, [0, 0, 0], [0, 0, 0], ""),
    (SLOWER, [0, 0, 0], [3, 3, 3], "changed (BASE 0)"),
    (Figure("rows", "mean row", "n", "info"), [10, 10, 10], [20, 20, 20], ""),
])
def test_a_measured_line_is_marked_by_its_direction_beyond_fifteen_percent(figure, base, now, mark):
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


def test_an_exact_line_with_an_expected_value_is_marked_even_where_base_agrees():
    log = Figure("unlink", "log beyond its header", "bytes", "exact", expected=0)
    assert figure_line("log", log, [28, 28], [28, 28]).mark == "now is not 0"
    assert figure_line("log", log, [28, 28], [0, 0]).mark == "DIFFERS"


def test_the_table_names_both_builds_and_right_aligns_the_ratio_column():
    lines = [figure_line("index gaussian", FASTER, [100, 110], [150, 160]),
             figure_line("flush", FILES, [1, 1], [1, 1])]
    header, faster, files = render(lines, "283663c", "now").splitlines()
    end = header.index("now ÷ 283663c") + len("now ÷ 283663c")
    assert faster[end - len("1.48"):end] == "1.48" and faster.endswith("gain")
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
