"""The table `make compare` prints: one line per figure with BASE's and now's median over the pairs of
runs, now ÷ BASE with the range of the pairwise ratios, and a mark where the line needs a reader's eye.

A figure's direction says how to read its ratio: "up" (higher is better) and "down" (lower is better)
are marked gain or LOSS beyond ±15%; "exact" figures must equal BASE's in every run (and a figure's
expected value, where it names one), and any difference is marked with the parts that differ; "info"
figures are shown and never marked.
"""

import statistics
from dataclasses import dataclass

BAND = 0.15
ARROWS = {"up": "↑", "down": "↓", "exact": "=", "info": ""}


@dataclass(frozen=True)
class Figure:
    key: str  # the name the case's worker reports the value under
    title: str
    unit: str
    direction: str  # "up", "down", "exact" or "info"
    expected: object = None  # what an exact figure must be whatever BASE gives, if anything

    def label(self):
        return f"{self.title} ({self.unit} {ARROWS[self.direction]})".replace(" )", ")")


@dataclass
class Line:
    case: str
    figure: str
    base: str
    now: str
    ratio: str = ""
    spread: str = ""
    mark: str = ""


def number(value):
    """Three significant figures, thousands grouped from 1,000 on."""
    if value is None:
        return "-"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def ratio_of(now, base):
    """now ÷ base, 1 when both are 0, None when only the base is 0."""
    if base == 0:
        return 1.0 if now == 0 else None
    return now / base


def measured_line(case, figure, base_runs, now_runs):
    """The line of a measured figure: medians, ratio of the medians, range of the pairwise ratios, mark."""
    base, now = statistics.median(base_runs), statistics.median(now_runs)
    line = Line(case, figure.label(), number(base), number(now))
    ratio = ratio_of(now, base)
    pairwise = [r for r in (ratio_of(n, b) for b, n in zip(base_runs, now_runs)) if r is not None]
    line.ratio = "-" if ratio is None else f"{ratio:.2f}"
    if len(pairwise) > 1:
        line.spread = f"{min(pairwise):.2f}–{max(pairwise):.2f}"
    if figure.direction in ("up", "down"):
        line.mark = mark_of(ratio, figure.direction)
    return line


def mark_of(ratio, direction):
    if ratio is None:
        return "changed (BASE 0)"
    if abs(ratio - 1.0) <= BAND:
        return ""
    gained = ratio > 1.0 if direction == "up" else ratio < 1.0
    return "gain" if gained else "LOSS"


def shown(value):
    """An exact figure as printed: a number, a short text, or the number of parts of a mapping."""
    if isinstance(value, dict):
        return f"{len(value)} parts"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return number(value)
    return str(value)


def differing_parts(base, now):
    """The names of a mapping's parts whose values differ between the two, or that only one has."""
    return sorted(name for name in base.keys() | now.keys() if base.get(name) != now.get(name))


def exact_line(case, figure, base_runs, now_runs):
    """The line of an exact figure: every run of both builds must give BASE's first value."""
    base, now = base_runs[0], now_runs[0]
    line = Line(case, figure.label(), shown(base), shown(now), "same" if base == now else "differs")
    reasons = []
    if base != now:
        reasons.append("DIFFERS" + (": " + ", ".join(differing_parts(base, now))
                                    if isinstance(base, dict) and isinstance(now, dict) else ""))
    reasons += [f"{name} varies between runs" for name, runs in (("BASE", base_runs), ("now", now_runs))
                if any(r != runs[0] for r in runs)]
    if figure.expected is not None and now != figure.expected:
        reasons.append(f"now is not {shown(figure.expected)}")
    line.mark = "; ".join(reasons)
    return line


def figure_line(case, figure, base_runs, now_runs):
    if figure.direction == "exact":
        return exact_line(case, figure, base_runs, now_runs)
    return measured_line(case, figure, base_runs, now_runs)


def missing_line(case, figure, why, base_runs=(), now_runs=()):
    """The line of a figure no pair of runs gave, saying why, with the median of whichever side gave it."""
    def side(runs):
        return number(statistics.median(runs)) if runs else "-"
    return Line(case, figure.label(), side(base_runs), side(now_runs), "-", "", why)


def render(lines, base_name, now_name):
    """The table as text, columns padded to their widest cell."""
    header = Line("case", "figure (unit, ↑ higher / ↓ lower is better, = must match)", base_name, now_name,
                  f"{now_name} ÷ {base_name}", "range", "mark")
    cells = [[l.case, l.figure, l.base, l.now, l.ratio, l.spread, l.mark] for l in [header, *lines]]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header.__dict__))]
    right = {2, 3, 4, 5}
    text = []
    for row in cells:
        text.append("  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths)))
                    .rstrip())
    return "\n".join(text)
