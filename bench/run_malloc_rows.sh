#!/bin/sh
# The process allocator's rows (bench/malloc_rows.cpp) under kelto_malloc, glibc malloc, jemalloc
# and mimalloc, the allocators taking turns for ROUNDS rounds; prints a markdown table of the
# medians with kelto_malloc's ratio to each peer, and the load average at the start and the end.
# The table goes to bench/results/raw/malloc_rows.extra.md, the medians of the timed rows to
# malloc_rows.json beside it, for the report (scripts/bench.sh runs this as the malloc_rows area).
#
#   bench/run_malloc_rows.sh <build-dir> [rounds]     (a Release build with benchmarks)
set -eu
build=${1:?usage: run_malloc_rows.sh <build-dir> [rounds]}
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "$build" && pwd)/bin
kelto=$dir/libkelto_malloc.so
program=$dir/malloc_rows
if [ ! -f "$kelto" ] || [ ! -x "$program" ]; then
  echo "build kelto_malloc and malloc_rows first" >&2
  exit 1
fi
# shellcheck source=bench/preload_peers.sh
. "$here/preload_peers.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
r=1
while [ "$r" -le "$rounds" ]; do
  for allocator in kelto glibc jemalloc mimalloc; do
    case $allocator in
      kelto) preload=$kelto ;;
      *) preload=$(peer_preload "$allocator") ;;
    esac
    for row in pair16 cycle threads2 threads8 fork grow memalign; do
      LD_PRELOAD=$preload "$program" $row | sed "s/^/$allocator /" >>"$out"
    done
  done
  r=$((r + 1))
done
mkdir -p "$here/results/raw"
python3 - "$out" "$rounds" "$load_at_start" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$here/results/raw/malloc_rows.json" <<'PY' | tee "$here/results/raw/malloc_rows.extra.md"
import json, os, statistics, sys
values, units = {}, {}
for line in open(sys.argv[1]):
    allocator, row, value, unit = line.split()
    values.setdefault(row, {}).setdefault(allocator, []).append(float(value))
    units[row] = unit
peers = ["glibc", "jemalloc", "mimalloc"]
print("Medians of %s rounds (allocators taking turns); load average %s at the start, %s at the end."
      % (sys.argv[2], sys.argv[3], sys.argv[4]))
print("Ratios are kelto_malloc / peer (below 1: kelto_malloc is faster).\n")
print("| row | unit | kelto | glibc | jemalloc | mimalloc | / glibc | / jemalloc | / mimalloc |")
print("|---|---|---|---|---|---|---|---|---|")
for row, by in values.items():
    m = {a: statistics.median(v) for a, v in by.items()}
    cells = ["%.2f" % m[a] for a in ["kelto"] + peers]
    cells += ["%.2f" % (m["kelto"] / m[p]) if m[p] else "-" for p in peers]
    print("| %s | %s | %s |" % (row, units[row], " | ".join(cells)))
print("\nCommand: `bench/run_malloc_rows.sh <release-build> %s`; rows described at the top of "
      "`bench/malloc_rows.cpp`." % sys.argv[2])
benchmarks = []
for row, by in values.items():
    if units[row] not in ("ns", "us", "ms"):
        continue
    for a, v in by.items():
        benchmarks.append({"name": "%s/%s_median" % (row, a), "run_name": "%s/%s" % (row, a),
                           "run_type": "aggregate", "aggregate_name": "median",
                           "repetitions": len(v), "threads": 1, "time_unit": units[row],
                           "real_time": statistics.median(v), "cpu_time": statistics.median(v)})
context = {"num_cpus": os.cpu_count(), "load_avg": [float(x) for x in sys.argv[3].split()]}
json.dump({"context": context, "benchmarks": benchmarks}, open(sys.argv[5], "w"), indent=1)
PY
