#!/usr/bin/env python3
"""Shows that `sync-docs.py --check` fails on a guide that disagrees with the benchmark report or
with its example, and that writing mends what the report can answer.

Each case edits a copy of docs/timer.md (which shows an example and marks figures and has no
ratio) or of docs/index.md (ratios) in a temporary directory and runs the checker on the copy.
"""
import importlib.util
import pathlib
import re
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
script = root / "scripts" / "sync-docs.py"
spec = importlib.util.spec_from_file_location("sync_docs", script)
sync_docs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sync_docs)


def first_marked(guide, kind):
    """The first figure or ratio of a guide with its marker, as the guide has it now."""
    for m in sync_docs.figure_marker.finditer((root / "docs" / guide).read_text()):
        if m.group("kind") == kind and m.group("old"):
            return m.group(0), m.group("old")
    raise SystemExit(f"docs/{guide} marks no {kind}")


def other(value):
    """The figure with its first digit changed."""
    return re.sub(r"[0-9]", lambda d: str((int(d.group(0)) + 1) % 10), value, count=1)


FIGURE, FIGURE_VALUE = first_marked("timer.md", "figure")
RATIO, RATIO_VALUE = first_marked("index.md", "ratio")
FIGURE_KEY = FIGURE[FIGURE.index("<!--"):]

# (name, guide, text to replace, replacement, expected check status, text stderr must hold,
#  whether writing restores the original)
cases = [
    ("unchanged", "timer.md", None, None, 0, "", True),
    ("figure changed", "timer.md", FIGURE, other(FIGURE_VALUE) + FIGURE_KEY, 1,
     f"is {other(FIGURE_VALUE)} here, {FIGURE_VALUE} in", True),
    ("figure without its unit", "timer.md", FIGURE, FIGURE_VALUE.split()[0] + FIGURE_KEY, 1,
     f"is {FIGURE_VALUE.split()[0]} here", True),
    ("figure missing", "timer.md", FIGURE, FIGURE_KEY, 1, "is missing here", True),
    ("ratio changed", "index.md", RATIO, other(RATIO_VALUE) + RATIO[len(RATIO_VALUE):], 1,
     f"is {other(RATIO_VALUE)} here, {RATIO_VALUE} in", True),
    ("row the report lacks", "timer.md", FIGURE,
     FIGURE_VALUE + "<!-- figure: chrono / no_row / kelto -->", 1,
     "no median for chrono / no_row / kelto", False),
    ("ratio marker without its second contender", "index.md", RATIO,
     re.sub(r" / [^/]*-->$", " -->", RATIO), 1, "a ratio marker names", False),
    ("example changed", "timer.md", "result = sum;", "result = sum + 1;", 1,
     "differs from the example it shows", True),
]


def run(*args):
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, guide, old, new, status, message, mended in cases:
            original = (root / "docs" / guide).read_text()
            copy = pathlib.Path(tmp) / guide
            text = original
            if old is not None:
                if old not in original:
                    failures.append(f"{name}: docs/{guide} no longer holds {old!r}")
                    continue
                text = original.replace(old, new, 1)
            copy.write_text(text)
            result = run("--check", str(copy))
            if result.returncode != status or message not in result.stderr:
                failures.append(f"{name}: check gave {result.returncode}, wanted {status} with "
                                f"{message!r}; stderr:\n{result.stderr}")
            if copy.read_text() != text:
                failures.append(f"{name}: --check wrote the guide")
            run(str(copy))
            if (copy.read_text() == original) != mended:
                failures.append(f"{name}: writing {'did not restore' if mended else 'changed'} "
                                "the guide")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(cases) - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
