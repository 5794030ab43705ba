#!/usr/bin/env python3
"""Copies each example program into the guides (and the README) that show it.

A guide marks the place with a line `<!-- example: examples/<file>.cpp -->`; the fenced C++ block
after it is that file, byte for byte. With --check, nothing is written and the exit status is 1
when a guide differs from its file (the test docs.examples_match).
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
marker = re.compile(r"^<!-- example: (\S+) -->\n(?:\n```cpp\n.*?^```\n)?", re.M | re.S)


def synced(text):
    def block(m):
        source = (root / m.group(1)).read_text()
        return f"<!-- example: {m.group(1)} -->\n\n```cpp\n{source}```\n"

    return marker.sub(block, text)


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for guide in sorted((root / "docs").glob("*.md")) + [root / "README.md"]:
        text = guide.read_text()
        new = synced(text)
        if new != text:
            stale.append(guide.relative_to(root))
            if not check:
                guide.write_text(new)
    if check and stale:
        for g in stale:
            print(f"{g}: differs from the example it shows; run scripts/sync-docs.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
