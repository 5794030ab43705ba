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
lib_of() { dpkg -L "$1" | grep -E '/lib[a-z]+\.so$' | head -n 1; }
jemalloc=$(lib_of libjemalloc-dev)
mimalloc=$(lib_of libmimalloc-dev)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
args="--benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_format=json"
r=1
while [ "$r" -le "$rounds" ]; do
  "$bench" $args --benchmark_out="$out/glibc.$r.json" >/dev/null
  LD_PRELOAD=$jemalloc "$bench" $args --benchmark_out="$out/jemalloc.$r.json" >/dev/null
  LD_PRELOAD=$mimalloc "$bench" $args --benchmark_out="$out/mimalloc.$r.json" >/dev/null
  r=$((r + 1))
done
python3 - "$out" <<'PY'
import glob, json, os, statistics, sys
out = sys.argv[1]
peers = ["glibc", "jemalloc", "mimalloc"]
times = {}     # (peer run, name) -> [ns]
counters = {}  # (peer run, name, counter) -> [value]
for peer in peers:
    for path in sorted(glob.glob(os.path.join(out, peer + ".*.json"))):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["run_name"]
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
for size in ("300K", "1M"):
    mu = t("glibc", "floor/map_unmap_" + size)
    k = t("glibc", "large/%s/kelto" % size)
    print("%-44s %10.1f ns, kelto %.1f ns, ratio %.3f  (goal <= 1.2)" % ("map+unmap " + size, mu, k, k / mu))
print("\nchurn100k memory at the end of the row (median MiB)")
fp = med(counters.get(("glibc", "churn100k/kelto", "footprint_MiB"), []))
print("%-44s %10.1f" % ("kelto footprint", fp))
for p in peers:
    rs = med(counters.get((p, "churn100k/malloc", "resident_MiB"), []))
    print("%-44s %10.1f" % (p + " resident growth", rs))
PY
