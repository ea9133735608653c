"""Rows of the summary table and how it is printed."""

import textwrap
from dataclasses import dataclass, asdict


@dataclass
class Row:
    scenario: str
    sent: str
    expected: str
    happened: str
    ok: bool

    def to_dict(self):
        return asdict(self)


COLUMNS = (("scenario", 22), ("sent", 44), ("expected", 38), ("happened", 52))


def print_table(rows, out):
    def cells(values):
        wrapped = [textwrap.wrap(v, w) or [""] for v, (_, w) in zip(values, COLUMNS)]
        for i in range(max(map(len, wrapped))):
            out.write(" | ".join((w[i] if i < len(w) else "").ljust(width)
                                 for w, (_, width) in zip(wrapped, COLUMNS)))
            out.write("\n")

    cells([name for name, _ in COLUMNS] + [])
    out.write("-+-".join("-" * w for _, w in COLUMNS) + "\n")
    for row in rows:
        mark = "PASS " if row.ok else "FAIL "
        cells([mark + row.scenario, row.sent, row.expected, row.happened])
        out.write("\n")


def print_markdown(rows, out):
    out.write("| scenario | sent | expected | happened | result |\n|---|---|---|---|---|\n")
    for r in rows:
        cells = [c.replace("|", "\\|") for c in (r.scenario, r.sent, r.expected, r.happened)]
        out.write("| " + " | ".join(cells) + f" | {'pass' if r.ok else 'FAIL'} |\n")
