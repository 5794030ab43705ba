#!/usr/bin/env python3
"""Writes bench/results/REPORT.md and one chart per area from the raw result files.

    report.py [raw-dir] [out-dir]

Each <area>.json in the raw folder is one area, in Google Benchmark's JSON format. Benchmark names
are "<row>/<contender>[/...]"; the collection's contenders start with "kelto", every other
contender is a peer. Every repetition is a sample (iteration entries; a file that holds only
aggregates is read from its median, with the spread unknown). Rows named "floor/..." are floors:
they appear only in the floors-and-goals section. A file may carry, beside "benchmarks", a list
"values" of other measures ({"row", "contender", "unit", "samples"}: memory, for instance; lower
is better). <area>.extra.md, when present, is appended to the area's section.

The report is rebuilt from every file present, so re-running one area keeps the others.
"""
import datetime
import json
import math
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys

RAW = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "bench/results/raw")
OUT = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "bench/results")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Stat:
    """Samples of one contender on one row (times in ns, or values in their own unit)."""

    def __init__(self, samples=None, median=None, n=None):
        self.samples = sorted(samples or [])
        self._median = median  # only for files without the samples
        self._n = n

    @property
    def n(self):
        return len(self.samples) if self.samples else (self._n or 1)

    @property
    def median(self):
        return statistics.median(self.samples) if self.samples else self._median

    @property
    def low(self):
        return self.samples[0] if self.samples else self._median

    @property
    def high(self):
        return self.samples[-1] if self.samples else self._median

    @property
    def mean(self):
        return statistics.fmean(self.samples) if self.samples else self._median

    @property
    def stdev(self):
        return statistics.stdev(self.samples) if len(self.samples) > 1 else float("nan")

    @property
    def known_spread(self):
        return len(self.samples) > 1


class Area:
    def __init__(self, name):
        self.name = name
        self.context = {}
        self.order = []  # rows in the order of the file
        self.rows = {}  # row -> contender -> Stat (real time, ns per operation)
        self.cpu = {}  # row -> contender -> Stat (CPU time, ns)
        self.values = []  # (row, contender, unit, Stat)

    def time(self, row, contender, clock="real"):
        table = self.rows if clock == "real" else self.cpu
        return table.get(row, {}).get(contender)

    def value(self, row, contender):
        for r, c, _, s in self.values:
            if r == row and c == contender:
                return s
        return None


def split_name(name):
    parts = [p for p in name.split("/") if not re.match(r"^(real_time|manual_time|iterations:\d+|threads:\d+|min_time:.*|repeats:\d+)$", p)]
    # Arguments Google Benchmark appends (".../kelto/64") are not contenders.
    while len(parts) > 2 and parts[-1].isdigit():
        parts.pop()
    if len(parts) < 2:
        return None
    return "/".join(parts[:-1]), parts[-1]


def load(path):
    data = json.loads(path.read_text())
    area = Area(path.stem)
    area.context = data.get("context", {})
    samples, cpu, medians = {}, {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        names = split_name(b.get("run_name", b["name"]))
        if not names:
            continue
        scale = UNIT_NS[b.get("time_unit", "ns")]
        real = b["real_time"] * scale
        cpu_ns = b.get("cpu_time", b["real_time"]) * scale
        if "items_per_second" in b and b.get("threads", 1) > 1:
            # Threaded rows: time per operation over all threads, from the throughput.
            real = 1e9 / b["items_per_second"]
        if b.get("run_type", "iteration") == "iteration":
            samples.setdefault(names, []).append(real)
            cpu.setdefault(names, []).append(cpu_ns)
        elif b.get("aggregate_name") == "median":
            medians[names] = (real, cpu_ns, b.get("repetitions", 1))
        else:
            continue
        if names[0] not in area.rows:
            area.rows[names[0]], area.cpu[names[0]] = {}, {}
            area.order.append(names[0])
    for names in set(samples) | set(medians):
        row, contender = names
        if names in samples:
            area.rows[row][contender] = Stat(samples[names])
            area.cpu[row][contender] = Stat(cpu[names])
        else:
            real, cpu_ns, n = medians[names]
            area.rows[row][contender] = Stat(median=real, n=n)
            area.cpu[row][contender] = Stat(median=cpu_ns, n=n)
    for v in data.get("values", []):
        area.values.append((v["row"], v["contender"], v["unit"], Stat(v["samples"])))
    return area


# The collection's own reference paths, measured beside it for a goal: neither ours nor a peer.
REFERENCES = {"bare_collect", "pool_align8"}


def is_ours(contender):
    return contender.startswith("kelto")


def is_peer(contender):
    return not is_ours(contender) and contender not in REFERENCES


def rank(contender):
    """Ours first, then the reference paths, then the peers."""
    return 0 if is_ours(contender) else 1 if contender in REFERENCES else 2


def compare(contenders):
    """(best of ours, best peer, ratio of medians, lowest ratio, highest ratio) or None.

    The ratio range sets the slowest run of one against the fastest of the other."""
    ours = {c: s for c, s in contenders.items() if is_ours(c)}
    peers = {c: s for c, s in contenders.items() if is_peer(c)}
    if not ours or not peers:
        return None
    o = min(ours.items(), key=lambda kv: kv[1].median)
    p = min(peers.items(), key=lambda kv: kv[1].median)
    return o[0], p[0], o[1].median / p[1].median, o[1].low / p[1].high, o[1].high / p[1].low


def verdict(cmp, stats):
    """'ours', 'peer' or 'even' for a row: a side leads only when the ranges do not overlap (or,
    without a known spread, when the medians differ by more than 5%)."""
    _, _, ratio, low, high = cmp
    if all(s.known_spread for s in stats):
        return "ours" if high < 1 else "peer" if low > 1 else "even"
    return "ours" if ratio < 0.95 else "peer" if ratio > 1.05 else "even"


def fmt_time(ns):
    if ns is None or ns != ns:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}" if ns / scale < 100 else f"{ns / scale:.0f} {unit}"
    return f"{ns:.3g} ns" if ns < 100 else f"{ns:.0f} ns"


def fmt_value(x, unit):
    if x is None or x != x:
        return "n/a"
    return f"{x:.4g} {unit}" if abs(x) >= 1 else f"{x:.2g} {unit}"


def fmt_ratio(x):
    return "n/a" if x is None or x != x else f"{x:.3g}"


def stat_cells(s, fmt):
    spread = f"{fmt(s.low)} – {fmt(s.high)}" if s.known_spread else "not recorded"
    mean = f"{fmt(s.mean)} ± {fmt(s.stdev)}" if s.known_spread else "n/a"
    return [fmt(s.median), spread, mean, str(s.n)]


def shown_rows(area):
    return [r for r in area.order if not r.startswith("floor/")]


def summary(area):
    """One sentence a user can act on, from the figures of this run."""
    lead = {"ours": {}, "peer": {}, "even": []}
    for row in shown_rows(area):
        cmp = compare(area.rows[row])
        if not cmp:
            continue
        v = verdict(cmp, area.rows[row].values())
        if v == "peer":
            lead["peer"].setdefault(cmp[1], []).append(f"`{row}`")
        elif v == "ours":
            lead["ours"].setdefault(cmp[0], []).append(f"`{row}`")
        else:
            lead["even"].append(f"`{row}`")
    if not (lead["ours"] or lead["peer"] or lead["even"]):
        return None
    parts = []
    for ours, rows in lead["ours"].items():
        parts.append(f"use {ours} for " + ", ".join(rows) + " (faster than every peer)")
    for peer, rows in lead["peer"].items():
        parts.append(f"{peer} is faster for " + ", ".join(rows))
    if lead["even"]:
        parts.append("the spread of the runs covers the difference for " + ", ".join(lead["even"])
                     + " (choose on other grounds)")
    return ("**What to use, from these runs:** " + "; ".join(parts) + ". (A side leads a row only when "
            "its slowest run beats the other's fastest.)")


def decade_tics(low, high, fmt):
    lo, hi = math.floor(math.log10(low)), math.ceil(math.log10(high))
    tics = []
    for e in range(lo, hi + 1):
        for m in (1, 2, 5) if hi - lo <= 3 else (1,):
            x = m * 10.0 ** e
            if low <= x <= high:
                tics.append(f'"{fmt(x)}" {x:g}')
    return ", ".join(tics)


def chart(area):
    """Two panels: every contender's median time (log scale, bars from the fastest to the slowest
    run), and kelto's time over the best peer's per row (log scale, 1 marked, the peer named)."""
    rows = shown_rows(area)
    bars = []  # (x, median, low, high, colour, contender)
    groups = []  # (centre x, row)
    ratios = []  # (x, ratio, low, high, peer, row)
    x = 0
    for row in rows:
        cmp = compare(area.rows[row])
        start = x
        contenders = sorted(area.rows[row].items(), key=lambda kv: (rank(kv[0]), kv[0]))
        for c, s in contenders:
            colour = (0x1f77b4 if is_ours(c) else 0x9ecae1 if c in REFERENCES
                      else 0xff7f0e if cmp and c == cmp[1] else 0x999999)
            bars.append((x, s.median, s.low, s.high, colour, c))
            x += 1
        groups.append(((start + x - 1) / 2, row))
        if cmp:
            ratios.append((len(ratios), cmp[2], cmp[3], cmp[4], cmp[1], row))
        x += 1  # a gap between rows
    if not bars:
        return None
    dat = OUT / f"{area.name}.bars.dat"
    rdat = OUT / f"{area.name}.ratios.dat"
    png = OUT / f"{area.name}.png"
    dat.write_text("".join(f'{b[0]} {b[1]:.6g} {b[2]:.6g} {b[3]:.6g} {b[4]} "{b[5]}"\n' for b in bars))
    rdat.write_text("".join(f'{r[0]} {r[1]:.6g} {r[2]:.6g} {r[3]:.6g} "vs {r[4]}" "{r[5]}"\n' for r in ratios)
                    or "0 1 1 1 \"\" \"\"\n")
    tlow = min(b[2] for b in bars) / 2
    thigh = max(b[3] for b in bars) * 2
    width = max(900, 16 * len(bars) + 260, 60 * len(ratios) + 260)
    top = 420 + 12 * math.ceil(0.32 * max(len(r) for r in rows)) + 8 * max(len(b[5]) for b in bars)
    bottom = 300 + 3 * max(len(r[5]) + len(r[4]) for r in ratios) if ratios else 0
    group_tics = ", ".join(f'"{row}" {cx:g}' for cx, row in groups)
    separators = "\n".join(f"set arrow from {cx + (n + 1) / 2:g}, graph 0 to {cx + (n + 1) / 2:g}, graph 1 nohead "
                           f"lc rgb '#dddddd'"
                           for (cx, _), n in zip(groups[:-1], [sum(1 for _ in area.rows[r]) for r in rows[:-1]]))
    script = f"""
set terminal pngcairo size {width},{top + bottom + 60} font "sans,9"
set termoption noenhanced
set output "{png}"
set multiplot
set lmargin 12
set rmargin 14
set style fill solid 0.85 noborder
set boxwidth 0.8
set key off
set grid ytics
set size 1,{(top + 30) / (top + bottom + 60):.4f}
set origin 0,{(bottom + 30) / (top + bottom + 60):.4f}
set title "{area.name}: median time per operation (log scale); whisker: fastest to slowest run\\nblue: kelto, light blue: kelto's reference path, orange: best peer, grey: other peers"
set logscale y
set yrange [{tlow:.6g}:{thigh:.6g}]
set ytics ({decade_tics(tlow, thigh, fmt_time)})
set xrange [-1:{x - 1}]
set xtics rotate by 90 right ({", ".join(f'"{b[5]}" {b[0]}' for b in bars)}) font "sans,8"
set x2tics rotate by 30 left ({group_tics}) font "sans,8"
set tmargin {5 + math.ceil(0.32 * max(len(r) for r in rows))}
set bmargin {2 + math.ceil(0.6 * max(len(b[5]) for b in bars))}
{separators}
plot "{dat}" using 1:2:5 with boxes lc rgb variable, "" using 1:3:(0):($4 - $3) with vectors heads size 0.15,90 lc rgb "black"
unset arrow
unset x2tics
"""
    if ratios:
        rlow = min(0.5, min(r[2] for r in ratios) / 1.5)
        rhigh = max(2.0, max(r[3] for r in ratios) * 3)
        newline = "\\n"  # gnuplot's, in a double-quoted label
        ratio_tics = ", ".join(f'"{r[5]}{newline}{r[1]:.3g} vs {r[4]}" {r[0]}' for r in ratios)
        script += f"""
set size 1,{(bottom + 30) / (top + bottom + 60):.4f}
set origin 0,0
set tmargin 3
set bmargin {4 + math.ceil(0.2 * max(max(len(r[5]), len(r[4]) + 8) for r in ratios))}
set title "{area.name}: kelto's median time / the best peer's (log scale; below 1: kelto is faster)\\nwhisker: kelto's fastest / peer's slowest to kelto's slowest / peer's fastest; the best peer named under its row"
set yrange [{rlow:.6g}:{rhigh:.6g}]
set ytics ({decade_tics(rlow, rhigh, lambda v: f"{v:g}")})
set xrange [-0.6:{len(ratios) - 0.4}]
set xtics rotate by 30 right ({ratio_tics}) font "sans,8"
set boxwidth 0.6
plot "{rdat}" using 1:2:($2 <= 1 ? 0x2e8b57 : 0xcd5c5c) with boxes lc rgb variable, \
     "" using 1:3:(0):($4 - $3) with vectors heads size 0.1,90 lc rgb "black", \
     1 with lines lc rgb "black" dt 2
"""
    script += "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    dat.unlink()
    rdat.unlink()
    return png


def time_table(area):
    lines = ["| row | contender | median | fastest – slowest | mean ± σ | n | kelto / best peer (range) |",
             "|---|---|---:|---:|---:|---:|---|"]
    for row in shown_rows(area):
        cmp = compare(area.rows[row])
        contenders = sorted(area.rows[row].items(), key=lambda kv: (rank(kv[0]), kv[1].median))
        for c, s in contenders:
            note = ""
            if cmp and c == cmp[0]:
                spread = all(x.known_spread for x in (s, area.rows[row][cmp[1]]))
                spread = f" ({fmt_ratio(cmp[3])} – {fmt_ratio(cmp[4])})" if spread else ""
                note = f"**{fmt_ratio(cmp[2])}**{spread} vs {cmp[1]}"
            elif cmp and c == cmp[1]:
                note = "best peer"
            elif c in REFERENCES:
                note = "reference (kelto's own path, not a peer)"
            lines.append(f"| {row} | {c} | " + " | ".join(stat_cells(s, fmt_time)) + f" | {note} |")
    return lines


def value_table(area):
    lines = ["| measure | contender | median | lowest – highest | mean ± σ | n | kelto / best peer |",
             "|---|---|---:|---:|---:|---:|---|"]
    by_row = {}
    for row, c, unit, s in area.values:
        by_row.setdefault(row, []).append((c, unit, s))
    for row, entries in by_row.items():
        cmp = compare({c: s for c, _, s in entries})
        for c, unit, s in sorted(entries, key=lambda e: (rank(e[0]), e[2].median)):
            note = ""
            if cmp and c == cmp[0]:
                note = f"**{fmt_ratio(cmp[2])}** vs {cmp[1]}"
            elif cmp and c == cmp[1]:
                note = "best peer"
            lines.append(f"| {row} | {c} | " + " | ".join(stat_cells(s, lambda x: fmt_value(x, unit))) + f" | {note} |")
    return lines


# Goals as the code and the notes state them. Each: area, what is compared, where the goal is
# stated, a function of the areas giving (measured ratio, the figures behind it), and the goal as
# (comparison, bound); a floor without a goal has None.
def _ratio(a, b, fa=fmt_time, fb=fmt_time, note=""):
    """(ratio of the medians, the figures, (lowest, highest) ratio of single runs or None)."""
    if a is None or b is None:
        return None
    spread = (a.low / b.high, a.high / b.low) if a.known_spread and b.known_spread else None
    return a.median / b.median, f"{fa(a.median)} / {fb(b.median)}{note}", spread


def _fixed(ns):
    """A stated bound as a sample set of its own: every run is compared with the same figure."""
    return Stat([ns, ns])


def _time(areas, area, row, contender, clock="real"):
    a = areas.get(area)
    return a.time(row, contender, clock) if a else None


def _best_peer(areas, area, row):
    a = areas.get(area)
    if not a or row not in a.rows:
        return None, None
    peers = {c: s for c, s in a.rows[row].items() if is_peer(c)}
    if not peers:
        return None, None
    p = min(peers, key=lambda c: peers[c].median)
    return peers[p], p


def _vs_best_peer(area, row, contender="kelto"):
    def f(areas):
        p, name = _best_peer(areas, area, row)
        return _ratio(_time(areas, area, row, contender), p, note=f" ({name})")
    return f


def _pair(area, row_a, c_a, row_b, c_b, clock="real"):
    return lambda areas: _ratio(_time(areas, area, row_a, c_a, clock), _time(areas, area, row_b, c_b, clock))


def _mib(x):
    return fmt_value(x, "MiB")


def _value_ratio(area, row, contender, peer):
    def f(areas):
        a = areas.get(area)
        return a and _ratio(a.value(row, contender), a.value(row, peer), _mib, _mib)
    return f


def _best_peer_value(area, row):
    def f(areas):
        a = areas.get(area)
        if not a:
            return None
        peers = [(s.median, c, s) for r, c, _, s in a.values if r == row and is_peer(c)]
        if not peers:
            return None
        best = min(peers, key=lambda p: p[0])
        return _ratio(a.value(row, "kelto"), best[2], _mib, _mib, f" ({best[1]})")
    return f


def _value_spread(area, row, contender):
    """The largest departure of a single run's value from the median run's, as a fraction of the
    median (0.15: every run within ±15%); not measured without two runs or more."""
    def f(areas):
        a = areas.get(area)
        s = a and a.value(row, contender)
        if not s or not s.known_spread:
            return None
        spread = max(s.high / s.median - 1, 1 - s.low / s.median)
        unit = next(u for r, c, u, _ in a.values if r == row and c == contender)
        return spread, (f"{fmt_value(s.low, unit)} – {fmt_value(s.high, unit)} around "
                        f"{fmt_value(s.median, unit)}"), None
    return f


def goals():
    chrono = "`bench/chrono_bench.cpp` (CPU-time medians, as the program compares them)"
    out = []
    for row, peer, bound in (("steady_now", "std_chrono", 1.15), ("system_now", "std_chrono", 1.15),
                             ("thread_cpu_now", "clock_gettime", 1.10), ("thread_cpu_now", "getrusage", 1.10),
                             ("process_user_now", "getrusage", 1.10),
                             ("process_times_now", "getrusage_and_monotonic", 1.10),
                             ("cpu_timer_elapsed", "std_chrono_and_getrusage", 1.10)):
        out.append(("chrono", f"{row}: kelto / {peer}", chrono, _pair("chrono", row, "kelto", row, peer, "cpu"),
                    ("<=", bound)))
    heap = "`bench/peer_runs.py` (heap floors)"
    for n in ("16", "64", "256", "1024"):
        out.append(("heap", f"pair/{n}: kelto / four uncontended exchanges (floor/4_exchanges)", heap,
                    _pair("heap", f"pair/{n}", "kelto", "floor/4_exchanges", "floor"), ("<=", 1.25)))
    for size in ("300K", "1M"):
        out.append(("heap", f"large/{size} in a fresh process: kelto / map+unmap", heap,
                    _pair("heap", f"large/{size} fresh process", "kelto", f"floor/map_unmap_{size} fresh process",
                          "floor"), ("<=", 1.2)))
        out.append(("heap", f"large/{size} in a fresh process: kelto / map+touch 2 pages+unmap", heap,
                    _pair("heap", f"large/{size} fresh process", "kelto",
                          f"floor/map_touch_unmap_{size} fresh process", "floor"), None))
    out.append(("heap", "churn100k: kelto's peak footprint / the best peer's peak resident growth",
                "`bench/peer_runs.py` (memory of the churn)", _best_peer_value("heap", "churn100k peak memory"),
                ("<=", 1.0)))
    nodes = "`bench/peer_runs.py` (node goals)"
    for size in ("24", "64"):
        for phase in ("alloc", "free"):
            row = f"nodes/{size} {phase}"
            out.append(("commands", f"{row}: kelto_bulk / fastest peer", nodes,
                        _vs_best_peer("commands", row, "kelto_bulk"), ("<", 1.0)))
            out.append(("commands", f"{row}: kelto single calls / kelto_bulk", nodes,
                        _pair("commands", row, "kelto", row, "kelto_bulk"), (">=", 5.0)))
    out.append(("stacktrace", "value_32_of_40: kelto_stacktrace / bare_collect",
                "`bench/stacktrace/stacktrace_bench.cpp`",
                _pair("stacktrace", "value_32_of_40", "kelto_stacktrace", "value_32_of_40", "bare_collect"),
                ("<=", 1.05)))
    docs = "`bench/pmr_bench.cpp`"
    out.append(("pmr", "adaptor64: kelto_align16 / pool_align8", docs,
                _pair("pmr", "adaptor64", "kelto_align16", "adaptor64", "pool_align8"), ("<=", 1.2)))
    out.append(("pmr", "adaptor64: std_align16 / kelto_align16 (times faster)", docs,
                _pair("pmr", "adaptor64", "std_align16", "adaptor64", "kelto_align16"), (">=", 3.0)))
    rows = "`docs/malloc.md`"
    # Each goal names the peer it is set against.
    for row, peer, bound in (("pair16", "mimalloc", 1.2), ("cycle", "mimalloc", 1.0), ("threads2", "mimalloc", 1.0),
                             ("threads8", "glibc", 1.0), ("fork", "glibc", 2.0)):
        out.append(("malloc_rows", f"{row}: kelto / {peer}", rows, _pair("malloc_rows", row, "kelto", row, peer),
                    ("<=", bound)))
    random = "`bench/random/random_bench.cpp`"
    out.append(("random", "value: kelto_random_device / std_random_device_default", random,
                _pair("random", "value", "kelto_random_device", "value", "std_random_device_default"),
                ("<=", 1.0)))
    out.append(("random", "value: getrandom_syscall_4_bytes / kelto_random_device (times faster)", random,
                _pair("random", "value", "getrandom_syscall_4_bytes", "value", "kelto_random_device"),
                (">=", 20.0)))
    stack = "`bench/stacktrace/stacktrace_bench.cpp`"
    out.append(("stacktrace", "collect_32_of_40: kelto / libunwind_unw_backtrace", stack,
                _pair("stacktrace", "collect_32_of_40", "kelto", "collect_32_of_40", "libunwind_unw_backtrace"),
                ("<=", 0.6)))
    lockpool = "`bench/lockpool_bench.cpp`"
    out.append(("lockpool", "uncontended: kelto_lockpool / exchange_spin_inline", lockpool,
                _pair("lockpool", "uncontended", "kelto_lockpool", "uncontended", "exchange_spin_inline"),
                ("<=", 1.1)))
    for spin in ("exchange_spin", "exchange_spin_call"):
        out.append(("lockpool", f"contended: kelto_lockpool / {spin}", lockpool,
                    _pair("lockpool", "contended", "kelto_lockpool", "contended", spin), ("<=", 1.0)))
    symbols = "`bench/stacktrace/symbols_bench.cpp`"
    out.append(("symbols", "resolve_32_first: kelto / addr2line_process", symbols,
                _pair("symbols", "resolve_32_first", "kelto", "resolve_32_first", "addr2line_process"),
                ("<=", 0.1)))
    out.append(("symbols", "resolve_32_warm: kelto / 20 µs", symbols,
                lambda areas: _ratio(_time(areas, "symbols", "resolve_32_warm", "kelto"), _fixed(20e3)),
                ("<=", 1.0)))
    programs = "`bench/run_malloc_programs.sh`"
    for program in ("python", "sqlite", "g++", "perl", "perl_threads"):
        out.append(("malloc_programs", f"{program}: kelto median wall time / best peer", programs,
                    _vs_best_peer("malloc_programs", program), ("<=", 1.05)))
        out.append(("malloc_programs", f"{program}: kelto median peak memory / glibc", programs,
                    _value_ratio("malloc_programs", f"{program} peak memory", "kelto", "glibc"), ("<=", 1.1)))
    # The allocator workloads of bench/workloads, each goal against the peer it names.
    out.append(("malloc_programs", "large_arrays: kelto median wall time / best peer", programs,
                _vs_best_peer("malloc_programs", "large_arrays"), ("<=", 1.2)))
    out.append(("malloc_programs", "large_arrays: kelto median peak memory / glibc", programs,
                _value_ratio("malloc_programs", "large_arrays peak memory", "kelto", "glibc"), ("<=", 1.0)))
    for program in ("ring", "larson"):
        out.append(("malloc_programs", f"{program}: kelto median wall time / best peer", programs,
                    _vs_best_peer("malloc_programs", program), ("<=", 1.0)))
    out.append(("malloc_programs", "producer_consumer: kelto median wall time / mimalloc", programs,
                _pair("malloc_programs", "producer_consumer", "kelto", "producer_consumer", "mimalloc"),
                ("<=", 1.0)))
    out.append(("malloc_programs", "producer_consumer: kelto median peak memory / glibc", programs,
                _value_ratio("malloc_programs", "producer_consumer peak memory", "kelto", "glibc"),
                ("<=", 1.1)))
    out.append(("malloc_programs", "producer_consumer: kelto's peak memory, largest departure of a run "
                "from the median run (fraction)", programs,
                _value_spread("malloc_programs", "producer_consumer peak memory", "kelto"), ("<=", 0.15)))
    return out


def goal_section(areas):
    lines = ["## Floors and goals", "",
             "Each goal as the code or the notes state it (last column), judged on the ratio of the "
             "medians above. The range beside it sets single runs against each other (the fastest of "
             "one against the slowest of the other, and the reverse); \"not in every run\" marks a goal "
             "met by the medians that some pair of runs misses. A floor without a goal is shown for "
             "scale.", "",
             "| area | measure | ratio of medians | single runs, lowest – highest | figures (medians) | goal | met | stated in |",
             "|---|---|---:|---:|---|---|---|---|"]
    counts = {"met": 0, "not met": 0}
    for area, measure, source, f, goal in goals():
        if area not in areas:
            continue
        got = f(areas)
        if not got:
            lines.append(f"| {area} | {measure} | n/a | | not measured | | | {source} |")
            continue
        value, figures, spread = got
        if goal:
            op, bound = goal
            holds = lambda x: {"<=": x <= bound, "<": x < bound, ">=": x >= bound}[op]
            ok = holds(value)
            met = "met" if ok else "**not met**"
            if spread and holds(spread[0]) != holds(spread[1]):
                met += " (not in every run)" if ok else " (met in some runs)"
            counts["met" if ok else "not met"] += 1
            goal_text = {"<=": "at most", "<": "below", ">=": "at least"}[op] + f" {bound:g}"
        else:
            met, goal_text = "", "floor only"
        runs = f"{spread[0]:.3g} – {spread[1]:.3g}" if spread else "n/a"
        lines.append(f"| {area} | {measure} | {value:.3f} | {runs} | {figures} | {goal_text} | {met} | {source} |")
    lines[2:2] = [f"In this run {counts['met']} goals are met and {counts['not met']} are not.", ""]
    return lines


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    files = sorted(RAW.glob("*.json"))
    if not files:
        sys.exit(f"no benchmark results in {RAW}")
    areas = {p.stem: load(p) for p in files}
    sections, loads = [], []
    for area in areas.values():
        sec = [f"## {area.name}", ""]
        s = summary(area)
        if s:
            sec += [s, ""]
        png = chart(area)
        if png:
            sec += [f"![{area.name}]({png.name})", ""]
        sec += time_table(area)
        if area.values:
            sec += ["", "Other measures (lower is better):", ""] + value_table(area)
        if area.context.get("load_avg"):
            load_avg = area.context["load_avg"]
            loads.append(load_avg[0])
            sec += ["", "Load average when the program started: " + ", ".join(f"{x:.2f}" for x in load_avg[:3])
                    + " (1, 5, 15 minutes)."]
        extra = RAW / f"{area.name}.extra.md"
        if extra.exists():
            sec += ["", extra.read_text().strip()]
        sections.append("\n".join(sec))
    sections.append("\n".join(goal_section(areas)))
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    ctx = next((a.context for a in areas.values() if a.context.get("mhz_per_cpu")), {})
    cpu = ""
    try:
        cpu = next(l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    dates = sorted(a.context["date"][:10] for a in areas.values() if a.context.get("date"))
    lines = [
        "# Benchmark report", "",
        f"Date: {' to '.join(sorted({dates[0], dates[-1]})) if dates else datetime.date.today().isoformat()}  ",
        f"Machine: {platform.machine()}, {ctx.get('num_cpus', os.cpu_count())} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz ({cpu}), Linux {platform.release()}  ",
        f"Compiler: {compiler}, release flavour  ",
        "Command: `scripts/bench.sh`  ", "",
        "How to read it. Every row lists each contender's median time per operation (malloc_programs:",
        "per run of the program), the fastest and slowest run, mean ± standard deviation and the number",
        "of runs (n) the figures pool: the repetitions of a benchmark, and in the allocator areas those",
        "of every process (kelto's figures in the heap and commands areas pool the processes of all",
        "three peers). The last column divides the collection's time by the fastest peer's (below 1 the",
        "collection leads), with the range from its fastest run against the peer's slowest to its",
        "slowest against the peer's fastest. Each area opens with what to use, generated from these",
        "figures: a side leads a row only when that range lies wholly on its side of 1.",
        "",
        "Every chart follows one convention: two panels, both on logarithmic scales. Above, one bar per",
        "contender and row, the median, with a whisker from the fastest to the slowest run (blue the",
        "collection, light blue a path of the collection measured as its reference, orange the best",
        "peer, grey the other peers). Below, the collection's time over the best peer's per row, 1",
        "marked by a dashed line, the ratio and the best peer's name under each bar. The goals, and the",
        "floors they are measured against, are gathered in the last section.", "",
    ]
    cpus = ctx.get("num_cpus") or os.cpu_count() or 1
    if loads and max(loads) >= cpus:
        # The benchmarks themselves keep about one CPU busy; more than that was other work.
        lines += [
            f"**Measured on a busy machine:** the load average reached {max(loads):.2f} on {cpus} CPUs",
            "while the programs ran, so other work shared the CPUs and the times are noisy. Run",
            "`scripts/bench.sh` again on a quiet machine before drawing conclusions.", "",
        ]
    (OUT / "REPORT.md").write_text("\n".join(lines + ["\n\n".join(sections)]) + "\n")
    print(f"wrote {OUT / 'REPORT.md'}")


if __name__ == "__main__":
    main()
