"""The table `make compare` prints: one line per figure with BASE's and now's median over the pairs of
runs, now ÷ BASE with the range of the pairwise ratios, and a mark where the line needs a reader's eye.

A figure's direction says how to read its ratio: "up" (higher is better) and "down" (lower is better)
are marked gain or LOSS where every pair's ratio lies beyond ±15% on the same side, with the number of
pairs the mark rests on; a ratio beyond the band whose range crosses 1 is marked noise, and a timing
both builds made too short for the shared machine to time steadily is marked as too small to judge
whatever its ratio.
"exact" figures must equal BASE's in every run; where a figure names the value it must have, a
difference says which side has it ("fixed in now", "BROKEN in now"). "info" figures are shown and
never marked. A case a side ran out of time in gets a line of its whole run, the stopped side's as
more than the limit and now ÷ BASE as a bound.
"""

import math
import statistics
from dataclasses import dataclass

BAND = 0.15
ARROWS = {"up": "↑", "down": "↓", "exact": "=", "info": ""}
# Milliseconds in a unit that times one span (a best of several is still one span); means per
# operation over many operations are given in µs and never count as short.
SPAN_MS = {"s": 1000.0, "ms": 1.0}
# On a shared machine a span shorter than this swings by more than the band from run to run.
SHORTEST_SPAN_MS = 3.0


@dataclass(frozen=True)
class Figure:
    key: str  # the name the case's worker reports the value under
    title: str
    unit: str
    direction: str  # "up", "down", "exact" or "info"
    expected: object = None  # what an exact figure must be whatever BASE gives, if anything
    spans: int = 1  # timed spans a value in s or ms is the median of

    def label(self):
        return f"{self.title} ({self.unit} {ARROWS[self.direction]})".replace(" )", ")")

    def too_short(self, value):
        """Whether a value of this figure times too little to judge: its spans together under SHORTEST_SPAN_MS."""
        return self.unit in SPAN_MS and value * self.spans * SPAN_MS[self.unit] < SHORTEST_SPAN_MS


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


def ratio_text(ratio):
    """Two decimals, or one significant figure below 0.01."""
    return f"{ratio:.2f}" if ratio >= 0.01 else f"{ratio:.1g}"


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
        if figure.too_short(max(base, now)):
            line.mark = f"too small to judge (under {SHORTEST_SPAN_MS:g} ms)"
        else:
            line.mark = mark_of(ratio, pairwise, figure.direction)
    return line


def beyond_band(ratio):
    """Whether a ratio lies beyond ±BAND; one on the edge (85 against 100 as well as 115) does not,
    whatever the rounding of its subtraction."""
    return round(abs(ratio - 1.0), 9) > BAND


def mark_of(ratio, pairwise, direction):
    """gain or LOSS where every pair lies beyond the band on the same side, noise where the median ratio
    is beyond it but the pairs lie on both sides of 1, nothing otherwise."""
    if ratio is None:
        return "changed (BASE 0)"
    if not beyond_band(ratio):
        return ""
    if min(pairwise) < 1.0 < max(pairwise):
        return "noise"
    if not all(beyond_band(r) for r in pairwise):
        return ""
    gained = ratio > 1.0 if direction == "up" else ratio < 1.0
    return f"{'gain' if gained else 'LOSS'} ({len(pairwise)} pair{'s' if len(pairwise) > 1 else ''})"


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
    """The line of an exact figure: every run of both builds must give BASE's first value, and the
    figure's expected value where it names one."""
    base, now = base_runs[0], now_runs[0]
    line = Line(case, figure.label(), shown(base), shown(now), "same" if base == now else "differs")
    reasons = [exact_verdict(figure.expected, base, now)]
    reasons += [f"{name} varies between runs" for name, runs in (("BASE", base_runs), ("now", now_runs))
                if any(r != runs[0] for r in runs)]
    line.mark = "; ".join(reason for reason in reasons if reason)
    return line


def exact_verdict(expected, base, now):
    """What an exact line says of BASE's and now's values: nothing when all is well, else which side
    holds the expected value, or, for a figure that names none, which parts differ."""
    if expected is None:
        if base == now:
            return ""
        both_mappings = isinstance(base, dict) and isinstance(now, dict)
        return "DIFFERS" + (": " + ", ".join(differing_parts(base, now)) if both_mappings else "")
    if base == now:
        return "" if now == expected else f"neither is {shown(expected)}"
    if now == expected:
        return "fixed in now"
    if base == expected:
        return "BROKEN in now"
    return f"DIFFERS, neither is {shown(expected)}"


def figure_line(case, figure, base_runs, now_runs):
    if figure.direction == "exact":
        return exact_line(case, figure, base_runs, now_runs)
    return measured_line(case, figure, base_runs, now_runs)


def missing_line(case, figure, why, base_runs=(), now_runs=()):
    """The line of a figure no pair of runs gave, saying why, with whatever the side that gave it gave:
    the median of a measured figure, the first value of an exact one (a digest mapping has no median)."""
    def side(runs):
        if not runs:
            return "-"
        return shown(runs[0]) if figure.direction == "exact" else number(statistics.median(runs))
    return Line(case, figure.label(), side(base_runs), side(now_runs), "-", "", why)


def run_line(case, limit, base_seconds, now_seconds):
    """The line of a case a side ran out of time in: the median of each side's whole runs, a stopped
    run counting as endless (math.inf), so a side stopped in half its runs or more shows as more than
    the limit and now ÷ BASE as the bound the limit gives."""
    base, now = (statistics.median(runs) if runs else None for runs in (base_seconds, now_seconds))

    def side(value):
        return "-" if value is None else f"> {limit:g}" if math.isinf(value) else number(value)

    if base is None or now is None or math.isinf(base) and math.isinf(now):
        ratio = "-"
    elif math.isinf(base):
        ratio = f"< {ratio_text(now / limit)}"
    elif math.isinf(now):
        ratio = f"> {ratio_text(limit / base)}"
    else:
        ratio = ratio_text(now / base)
    stopped = [name for name, runs in (("BASE", base_seconds), ("now", now_seconds)) if math.inf in runs]
    why = f"{' and '.join(stopped)} stopped at the {limit:g} s limit" if stopped else ""
    return Line(case, "the whole run in a fresh process (s ↓)", side(base), side(now), ratio, "", why)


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
