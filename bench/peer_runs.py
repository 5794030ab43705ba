#!/usr/bin/env python3
"""Merges the runs of an allocator benchmark program (plain, and with jemalloc and mimalloc
preloaded; see preload_peers.sh) into one Google-Benchmark-style result file for report.py, whose
contenders are the peers by name ("churn100k/glibc", "churn100k/jemalloc", "churn100k/kelto"), plus
<area>.extra.md beside it with what the time table cannot show (floors and goals, memory, copies).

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
    """Rows of the merged file, in order: row -> contender -> (median ns, samples)."""

    def __init__(self):
        self.rows = []

    def add(self, row, contender, ns, samples):
        if ns == ns:  # not NaN: the benchmark ran
            self.rows.append((row, contender, ns, samples))

    def write(self, path, context):
        benchmarks = []
        for row, contender, ns, samples in self.rows:
            name = f"{row}/{contender}"
            benchmarks.append({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                               "aggregate_name": "median", "repetitions": samples, "threads": 1,
                               "real_time": ns, "cpu_time": ns, "time_unit": "ns"})
        with open(path, "w") as f:
            json.dump({"context": context or {}, "benchmarks": benchmarks}, f, indent=1)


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
        result.add(label, "kelto", runs.ours(row + "/kelto"), len(runs.samples(PEERS, row + "/kelto")))
        for p in PEERS:
            result.add(label, p, runs.peer(p, row + "/malloc"), len(runs.samples([p], row + "/malloc")))
    for size in ("300K", "1M"):
        name = f"large/{size}"
        result.add(name + " fresh process", "kelto", fresh.ours(name + "/kelto"),
                   len(fresh.samples(PEERS, name + "/kelto")))
        for p in PEERS:
            result.add(name + " fresh process", p, fresh.peer(p, name + "/malloc"),
                       len(fresh.samples([p], name + "/malloc")))

    extra.append("### Floors and goals\n")
    extra.append("Medians over all processes, in ns. A malloc+free pair of the heap takes and releases "
                 "the heap lock twice: its floor is four uncontended atomic exchanges measured in the "
                 "same runs. A directly mapped block's floor is the platform's map+unmap pair of the "
                 "same mapping size, measured in a fresh process like the block. In a fresh process "
                 "the peers keep a freed large block for the next request (glibc raises its mapping "
                 "threshold after the first such free), while the heap maps and unmaps each one.\n")
    extra.append("| measure | ns | kelto ns | kelto / floor | goal |")
    extra.append("|---|---:|---:|---:|---|")
    ex = runs.ours("floor/4_exchanges")
    for n in ("16", "64", "256", "1024"):
        k = runs.ours(f"pair/{n}/kelto")
        extra.append(f"| pair/{n} against four exchanges | {fmt(ex)} | {fmt(k)} | {fmt(k / ex, 3)} | at most 1.25 |")
    for size in ("300K", "1M"):
        k = fresh.ours(f"large/{size}/kelto")
        for floor, label in (("map_unmap_", "map+unmap"), ("map_touch_unmap_", "map+touch 2 pages+unmap")):
            mu = fresh.ours("floor/" + floor + size)
            extra.append(f"| large/{size} fresh process against {label} | {fmt(mu)} | {fmt(k)} | "
                         f"{fmt(k / mu, 3)} | at most 1.2 (map+unmap) |")

    def mem(name, counter):
        path = os.path.join(folder, f"mem.{name}.json")
        if not os.path.exists(path):
            return float("nan")
        for b in json.load(open(path))["benchmarks"]:
            if counter in b:
                return b[counter]
        return float("nan")

    extra.append("\n### Memory of the 100,000-block churn\n")
    extra.append("Each contender runs the churn row alone in a fresh process. The heap's figures are "
                 "its footprint from `vemalloc_malloc_stats` (bytes obtained from the system); a peer's "
                 "are the growth of the process's resident memory since start (`/proc/self/statm`, and "
                 "VmHWM for the peak). The kelto process's own resident growth is shown as well. Goal: "
                 "the heap's peak footprint no larger than the best peer's resident memory.\n")
    extra.append("| contender | at end of row MiB | peak MiB | kelto peak footprint / peak |")
    extra.append("|---|---:|---:|---:|")
    peak = mem("kelto", "peak_footprint_MiB")
    extra.append(f"| kelto footprint (`vemalloc_malloc_stats`) | {fmt(mem('kelto', 'footprint_MiB'))} | "
                 f"{fmt(peak)} | |")
    extra.append(f"| kelto process, resident growth | {fmt(mem('kelto', 'resident_MiB'))} | "
                 f"{fmt(mem('kelto', 'peak_resident_MiB'))} | |")
    for p in PEERS:
        pr = mem(p, "peak_resident_MiB")
        extra.append(f"| {p}, resident growth | {fmt(mem(p, 'resident_MiB'))} | {fmt(pr)} | {fmt(peak / pr, 3)} |")
    return runs.context


def commands(folder, result, extra):
    runs = Runs(folder)
    steps = {"grow/double": 16, "grow/plus16": 4095}
    for row, n in steps.items():
        k = runs.ours(row + "/kelto") / n
        result.add(row, "kelto", k, len(runs.samples(PEERS, row + "/kelto")))
        for p in PEERS:
            result.add(row, p, runs.peer(p, row + "/malloc") / n, len(runs.samples([p], row + "/malloc")))
        if row == "grow/double":
            name = "grow/double_no_direct_maps/kelto"
            label = "grow/double, no direct maps"
            result.add(label, "kelto", runs.ours(name) / n, len(runs.samples(PEERS, name)))
            for p in PEERS:
                result.add(label, p, runs.peer(p, row + "/malloc") / n, len(runs.samples([p], row + "/malloc")))
    for size in ("24", "64"):
        for phase in ("alloc", "free"):
            key = phase + "_ns_per_elem"
            row = f"nodes/{size} {phase}"
            for contender, name in (("kelto_bulk", "bulk"), ("kelto", "kelto")):
                bench = f"nodes/{size}/{name}"
                result.add(row, contender, runs.ours(bench, key), len(runs.samples(PEERS, bench, key)))
            for p in PEERS:
                bench = f"nodes/{size}/malloc"
                result.add(row, p, runs.peer(p, bench, key), len(runs.samples([p], bench, key)))

    extra.append("Growth rows are ns per growth step (double: 16 steps from 16 bytes to 1 MiB; plus16: "
                 "4095 steps of 16 bytes to 64 KiB). kelto grows with `vemalloc_allocation_command` "
                 "(forward in place, else a new block and a copy); the peers call `realloc`. The row "
                 "with direct mappings off repeats the peers' doubling figures beside kelto with "
                 "`vemalloc_mallopt(PARAM_DIRECT_MAP_THRESHOLD, -1)`. Node rows are ns per element of "
                 "10,000: kelto_bulk is one `vemalloc_multialloc_nodes` / `vemalloc_multidealloc` "
                 "call, kelto is 10,000 single calls.\n")
    extra.append("### Copies per growth step\n")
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
    extra.append("\n### Node goals\n")
    extra.append("| size | phase | kelto bulk / fastest peer (goal below 1) | kelto single / kelto bulk (goal at least 5) |")
    extra.append("|---|---|---:|---:|")
    for size in ("24", "64"):
        for phase in ("alloc", "free"):
            key = phase + "_ns_per_elem"
            bulk = runs.ours(f"nodes/{size}/bulk", key)
            single = runs.ours(f"nodes/{size}/kelto", key)
            fastest = min(runs.peer(p, f"nodes/{size}/malloc", key) for p in PEERS)
            extra.append(f"| {size} | {phase} | {fmt(bulk / fastest, 3)} | {fmt(single / bulk, 1)} |")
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
    for row, contender, ns, _ in result.rows:
        print(f"{row:<48} {contender:<10} {ns:14.2f} ns")
    print("\n".join(extra))


if __name__ == "__main__":
    main()
