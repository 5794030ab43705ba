#!/bin/sh
# Wall time and peak resident memory of real programs under four allocators: glibc malloc (no
# preload), kelto_malloc, jemalloc and mimalloc (preloaded). The allocators take turns for ROUNDS
# rounds; the table gives the medians and the ratios of kelto_malloc to each peer, and is written
# to bench/results/raw/malloc_programs.extra.md, beside malloc_programs.json with the median wall
# and CPU times for the report (scripts/bench.sh runs this script as the malloc_programs area).
#
#   bench/run_malloc_programs.sh <build-dir> [rounds]     (a Release build with kelto_malloc)
#
# Programs: python3 on tests/malloc/programs/allocation_heavy.py, the sqlite3 shell on
# tests/malloc/programs/sqlite_workload.sql (a fresh database file each run), g++ -O2 compiling
# tests/malloc/contract_test.cpp (GoogleTest headers included), and perl on
# tests/malloc/programs/allocation_heavy.pl in one interpreter and in four threads at once. Measured with /usr/bin/time -f
# "%e %M %U %S": elapsed seconds, the largest resident set of the program and the processes it
# waited for (g++: the compiler proper) in KiB, and user and system seconds (CPU time, which other
# load on the machine disturbs less than elapsed time).
set -eu
build=${1:?usage: run_malloc_programs.sh <build-dir> [rounds]}
rounds=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
kelto=$(cd "$build" && pwd)/bin/libkelto_malloc.so
[ -f "$kelto" ] || { echo "no $kelto (build kelto_malloc first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
. "$root/bench/preload_peers.sh"
jemalloc=$(peer_preload jemalloc)
mimalloc=$(peer_preload mimalloc)
python=/usr/bin/python3
[ -x $python ] || python=$(command -v python3)
sqlite=$(command -v sqlite3)
gxx=$(command -v g++)
gtest_include=/usr/src/googletest/googletest/include

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
results=$out/results.txt
: >"$results"

run() {  # run ALLOCATOR PROGRAM-NAME COMMAND...
  allocator=$1 name=$2
  shift 2
  case $allocator in
    glibc) preload= ;;
    kelto) preload=$kelto ;;
    jemalloc) preload=$jemalloc ;;
    mimalloc) preload=$mimalloc ;;
  esac
  rm -f "$out/workload.db" "$out/workload.db-wal" "$out/workload.db-shm"
  (cd "$out" && LD_PRELOAD=$preload /usr/bin/time -o "$out/time.txt" -f "%e %M %U %S" "$@") \
    >"$out/$allocator.$name.out" 2>"$out/stderr.txt" ||
    { echo "$name under $allocator failed:" >&2; tail "$out/stderr.txt" >&2; exit 1; }
  echo "$name $allocator $(cat "$out/time.txt")" >>"$results"
}

load_at_start=$(cat /proc/loadavg)
r=1
while [ "$r" -le "$rounds" ]; do
  for allocator in glibc kelto jemalloc mimalloc; do
    echo "round $r: $allocator" >&2
    run $allocator python $python "$root/tests/malloc/programs/allocation_heavy.py"
    run $allocator sqlite sh -c "exec '$sqlite' -batch workload.db <'$root/tests/malloc/programs/sqlite_workload.sql'"
    run $allocator g++ "$gxx" -std=c++17 -O2 -c -o /dev/null -I"$gtest_include" -I"$root/src" \
      "$root/tests/malloc/contract_test.cpp"
    run $allocator perl perl "$root/tests/malloc/programs/allocation_heavy.pl"
    run $allocator perl_threads perl "$root/tests/malloc/programs/allocation_heavy.pl" 4
  done
  r=$((r + 1))
done
for name in python sqlite perl perl_threads; do
  for allocator in kelto jemalloc mimalloc; do
    cmp -s "$out/glibc.$name.out" "$out/$allocator.$name.out" ||
      { echo "$name prints something else under $allocator" >&2; exit 1; }
  done
done

mkdir -p "$root/bench/results/raw"
table="$root/bench/results/raw/malloc_programs.extra.md"
python3 - "$results" "$rounds" "$root/bench/results/raw/malloc_programs.json" "$load_at_start" >"$table" <<'PY'
import json, os, statistics, sys
load_at_start = [float(x) for x in sys.argv[4].split()[:3]]
rows = {}
for line in open(sys.argv[1]):
    name, allocator, seconds, kib, user, system = line.split()
    rows.setdefault(name, {}).setdefault(allocator, []).append(
        (float(seconds), int(kib), float(user) + float(system)))
peers = ["glibc", "jemalloc", "mimalloc"]
print("## kelto_malloc on real programs\n")
print("Median of %s runs per allocator (allocators taking turns), wall time in seconds and peak "
      "resident memory in MiB, measured with `/usr/bin/time -f \"%%e %%M %%U %%S\"` by "
      "`bench/run_malloc_programs.sh`. Ratios are kelto_malloc / peer (below 1: kelto_malloc "
      "is faster or smaller); CPU = user + system seconds. Goal: time ratio to glibc at most 1.2, "
      "memory ratio at most 1.0.\n"
      % sys.argv[2])
print("| program | kelto s | glibc s | jemalloc s | mimalloc s | kelto MiB | glibc MiB | jemalloc MiB | mimalloc MiB "
      "| time / glibc | time / jemalloc | time / mimalloc | mem / glibc | mem / jemalloc | mem / mimalloc "
      "| CPU / glibc | CPU / jemalloc | CPU / mimalloc |")
print("|" + "---|" * 18)
for name, by in rows.items():
    t = {a: statistics.median(s for s, _, _ in v) for a, v in by.items()}
    m = {a: statistics.median(k for _, k, _ in v) / 1024 for a, v in by.items()}
    c = {a: statistics.median(u for _, _, u in v) for a, v in by.items()}
    cells = ["%.2f" % t[a] for a in ["kelto"] + peers] + ["%.1f" % m[a] for a in ["kelto"] + peers]
    cells += ["%.3f" % (t["kelto"] / t[p]) for p in peers] + ["%.3f" % (m["kelto"] / m[p]) for p in peers]
    cells += ["%.3f" % (c["kelto"] / c[p]) for p in peers]
    print("| %s | %s |" % (name, " | ".join(cells)))
# The medians as a result file for the report: rows "<program>" (wall time) and "<program> CPU"
# (user + system time), one run of the program per operation.
benchmarks = []
for name, by in rows.items():
    for row, index in ((name, 0), (name + " CPU", 2)):
        for a in ["kelto"] + peers:
            benchmarks.append({"name": "%s/%s_median" % (row, a), "run_name": "%s/%s" % (row, a),
                               "run_type": "aggregate", "aggregate_name": "median",
                               "repetitions": len(by[a]), "threads": 1, "time_unit": "s",
                               "real_time": statistics.median(v[index] for v in by[a]),
                               "cpu_time": statistics.median(v[2] for v in by[a])})
context = {"num_cpus": os.cpu_count(), "load_avg": list(load_at_start)}
json.dump({"context": context, "benchmarks": benchmarks}, open(sys.argv[3], "w"), indent=1)
print("\nprograms: python3 `tests/malloc/programs/allocation_heavy.py` (a million small objects "
      "sorted, a JSON round trip of %s MB, a grown byte buffer); sqlite3 shell on "
      "`tests/malloc/programs/sqlite_workload.sql`; g++ -O2 compiling `tests/malloc/contract_test.cpp`; "
      "perl on `tests/malloc/programs/allocation_heavy.pl` (perl: one interpreter, perl_threads: "
      "four threads at once)."
      % "about 20")
PY
cat "$table"
