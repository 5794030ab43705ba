#!/bin/sh
# The process allocator's rows (bench/malloc_rows.cpp) under kelto_malloc, glibc malloc, jemalloc
# and mimalloc, the allocators taking turns for ROUNDS rounds; prints the medians. Every round's
# figures go to bench/results/raw/malloc_rows.json (timed rows as repetitions, page faults as
# "values") with a note in malloc_rows.extra.md, for the report (scripts/bench.sh runs this as the
# malloc_rows area).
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
  "$here/results/raw/malloc_rows.json" "$here/results/raw/malloc_rows.extra.md" <<'PY'
import datetime, json, os, statistics, sys
values, units = {}, {}
for line in open(sys.argv[1]):
    allocator, row, value, unit = line.split()
    values.setdefault(row, {}).setdefault(allocator, []).append(float(value))
    units[row] = unit
# Every round is one sample; rows in a unit of time are rows of the report, the others "values".
benchmarks, others = [], []
for row, by in values.items():
    unit = units[row]
    for a, v in by.items():
        if unit in ("ns", "us", "ms", "s"):
            for i, x in enumerate(v):
                benchmarks.append({"name": "%s/%s" % (row, a), "run_name": "%s/%s" % (row, a),
                                   "run_type": "iteration", "repetitions": len(v), "repetition_index": i,
                                   "threads": 1, "time_unit": unit, "real_time": x, "cpu_time": x})
        else:
            others.append({"row": row, "contender": a, "unit": unit, "samples": v})
    print("%-12s %s" % (row, "  ".join("%s %.2f %s" % (a, statistics.median(v), unit) for a, v in by.items())))
context = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"), "num_cpus": os.cpu_count(),
           "load_avg": [float(x) for x in sys.argv[3].split()]}
json.dump({"context": context, "benchmarks": benchmarks, "values": others}, open(sys.argv[5], "w"), indent=1)
with open(sys.argv[6], "w") as f:
    f.write("Rounds: %s (allocators taking turns, each row a process of its own); load average %s at the "
            "start, %s at the end. Each sample is what `bench/malloc_rows.cpp` prints for one process (for "
            "the timed rows the best of five passes inside it). Rows: pair16 ns per malloc(16)+free pair; "
            "cycle ns per pair, sizes cycling 16..1024; threads2 ns per 64-byte pair, two threads at once; "
            "threads8 ms for 8 threads of 200,000 blocks each; fork mean fork() latency while two threads "
            "allocate; grow_cpu CPU time of growing one buffer to 512 MiB in 64 KiB steps (grow_faults: "
            "its minor page faults); memalign the slowest single posix_memalign under 8 threads. Command: "
            "`bench/run_malloc_rows.sh <release-build> %s`.\n" % (sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[2]))
PY
