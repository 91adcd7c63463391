"""Tables as they are printed and recorded: one per workload, a ratio column (dazevizer ÷ the row's
system, in the unit of the table) and a last line giving dazevizer ÷ the best peer."""

from dataclasses import dataclass, field

US = "dazevizer"


@dataclass
class Table:
    title: str
    columns: list[str]  # shown after the system column
    value: str  # the column the ratio is taken on
    higher_is_better: bool
    peers_for_best: tuple[str, ...] | None = None  # None: every peer counts
    min_recall: float | None = None  # a peer below this recall@10 does not count as the best
    rows: list[tuple[str, dict]] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)

    def add(self, system: str, **cells) -> None:
        self.rows.append((system, cells))

    def ours(self) -> float | None:
        for system, cells in self.rows:
            if system == US and isinstance(cells.get(self.value), (int, float)):
                return float(cells[self.value])
        return None

    def best_peer(self) -> tuple[str, float] | None:
        choose = max if self.higher_is_better else min
        peers = [(system, float(cells[self.value])) for system, cells in self.rows
                 if system != US and isinstance(cells.get(self.value), (int, float)) and cells[self.value] > 0
                 and (self.peers_for_best is None or system in self.peers_for_best)
                 and (self.min_recall is None or cells.get("recall@10", 0.0) >= self.min_recall)]
        return choose(peers, key=lambda p: p[1]) if peers else None

    def render(self) -> str:
        ours = self.ours()
        columns = self.columns + (["note"] if any("note" in cells for _, cells in self.rows) else [])
        header = ["system", *columns, "ratio"]
        lines = []
        for system, cells in self.rows:
            value = cells.get(self.value)
            ratio = f"{ours / value:.2f}" if ours is not None and isinstance(value, (int, float)) and value else "-"
            lines.append([system, *(format_cell(cells.get(c, "-")) for c in columns), ratio])
        widths = [max(len(str(r[i])) for r in [header, *lines]) for i in range(len(header))]
        text = [f"== {self.title}", "  ".join(h.ljust(w) for h, w in zip(header, widths))]
        text += ["  ".join(str(c).ljust(w) for c, w in zip(line, widths)) for line in lines]
        text += [f"   {note}" for note in self.notes]
        best = self.best_peer()
        if ours is not None and best:
            who = "best store peer" if self.peers_for_best else "best peer"
            if self.min_recall is not None:
                who += f" at recall@10 >= {self.min_recall}"
            better = "higher" if self.higher_is_better else "lower"
            text.append(f"ratio dazevizer / {who} ({best[0]}), {self.value}: {ours / best[1]:.2f} "
                        f"({better} is better for dazevizer)")
        return "\n".join(text)


def format_cell(value) -> str:
    if isinstance(value, float):
        if value >= 100:
            return f"{value:,.0f}"
        if value >= 1:
            return f"{value:.2f}"
        return f"{value:.3f}"
    return str(value)
