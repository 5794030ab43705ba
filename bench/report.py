#!/usr/bin/env python3
"""Writes bench/results/REPORT.md and one ratio chart per area from Google Benchmark JSON files.

Each JSON file is one area (its file name without .json). Benchmark names are
"<row>/<contender>[/...]"; the collection's contender names start with "kelto". Repetitions give a
"median" aggregate, which is what the report uses. Extra tables (for example memory) may be
supplied as Markdown files in the raw folder named <area>.extra.md; they are appended to the area.
"""
import datetime
import json
import math
import os
import pathlib
import platform
import re
import subprocess
import sys

RAW = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "bench/results/raw")
OUT = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "bench/results")


def load(path):
    data = json.loads(path.read_text())
    rows = {}  # row -> contender -> (ns, items_per_second)
    order = []
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and b.get("repetitions", 1) > 1:
            continue
        name = b.get("run_name", b["name"])
        parts = [p for p in name.split("/") if not re.match(r"^(real_time|threads:\d+|min_time:.*|repeats:\d+)$", p)]
        # Arguments Google Benchmark appends (".../kelto/64") are not contenders.
        while len(parts) > 2 and parts[-1].isdigit():
            parts.pop()
        if len(parts) < 2:
            continue
        row, contender = "/".join(parts[:-1]), parts[-1]
        unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        ns = b["real_time"] * unit
        if "items_per_second" in b and b.get("threads", 1) > 1:
            # Threaded rows: time per operation over all threads, from the throughput.
            ns = 1e9 / b["items_per_second"]
        if row not in rows:
            rows[row] = {}
            order.append(row)
        rows[row][contender] = ns
    return data.get("context", {}), order, rows


def ratio_row(contenders):
    ours = {c: t for c, t in contenders.items() if c.startswith("kelto")}
    peers = {c: t for c, t in contenders.items() if not c.startswith("kelto")}
    if not ours or not peers:
        return None
    best_ours = min(ours.items(), key=lambda kv: kv[1])
    best_peer = min(peers.items(), key=lambda kv: kv[1])
    return best_ours, best_peer, best_ours[1] / best_peer[1]


def display_unit(rows):
    """The largest of s, ms, us and ns in which every time of an area is at least 1."""
    smallest = min(t for contenders in rows.values() for t in contenders.values())
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if smallest >= scale:
            return unit, scale
    return "ns", 1.0


def chart(area, order, rows):
    points = []
    for row in order:
        r = ratio_row(rows[row])
        if r:
            points.append((row, r[2]))
    if not points:
        return None
    dat = OUT / f"{area}.dat"
    png = OUT / f"{area}.png"
    dat.write_text("".join(f'"{row}" {ratio:.4f}\n' for row, ratio in points))
    height = max(420, 40 * len(points) + 120)
    width = max(900, 36 * len(points) + 200)
    ratios = [r for _, r in points]
    # Ratios spanning more than a factor of 30 are drawn on a logarithmic axis, so that the small
    # ones stay readable beside the large ones.
    if max(ratios) / min(ratios) > 30:
        low = 10 ** math.floor(math.log10(min(min(ratios), 1) / 2))
        axis = f"set logscale y\nset yrange [{low}:*]"
        title = f"{area}: time of kelto / time of the best peer, logarithmic (below 1: kelto leads)"
    else:
        axis = "set yrange [0:*]"
        title = f"{area}: time of kelto / time of the best peer (below 1: kelto leads)"
    script = f"""
set terminal pngcairo size {width},{height} font "sans,10"
set termoption noenhanced
set rmargin 14
set output "{png}"
set title "{title}"
set style fill solid 0.8
set boxwidth 0.6
{axis}
set xtics rotate by -30
set grid ytics
set key off
plot "{dat}" using 0:2:($2 <= 1 ? 0x2e8b57 : 0xcd5c5c):xtic(1) with boxes lc rgb variable, 1 with lines lc rgb "black" dt 2
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    dat.unlink()
    return png


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    files = sorted(RAW.glob("*.json"))
    if not files:
        sys.exit(f"no benchmark results in {RAW}")
    lines = ["# Benchmark report", ""]
    first_context = None
    sections = []
    loads = []  # 1-minute load average when each area's program started
    for path in files:
        area = path.stem
        context, order, rows = load(path)
        first_context = first_context or context
        contenders = []
        for row in order:
            for c in rows[row]:
                if c not in contenders:
                    contenders.append(c)
        sec = [f"## {area}", ""]
        png = chart(area, order, rows)
        if png:
            sec += [f"![{area}]({png.name})", ""]
        unit, scale = display_unit(rows)
        sec.append("| row | " + " | ".join(f"{c} {unit}" for c in contenders) + " | kelto / best peer |")
        sec.append("|---|" + "---:|" * len(contenders) + "---:|")
        for row in order:
            cells = [f"{rows[row][c] / scale:.2f}" if c in rows[row] else "" for c in contenders]
            r = ratio_row(rows[row])
            ratio = f"{r[2]:.2f} (vs {r[1][0]})" if r else ""
            sec.append(f"| {row} | " + " | ".join(cells) + f" | {ratio} |")
        if context.get("load_avg"):
            load_avg = context["load_avg"]
            loads.append(load_avg[0])
            sec += ["", "Load average when the program started: " + ", ".join(f"{x:.2f}" for x in load_avg[:3])
                    + " (1, 5, 15 minutes)."]
        extra = RAW / f"{area}.extra.md"
        if extra.exists():
            sec += ["", extra.read_text().strip()]
        sections.append("\n".join(sec))
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    ctx = first_context or {}
    cpu = ""
    try:
        cpu = next(l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    lines += [
        f"Date: {datetime.date.today().isoformat()}  ",
        f"Machine: {platform.machine()}, {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz ({cpu}), Linux {platform.release()}  ",
        f"Compiler: {compiler}, release flavour  ",
        "Command: `scripts/bench.sh`  ",
        "",
        "Times are medians of the repetitions, per operation. The last column is the time of the",
        "collection's contender divided by the fastest peer's: below 1 the collection leads.",
        "",
    ]
    cpus = ctx.get("num_cpus") or os.cpu_count() or 1
    if loads and max(loads) >= cpus:
        # The benchmarks themselves keep about one CPU busy; more than that was other work.
        lines += [
            f"**Measured on a busy machine:** the load average reached {max(loads):.2f} on {cpus} CPUs",
            "while the programs ran, so other work shared the CPUs and the times are noisy. Run",
            "`scripts/bench.sh` again on a quiet machine before drawing conclusions.",
            "",
        ]
    (OUT / "REPORT.md").write_text("\n".join(lines + ["\n\n".join(sections)]) + "\n")
    print(f"wrote {OUT / 'REPORT.md'}")


if __name__ == "__main__":
    main()
