#!/bin/sh
# Runs heap_bench plain (glibc malloc) and with jemalloc and mimalloc preloaded, alternating the
# three for ROUNDS rounds, and prints median ns per operation of every row and the ratios of the
# medians: the heap against each peer, and against the two floors measured in the same runs.
#
#   bench/run_heap_peers.sh <build-dir> [rounds]     (build with -DKELTO_BUILD_BENCHMARKS=ON)
set -eu
build=${1:?usage: run_heap_peers.sh <build-dir> [rounds]}
rounds=${2:-3}
bench=$build/bin/heap_bench
[ -x "$bench" ] || { echo "no $bench" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
args="--benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_format=json"
. "$(dirname "$0")/preload_peers.sh"
run_with_peers "$bench" "$out" "$rounds" $args
# Large blocks in a process where nothing else ran: the top is small, so every such block gets
# its own mapping (after the churn the top is large and serves them without the system).
r=1
while [ "$r" -le "$rounds" ]; do
  "$bench" $args --benchmark_filter='^(large/.*/kelto|floor/map)' --benchmark_out="$out/fresh.$r.json" >/dev/null
  r=$((r + 1))
done
# Memory at the end of the churn row: each contender alone in a fresh process.
mem="--benchmark_repetitions=1 --benchmark_format=json"
"$bench" $mem --benchmark_filter='^churn100k/kelto$' --benchmark_out="$out/mem.kelto.json" >/dev/null
"$bench" $mem --benchmark_filter='^churn100k/malloc$' --benchmark_out="$out/mem.glibc.json" >/dev/null
LD_PRELOAD=$jemalloc "$bench" $mem --benchmark_filter='^churn100k/malloc$' --benchmark_out="$out/mem.jemalloc.json" >/dev/null
LD_PRELOAD=$mimalloc "$bench" $mem --benchmark_filter='^churn100k/malloc$' --benchmark_out="$out/mem.mimalloc.json" >/dev/null
python3 - "$out" <<'PY'
import glob, json, os, re, statistics, sys
out = sys.argv[1]
peers = ["glibc", "jemalloc", "mimalloc"]
runs = peers + ["fresh"]
times = {}     # (peer run, name) -> [ns]
counters = {}  # (peer run, name, counter) -> [value]
for peer in runs:
    for path in sorted(glob.glob(os.path.join(out, peer + ".*.json"))):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = re.sub(r"/threads:\d+$", "", b["run_name"])
            times.setdefault((peer, name), []).append(b["real_time"])
            for c in ("footprint_MiB", "resident_MiB"):
                if c in b:
                    counters.setdefault((peer, name, c), []).append(b[c])
med = lambda xs: statistics.median(xs) if xs else float("nan")
def t(peer, name): return med(times.get((peer, name), []))
rows = sorted({n.rsplit("/", 1)[0] for (_, n) in times if n.endswith("/kelto")},
              key=lambda r: list(n for (_, n) in times).index(r + "/kelto"))
print("median ns per operation (a pair = malloc+free; batch1000 = 1000 of each)\n")
print("%-14s %10s %10s %10s %10s   %8s %8s %8s" % ("row", "kelto", "glibc", "jemalloc", "mimalloc",
      "k/glibc", "k/jemal", "k/mimal"))
for row in rows:
    k = {p: t(p, row + "/kelto") for p in peers}
    m = {p: t(p, row + "/malloc") for p in peers}
    print("%-14s %10.1f %10.1f %10.1f %10.1f   %8.3f %8.3f %8.3f" % (
        row, k["glibc"], m["glibc"], m["jemalloc"], m["mimalloc"],
        k["glibc"] / m["glibc"], k["jemalloc"] / m["jemalloc"], k["mimalloc"] / m["mimalloc"]))
print("\nfloors (plain runs)")
ex = t("glibc", "floor/4_exchanges")
print("%-44s %10.1f ns" % ("four uncontended atomic exchanges", ex))
for n in ("16", "64", "256", "1024"):
    k = t("glibc", "pair/%s/kelto" % n)
    print("%-44s %10.3f  (goal <= 1.25)" % ("pair/%s kelto / four exchanges" % n, k / ex))
print("\nlarge blocks in a fresh process (each one directly mapped) against the platform's map+unmap")
for size in ("300K", "1M"):
    k = t("fresh", "large/%s/kelto" % size)
    for floor, label in (("map_unmap_", "map+unmap"), ("map_touch_unmap_", "map+touch 2 pages+unmap")):
        mu = t("fresh", "floor/" + floor + size)
        print("%-44s %10.1f ns; kelto %.1f ns; ratio %.3f  (goal <= 1.2)" % (label + " " + size, mu, k, k / mu))
print("\nchurn100k: memory at the end of the row, each contender alone in a process (MiB)")
def mem(name, counter):
    for b in json.load(open(os.path.join(out, name)))["benchmarks"]:
        if counter in b:
            return b[counter]
    return float("nan")
fp = mem("mem.kelto.json", "footprint_MiB")
print("%-44s %10.1f" % ("kelto footprint (heap_state footprint)", fp))
for p in peers:
    rs = mem("mem.%s.json" % p, "resident_MiB")
    print("%-44s %10.1f   kelto/peer %.3f" % (p + " resident growth since start", rs, fp / rs))
PY
