#!/usr/bin/env python3
"""Shows that `sync-docs.py --check` fails on a guide that disagrees with the benchmark report or
with its example, and that writing mends what the report can answer.

Each case edits a copy of docs/timer.md (which shows an example and marks figures and has no
ratio) or of docs/index.md (ratios) in a temporary directory and runs the checker on the copy.
"""
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
script = root / "scripts" / "sync-docs.py"

FIGURE = "1.45 µs<!-- figure: chrono / cpu_timer_elapsed / kelto -->"
RATIO = "1.06<!-- ratio: chrono / steady_now / kelto / clock_gettime -->"

# (name, guide, text to replace, replacement, expected check status, text stderr must hold,
#  whether writing restores the original)
cases = [
    ("unchanged", "timer.md", None, None, 0, "", True),
    ("figure changed", "timer.md", FIGURE, FIGURE.replace("1.45", "1.46"), 1,
     "is 1.46 µs here, 1.45 µs in", True),
    ("figure in another unit", "timer.md", FIGURE, FIGURE.replace("1.45 µs", "1457 ns"), 1,
     "is 1457 ns here, 1.45 µs in", True),
    ("figure missing", "timer.md", FIGURE, FIGURE.replace("1.45 µs", ""), 1,
     "is missing here", True),
    ("ratio changed", "index.md", RATIO, RATIO.replace("1.06", "1.09"), 1,
     "is 1.09 here, 1.06 in", True),
    ("row the report lacks", "timer.md", FIGURE, FIGURE.replace("cpu_timer_elapsed", "no_row"), 1,
     "no median for chrono / no_row / kelto", False),
    ("ratio marker without its second contender", "index.md", RATIO,
     RATIO.replace(" / clock_gettime", ""), 1, "a ratio marker names", False),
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
