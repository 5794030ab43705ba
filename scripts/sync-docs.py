#!/usr/bin/env python3
"""Copies each example program, and each benchmark figure, into the guides and the README.

Examples: a guide marks the place with a line `<!-- example: examples/<file>.cpp -->`; the fenced
C++ block after it is that file, byte for byte.

Figures: a figure is followed, with nothing between, by a marker naming its place in
bench/results/REPORT.md, which is the only source of the figures it marks:

  258 ns<!-- figure: stacktrace / collect_32_of_40 / kelto -->
  0.54<!-- ratio: stacktrace / collect_32_of_40 / kelto / libunwind_unw_backtrace -->

The fields are the report's area (its `## area` heading), the row (first column of a median table,
`row` or `measure`) and the contender. A figure is the row's median as the report prints it. A
ratio is the first contender's median over the second's, both of one row, computed from the
medians as printed and written with three significant figures (`f"{ratio:.3g}"`, the rule of the
report's own ratio column; from rounded medians it may differ from that column in the last digit).
The text before the marker that looks like a figure (a number, optionally a space and a unit) is
replaced; a marker naming a row or contender the report does not have is an error.

Usage: sync-docs.py [--check] [guide.md ...] (default: docs/*.md and README.md). With --check,
nothing is written and the exit status is 1 when a guide differs from an example it shows or from
a figure of the report (the test docs.examples_match).
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
report_path = root / "bench" / "results" / "REPORT.md"
example_marker = re.compile(r"^<!-- example: (\S+) -->\n(?:\n```cpp\n.*?^```\n)?", re.M | re.S)
# Unit: (scale, dimension); a ratio divides medians of one dimension.
units = {
    "ns": (1e-9, "time"),
    "µs": (1e-6, "time"),
    "ms": (1e-3, "time"),
    "s": (1.0, "time"),
    "MiB": (1.0, "memory"),
    "faults": (1.0, "count"),
}
number = r"[0-9](?:[0-9.,]*[0-9])?(?:e[+-]?[0-9]+)?"
figure_marker = re.compile(
    r"(?P<old>" + number + r"(?: (?:" + "|".join(units) + r"))?)?"
    r"<!-- (?P<kind>figure|ratio): (?P<key>[^>]*?) -->"
)


def report_medians(text):
    """{(area, row, contender): median text} from every median table of the report."""
    medians = {}
    area = None
    in_table = False
    for line in text.splitlines():
        if line.startswith("## "):
            area = line[3:].strip()
            in_table = False
            continue
        if not line.startswith("|"):
            in_table = False
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and cells[1:3] == ["contender", "median"]:
            in_table = cells[0] in ("row", "measure")
            continue
        if not in_table or set(cells[0]) <= set("-:"):
            continue
        key = (area, cells[0], cells[1])
        if key in medians:
            raise SystemExit(f"{report_path}: {' / '.join(key)} appears twice")
        medians[key] = cells[2]
    return medians


def quantity(median):
    """The median as (value in its dimension's base unit, dimension)."""
    value, _, unit = median.partition(" ")
    if unit not in units:
        raise KeyError(f"the report's median {median!r} has a unit this script does not know")
    scale, dimension = units[unit]
    return float(value) * scale, dimension


def figure_for(kind, key, medians):
    """The report's text for a marker, or raises KeyError with what is missing."""
    fields = [f.strip() for f in key.split(" / ")]
    if kind == "figure":
        if len(fields) != 3:
            raise KeyError(f"a figure marker names area / row / contender, not {key!r}")
        if tuple(fields) not in medians:
            raise KeyError(f"no median for {key} in the report")
        return medians[tuple(fields)]
    if len(fields) != 4:
        raise KeyError(f"a ratio marker names area / row / contender / contender, not {key!r}")
    area, row, a, b = fields
    for c in (a, b):
        if (area, row, c) not in medians:
            raise KeyError(f"no median for {area} / {row} / {c} in the report")
    (x, kx), (y, ky) = quantity(medians[(area, row, a)]), quantity(medians[(area, row, b)])
    if kx != ky:
        raise KeyError(f"{key}: the medians have different units")
    return f"{x / y:.3g}"


def synced(text, medians, errors, name):
    def block(m):
        source = (root / m.group(1)).read_text()
        return f"<!-- example: {m.group(1)} -->\n\n```cpp\n{source}```\n"

    def figure(m):
        line = text.count("\n", 0, m.start()) + 1
        try:
            value = figure_for(m.group("kind"), m.group("key"), medians)
        except KeyError as e:
            errors.append((False, f"{name}:{line}: {e.args[0]}"))
            return m.group(0)
        if m.group("old") != value:
            where = report_path.relative_to(root)
            message = (
                f"{name}:{line}: {m.group('kind')} {m.group('key')} is "
                f"{m.group('old') or 'missing'} here, {value} in {where}"
            )
            errors.append((True, message))
        return value + m.group(0)[len(m.group("old") or "") :]

    shown = example_marker.sub(block, text)
    if shown != text:
        errors.append((True, f"{name}: differs from the example it shows"))
    text = shown
    return figure_marker.sub(figure, text)


def main():
    args = sys.argv[1:]
    check = "--check" in args
    files = [pathlib.Path(a).resolve() for a in args if a != "--check"]
    guides = files or sorted((root / "docs").glob("*.md")) + [root / "README.md"]
    medians = report_medians(report_path.read_text())
    stale, bad_markers = [], []
    for guide in guides:
        text = guide.read_text()
        name = guide.relative_to(root) if guide.is_relative_to(root) else guide
        errors = []
        new = synced(text, medians, errors, name)
        # A figure that differs is fixed when writing; a marker the report cannot answer is not.
        bad_markers += [e for fixable, e in errors if not fixable]
        if new != text:
            stale.append((name, [e for fixable, e in errors if fixable]))
            if not check:
                guide.write_text(new)
    for e in bad_markers:
        print(e, file=sys.stderr)
    if check and stale:
        for name, differences in stale:
            for e in differences:
                print(e, file=sys.stderr)
            print(f"{name}: run scripts/sync-docs.py", file=sys.stderr)
        return 1
    return 1 if bad_markers else 0


if __name__ == "__main__":
    sys.exit(main())
