#!/bin/sh
# Runs commands_bench plain (glibc malloc) and with jemalloc and mimalloc preloaded, alternating
# the three for ROUNDS rounds, and prints the median times and the ratios of the medians.
#
#   bench/run_commands_peers.sh <build-dir> [rounds]     (build with -DKELTO_BUILD_BENCHMARKS=ON)
set -eu
build=${1:?usage: run_commands_peers.sh <build-dir> [rounds]}
rounds=${2:-3}
bench=$build/bin/commands_bench
[ -x "$bench" ] || { echo "no $bench" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
args="--benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_format=json"
. "$(dirname "$0")/preload_peers.sh"
run_with_peers "$bench" "$out" "$rounds" $args
python3 - "$out" <<'PY'
import glob, json, os, statistics, sys
out = sys.argv[1]
peers = ["glibc", "jemalloc", "mimalloc"]
vals = {}  # (peer, name, key) -> [value]
for peer in peers:
    for path in sorted(glob.glob(os.path.join(out, peer + ".*.json"))):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            for k in ("real_time", "copies_per_step", "alloc_ns_per_elem", "free_ns_per_elem"):
                if k in b:
                    vals.setdefault((peer, b["run_name"], k), []).append(b[k])
def v(peer, name, key="real_time"):
    xs = vals.get((peer, name, key), [])
    return statistics.median(xs) if xs else float("nan")

print("growing buffer: median ns per growth step (double: 16 steps to 1 MiB; plus16: 4095 steps to 64 KiB)\n")
print("%-12s %10s %10s %10s %10s   %8s %8s %8s   %s" % ("row", "kelto", "glibc", "jemalloc", "mimalloc",
      "k/glibc", "k/jemal", "k/mimal", "copies/step kelto glibc jemalloc mimalloc"))
for row, steps in (("grow/double", 16), ("grow/plus16", 4095)):
    k = v("glibc", row + "/kelto") / steps
    m = {p: v(p, row + "/malloc") / steps for p in peers}
    c = [v("glibc", row + "/kelto", "copies_per_step")] + [v(p, row + "/malloc", "copies_per_step") for p in peers]
    print("%-12s %10.1f %10.1f %10.1f %10.1f   %8.3f %8.3f %8.3f   %s" % (
        row, k, m["glibc"], m["jemalloc"], m["mimalloc"], k / m["glibc"], k / m["jemalloc"],
        k / m["mimalloc"], " ".join("%.3f" % x for x in c)))

nd = v("glibc", "grow/double_no_direct_maps/kelto") / 16
print("%-12s %10.1f   (kelto with direct mappings switched off; copies/step %.3f)" % (
    "double, no direct maps", nd, v("glibc", "grow/double_no_direct_maps/kelto", "copies_per_step")))
print("\nnodes: median ns per element, allocation phase / release phase (10,000 elements)\n")
print("%-10s %-8s %12s %12s %12s %12s %12s" % ("size", "phase", "kelto bulk", "kelto single",
      "glibc", "jemalloc", "mimalloc"))
for size in ("24", "64"):
    for phase in ("alloc", "free"):
        key = phase + "_ns_per_elem"
        bulk = v("glibc", "nodes/%s/bulk" % size, key)
        single = v("glibc", "nodes/%s/kelto" % size, key)
        m = [v(p, "nodes/%s/malloc" % size, key) for p in peers]
        print("%-10s %-8s %12.2f %12.2f %12.2f %12.2f %12.2f" % (size, phase, bulk, single, *m))
    for phase in ("alloc", "free"):
        key = phase + "_ns_per_elem"
        bulk = v("glibc", "nodes/%s/bulk" % size, key)
        single = v("glibc", "nodes/%s/kelto" % size, key)
        fastest = min(v(p, "nodes/%s/malloc" % size, key) for p in peers)
        print("%-10s %-8s bulk/fastest peer %.3f (goal < 1); our single/bulk %.1f (goal >= 5)" % (
            size, phase, bulk / fastest, single / bulk))
PY
