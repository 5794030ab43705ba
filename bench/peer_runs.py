#!/usr/bin/env python3
"""Merges the runs of an allocator benchmark program (plain, and with jemalloc and mimalloc
preloaded; see preload_peers.sh) into one Google-Benchmark-style result file for report.py, whose
contenders are the peers by name ("churn100k/glibc", "churn100k/jemalloc", "churn100k/kelto") and
whose every sample is one repetition (so the report shows the spread), the floors as rows
"floor/...", memory as "values", plus <area>.extra.md beside it with what the time table cannot
show (memory details, copies).

    peer_runs.py heap|commands <run-dir> <json-out>

<run-dir> holds <peer>.<round>.json for the peers glibc, jemalloc and mimalloc (every row), and for
the heap also fresh.<peer>.<round>.json (the large rows in a process where nothing else ran) and
mem.<contender>.json (the churn row alone in a process). The collection's contenders do not
depend on the preloaded allocator, so their samples from all processes are pooled.
"""
import glob
import json
import os
import re
import statistics
import sys

PEERS = ["glibc", "jemalloc", "mimalloc"]


class Runs:
    """Iteration samples of one kind of run: (peer, benchmark name, key) -> [values]."""

    def __init__(self, folder, prefix=""):
        self.values = {}
        self.context = None
        self.repetitions = {}
        for peer in PEERS:
            for path in sorted(glob.glob(os.path.join(folder, f"{prefix}{peer}.*.json"))):
                data = json.load(open(path))
                self.context = self.context or data.get("context")
                for b in data["benchmarks"]:
                    if b.get("run_type") != "iteration" or b.get("error_occurred"):
                        continue
                    name = re.sub(r"/threads:\d+$", "", b["run_name"])
                    unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
                    for key, value in b.items():
                        if isinstance(value, (int, float)) and not isinstance(value, bool):
                            if key in ("real_time", "cpu_time"):
                                value *= unit
                            self.values.setdefault((peer, name, key), []).append(value)

    def samples(self, peers, name, key="real_time"):
        return [v for p in peers for v in self.values.get((p, name, key), [])]

    def median(self, peers, name, key="real_time"):
        xs = self.samples(peers, name, key)
        return statistics.median(xs) if xs else float("nan")

    def ours(self, name, key="real_time"):
        """Median of a kelto benchmark over the runs of every peer process."""
        return self.median(PEERS, name, key)

    def peer(self, peer, name, key="real_time"):
        return self.median([peer], name, key)


class Result:
    """Rows of the merged file, in order: (row, contender, samples in ns), and other measures."""

    def __init__(self):
        self.rows = []
        self.values = []

    def add(self, row, contender, samples, per=1):
        if samples:  # the benchmark ran
            self.rows.append((row, contender, [x / per for x in samples]))

    def value(self, row, contender, unit, samples):
        samples = [x for x in samples if x == x]
        if samples:
            self.values.append({"row": row, "contender": contender, "unit": unit, "samples": samples})

    def write(self, path, context):
        # Every sample is one repetition, so that the report shows the spread and the count.
        benchmarks = []
        for row, contender, samples in self.rows:
            name = f"{row}/{contender}"
            for i, ns in enumerate(samples):
                benchmarks.append({"name": name, "run_name": name, "run_type": "iteration",
                                   "repetitions": len(samples), "repetition_index": i, "threads": 1,
                                   "real_time": ns, "cpu_time": ns, "time_unit": "ns"})
        with open(path, "w") as f:
            json.dump({"context": context or {}, "benchmarks": benchmarks, "values": self.values}, f, indent=1)


def fmt(x, digits=1):
    return "n/a" if x != x else f"{x:.{digits}f}"


def heap(folder, result, extra):
    runs, fresh = Runs(folder), Runs(folder, "fresh.")
    names = []
    for (_, name, _) in runs.values:
        if name not in names:
            names.append(name)
    rows = [n[: -len("/kelto")] for n in names if n.endswith("/kelto")]
    for row in rows:
        label = row + " after churn" if row.startswith("large/") else row
        result.add(label, "kelto", runs.samples(PEERS, row + "/kelto"))
        for p in PEERS:
            result.add(label, p, runs.samples([p], row + "/malloc"))
    for size in ("300K", "1M"):
        name = f"large/{size}"
        result.add(name + " fresh process", "kelto", fresh.samples(PEERS, name + "/kelto"))
        for p in PEERS:
            result.add(name + " fresh process", p, fresh.samples([p], name + "/malloc"))
    # Floors, for the goals (the report shows them in its floors-and-goals section).
    for floor in ("floor/2_exchanges", "floor/4_exchanges"):
        result.add(floor, "floor", runs.samples(PEERS, floor))
    for size in ("300K", "1M"):
        for floor in ("floor/map_unmap_", "floor/map_touch_unmap_"):
            result.add(floor + size + " fresh process", "floor", fresh.samples(PEERS, floor + size))

    extra.append("A malloc+free pair of the heap takes and releases the heap lock twice: its floor is four "
                 "uncontended atomic exchanges measured in the same runs. A directly mapped block's floor "
                 "is the platform's map+unmap pair of the same mapping size, measured in a fresh process "
                 "like the block (both in the floors-and-goals section). In a fresh process the peers keep "
                 "a freed large block for the next request (glibc raises its mapping threshold after the "
                 "first such free), while the heap maps and unmaps each one.\n")

    def mem(name, counter):
        path = os.path.join(folder, f"mem.{name}.json")
        if not os.path.exists(path):
            return float("nan")
        for b in json.load(open(path))["benchmarks"]:
            if counter in b:
                return b[counter]
        return float("nan")

    row = "churn100k peak memory"
    result.value(row, "kelto", "MiB", [mem("kelto", "peak_footprint_MiB")])
    for p in PEERS:
        result.value(row, p, "MiB", [mem(p, "peak_resident_MiB")])
    extra.append("### Memory of the 100,000-block churn\n")
    extra.append("Each contender runs the churn row alone in a fresh process (one run each). The heap's "
                 "figures are its footprint from `vemalloc_malloc_stats` (bytes obtained from the system); "
                 "a peer's are the growth of the process's resident memory since start "
                 "(`/proc/self/statm`, and VmHWM for the peak). The kelto process's own resident growth "
                 "is shown as well. The row \"churn100k peak memory\" above holds the peaks.\n")
    extra.append("| contender | at end of row MiB | peak MiB |")
    extra.append("|---|---:|---:|")
    extra.append(f"| kelto footprint (`vemalloc_malloc_stats`) | {fmt(mem('kelto', 'footprint_MiB'))} | "
                 f"{fmt(mem('kelto', 'peak_footprint_MiB'))} |")
    extra.append(f"| kelto process, resident growth | {fmt(mem('kelto', 'resident_MiB'))} | "
                 f"{fmt(mem('kelto', 'peak_resident_MiB'))} |")
    for p in PEERS:
        extra.append(f"| {p}, resident growth | {fmt(mem(p, 'resident_MiB'))} | {fmt(mem(p, 'peak_resident_MiB'))} |")
    return runs.context


def commands(folder, result, extra):
    runs = Runs(folder)
    steps = {"grow/double": 16, "grow/plus16": 4095}
    for row, n in steps.items():
        result.add(row, "kelto", runs.samples(PEERS, row + "/kelto"), n)
        for p in PEERS:
            result.add(row, p, runs.samples([p], row + "/malloc"), n)
        if row == "grow/double":
            label = "grow/double, no direct maps"
            result.add(label, "kelto", runs.samples(PEERS, "grow/double_no_direct_maps/kelto"), n)
            for p in PEERS:
                result.add(label, p, runs.samples([p], row + "/malloc"), n)
    for size in ("24", "64"):
        for phase in ("alloc", "free"):
            key = phase + "_ns_per_elem"
            row = f"nodes/{size} {phase}"
            for contender, name in (("kelto_bulk", "bulk"), ("kelto", "kelto")):
                result.add(row, contender, runs.samples(PEERS, f"nodes/{size}/{name}", key))
            for p in PEERS:
                result.add(row, p, runs.samples([p], f"nodes/{size}/malloc", key))

    extra.append("Growth rows are ns per growth step (double: 16 steps from 16 bytes to 1 MiB; plus16: "
                 "4095 steps of 16 bytes to 64 KiB). kelto grows with `vemalloc_allocation_command` "
                 "(forward in place, else a new block and a copy); the peers call `realloc`. The row "
                 "with direct mappings off repeats the peers' doubling figures beside kelto with "
                 "`vemalloc_mallopt(PARAM_DIRECT_MAP_THRESHOLD, -1)`. Node rows are ns per element of "
                 "10,000: kelto_bulk is one `vemalloc_multialloc_nodes` / `vemalloc_multidealloc` "
                 "call, kelto is 10,000 single calls. The node goals are in the floors-and-goals "
                 "section.\n")
    extra.append("### Copies per growth step\n")
    extra.append("Medians over all runs.\n")
    extra.append("| row | kelto | " + " | ".join(PEERS) + " |")
    extra.append("|---|---:|" + "---:|" * len(PEERS))
    for row, name in (("grow/double", "grow/double"), ("grow/double, direct mappings off", None),
                      ("grow/plus16", "grow/plus16")):
        if name is None:
            k = runs.ours("grow/double_no_direct_maps/kelto", "copies_per_step")
            extra.append(f"| {row} | {fmt(k, 3)} |" + " |" * len(PEERS))
            continue
        cells = [fmt(runs.peer(p, name + "/malloc", "copies_per_step"), 3) for p in PEERS]
        extra.append(f"| {row} | {fmt(runs.ours(name + '/kelto', 'copies_per_step'), 3)} | " + " | ".join(cells) + " |")
    return runs.context


def main():
    area, folder, out = sys.argv[1:4]
    result, extra = Result(), []
    context = {"heap": heap, "commands": commands}[area](folder, result, extra)
    if not result.rows:
        sys.exit(f"no {area} results in {folder}")
    result.write(out, context)
    extra_path = re.sub(r"\.json$", "", out) + ".extra.md"
    with open(extra_path, "w") as f:
        f.write("\n".join(extra) + "\n")
    # The same figures on the terminal.
    for row, contender, samples in result.rows:
        print(f"{row:<48} {contender:<10} {statistics.median(samples):14.2f} ns (median of {len(samples)})")
    print("\n".join(extra))


if __name__ == "__main__":
    main()
