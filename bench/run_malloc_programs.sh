#!/bin/sh
# Wall time and peak resident memory of real programs under five allocators: glibc malloc (no
# preload), kelto_malloc, jemalloc, mimalloc and tcmalloc (preloaded). Each program runs in RUNS
# rounds (default 5), one hyperfine invocation a round that runs each allocator once (a warm-up
# run of each in the first round): the allocators take turns, so that a slower spell of the
# machine does not fall on one of them alone. Every timed run
# also goes through /usr/bin/time -f %M for its peak resident memory (the largest resident set of
# the program and of the processes it waited for; g++: the compiler proper). Writes
# bench/results/raw/malloc_programs.json (every run, for the report: times as repetitions, memory
# as "values") and malloc_programs.extra.md (what was run); scripts/bench.sh runs this script as the
# malloc_programs area.
#
#   bench/run_malloc_programs.sh <build-dir> [runs]     (a Release build with kelto_malloc and the
#                                                        bench programs, e.g. build/bench)
# Knobs, in the environment:
#   PROGRAMS      the programs to run, e.g. PROGRAMS="large_arrays ring" (default: all of them).
#                 The rows of the others are kept from the last malloc_programs.json.
#   LARGE_ARRAYS  arrays of the large_arrays workload (default 2000, about 30 GB zeroed per run;
#                 fewer for a quick run, and the report says how many)
#
# Programs: python3 on tests/malloc/programs/allocation_heavy.py, the sqlite3 shell on
# tests/malloc/programs/sqlite_workload.sql (a fresh database file each run), g++ -O2 compiling
# tests/malloc/contract_test.cpp (GoogleTest headers included), and perl on
# tests/malloc/programs/allocation_heavy.pl in one interpreter and in four threads at once; and the
# allocator workloads of bench/workloads with their default arguments: large_arrays (zeroed arrays
# of 5-25 MiB made and dropped one after another), ring (two threads freeing each other's blocks
# of up to 8 KiB), producer_consumer (one thread allocating 64-byte blocks, another freeing them)
# and larson (eight threads replacing blocks of 16 B-8 KiB at random, fresh threads taking over the
# slots every round). The output of each program must be the same under every allocator. Goals
# (checked in the report's floors-and-goals section): for the real programs, wall time at most
# 1.05 times the best peer's, peak memory at most 1.1 times glibc's (docs/malloc.md); for
# the workloads, large_arrays: time at most 1.2 times the best peer's, peak memory at most glibc's;
# ring and larson: time at most the best peer's; producer_consumer: time at most mimalloc's, peak
# memory at most 1.1 times glibc's, and every run's peak within 15% of the median run's.
set -eu
build=${1:?usage: run_malloc_programs.sh <build-dir> [runs]}
runs=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
kelto=$(cd "$build" && pwd)/bin/libkelto_malloc.so
[ -f "$kelto" ] || { echo "no $kelto (build kelto_malloc first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "needs hyperfine (scripts/install-deps.sh bench)" >&2; exit 1; }
# shellcheck source=bench/preload_peers.sh
. "$root/bench/preload_peers.sh"
jemalloc=$(peer_preload jemalloc)
mimalloc=$(peer_preload mimalloc)
tcmalloc=$(peer_preload tcmalloc)
bin=$(cd "$build" && pwd)/bin
for workload in large_arrays ring producer_consumer larson; do
  [ -x "$bin/workload_$workload" ] || { echo "no $bin/workload_$workload (build the benchmarks)" >&2; exit 1; }
done
python=/usr/bin/python3
[ -x $python ] || python=$(command -v python3)
sqlite=$(command -v sqlite3)
gxx=$(command -v g++)
perl=$(command -v perl)
gtest_include=/usr/src/googletest/googletest/include
allocators="glibc kelto jemalloc mimalloc tcmalloc"
all_programs="python sqlite g++ perl perl_threads large_arrays ring producer_consumer larson"
programs=${PROGRAMS:-$all_programs}
for program in $programs; do
  case " $all_programs " in
    *" $program "*) ;;
    *) echo "unknown program $program (one of: $all_programs)" >&2; exit 2 ;;
  esac
done
large_arrays=${LARGE_ARRAYS:-2000}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

preload_of() {
  case $1 in
    glibc) echo "env -u LD_PRELOAD" ;;
    kelto) echo "env LD_PRELOAD=$kelto" ;;
    jemalloc) echo "env LD_PRELOAD=$jemalloc" ;;
    mimalloc) echo "env LD_PRELOAD=$mimalloc" ;;
    tcmalloc) echo "env LD_PRELOAD=$tcmalloc" ;;
  esac
}

# measure NAME COMMAND: COMMAND is a shell command line run in $out; its standard output goes to
# $out/NAME.<allocator>.out, its peak memory (one line per run) to $out/NAME.<allocator>.mem.
measure() {
  name=$1 command=$2
  set --
  for allocator in $allocators; do
    set -- "$@" -n "$allocator" \
      "/usr/bin/time -a -o $name.$allocator.mem -f %M $(preload_of "$allocator") $command >$name.$allocator.out"
  done
  echo "== $name: $runs runs per allocator" >&2
  # One hyperfine invocation a round, each allocator once in it: a change in the machine's speed
  # (other work, another tenant of the host) falls on every allocator alike, not on whichever
  # allocator's runs it coincides with.
  round=1
  while [ "$round" -le "$runs" ]; do
    warmup=0
    [ "$round" -gt 1 ] || warmup=1
    (cd "$out" && hyperfine --warmup "$warmup" --runs 1 --style basic \
      --prepare 'rm -f workload.db workload.db-wal workload.db-shm' \
      --export-json "$name.$round.json" "$@") >&2
    round=$((round + 1))
  done
  for allocator in $allocators; do
    cmp -s "$out/$name.glibc.out" "$out/$name.$allocator.out" ||
      { echo "$name prints something else under $allocator" >&2; exit 1; }
  done
}

command_of() {
  case $1 in
    python) echo "$python $root/tests/malloc/programs/allocation_heavy.py" ;;
    sqlite) echo "$sqlite -batch workload.db <$root/tests/malloc/programs/sqlite_workload.sql" ;;
    g++) echo "$gxx -std=c++17 -O2 -c -o /dev/null -I$gtest_include -I$root/src $root/tests/malloc/contract_test.cpp" ;;
    perl) echo "$perl $root/tests/malloc/programs/allocation_heavy.pl" ;;
    perl_threads) echo "$perl $root/tests/malloc/programs/allocation_heavy.pl 4" ;;
    large_arrays) echo "$bin/workload_large_arrays $large_arrays" ;;
    *) echo "$bin/workload_$1" ;;
  esac
}

load_at_start=$(cat /proc/loadavg)
started=$(date -Iseconds)
for program in $programs; do
  measure "$program" "$(command_of "$program")"
done

mkdir -p "$root/bench/results/raw"
python3 - "$out" "$runs" "$root/bench/results/raw" "$load_at_start" "$allocators" "$programs" "$all_programs" \
  "$large_arrays" "$started" <<'PY'
import json, os, sys
folder, runs, raw, load = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
allocators, programs, all_programs = sys.argv[5].split(), sys.argv[6].split(), sys.argv[7].split()
large_arrays, date = int(sys.argv[8]), sys.argv[9]
load_avg = [float(x) for x in load.split()[:3]]
path = os.path.join(raw, "malloc_programs.json")
# program -> (benchmarks, values, when: {"date", "load_avg"})
rows = {}
if os.path.exists(path):
    # A run of some programs keeps the rows of the others from the last file.
    old = json.load(open(path))
    when = old["context"].get("programs", {})
    for b in old["benchmarks"]:
        p = b["name"].rsplit("/", 1)[0]
        rows.setdefault(p, ([], [], when.get(p, {k: old["context"].get(k) for k in ("date", "load_avg")})))[0].append(b)
    for v in old.get("values", []):
        p = v["row"].split(" ", 1)[0]
        if p in rows:
            rows[p][1].append(v)
for program in programs:
    benchmarks, values = [], []
    rows[program] = (benchmarks, values, {"date": date, "load_avg": load_avg, "runs": runs})
    rounds = [{r["command"]: r for r in json.load(open(os.path.join(folder, f"{program}.{i}.json")))["results"]}
              for i in range(1, runs + 1)]
    for a in allocators:
        r = {"times": [x[a]["times"][0] for x in rounds],
             "user": sum(x[a]["user"] for x in rounds) / runs,
             "system": sum(x[a]["system"] for x in rounds) / runs}
        name = f"{program}/{a}"
        for i, t in enumerate(r["times"]):
            benchmarks.append({"name": name, "run_name": name, "run_type": "iteration", "repetitions": len(r["times"]),
                               "repetition_index": i, "threads": 1, "real_time": t, "cpu_time": t,
                               "time_unit": "s"})
        # The warm-up run is the first line: the timed runs are the last ones.
        kib = [int(l) for l in open(os.path.join(folder, f"{program}.{a}.mem")).read().split()][-runs:]
        values.append({"row": f"{program} peak memory", "contender": a, "unit": "MiB",
                       "samples": [k / 1024 for k in kib]})
        values.append({"row": f"{program} CPU time (user + system, mean of the runs)", "contender": a,
                       "unit": "s", "samples": [r["user"] + r["system"]]})
order = [p for p in all_programs if p in rows] + sorted(p for p in rows if p not in all_programs)
context = {"date": date, "num_cpus": os.cpu_count(), "load_avg": load_avg,
           "hyperfine": f"{runs} rounds of --runs 1, one warm-up run each in the first",
           "programs": {p: rows[p][2] for p in order}}
json.dump({"context": context, "benchmarks": [b for p in order for b in rows[p][0]],
           "values": [v for p in order for v in rows[p][1]]}, open(path, "w"), indent=1)
kept = [p for p in order if p not in programs]
command = ((f'PROGRAMS="{" ".join(programs)}" ' if programs != all_programs else "")
           + (f"LARGE_ARRAYS={large_arrays} " if large_arrays != 2000 else "")
           + f"bench/run_malloc_programs.sh <release-build> {runs}")
with open(os.path.join(raw, "malloc_programs.extra.md"), "w") as f:
    f.write(f"Each program runs in {runs} rounds, one hyperfine invocation a round (`hyperfine --runs 1`, "
            "one warm-up run of each allocator in the first round) with every allocator once in it: "
            f"{', '.join(allocators)}, so that a change in the machine's speed falls on all of them; times are "
            "wall-clock seconds per run of the program, peak memory is `/usr/bin/time -f %M` of every timed "
            "run. kelto is `libkelto_malloc.so` preloaded, jemalloc, mimalloc and tcmalloc are the Debian "
            "libraries preloaded (tcmalloc: `libtcmalloc_minimal.so.4`), glibc is no preload. Programs: python3 "
            "`tests/malloc/programs/allocation_heavy.py` "
            "(a million small objects sorted, a JSON round trip of about 20 MB, a grown byte buffer); the "
            "sqlite3 shell on `tests/malloc/programs/sqlite_workload.sql` (a fresh database each run); g++ -O2 "
            "compiling `tests/malloc/contract_test.cpp`; perl on `tests/malloc/programs/allocation_heavy.pl` "
            "(perl: one interpreter, perl_threads: four threads at once). The allocator workloads, "
            "`bench/workloads` with their default arguments (`--help` lists them): large_arrays, "
            f"{large_arrays} zero-filled arrays of 5-25 MiB made and dropped one after another"
            + (" (fewer than the program's 2000, to keep the run short)" if large_arrays < 2000 else "")
            + "; ring, two threads in a ring each replacing blocks of up to 8 KiB at random in 1000 live ones "
            "and handing the replaced ones to the other to free (500,000 blocks each); producer_consumer, one "
            "thread allocating 10 million 64-byte blocks and one freeing them, in batches of 256 through a "
            "queue of 64 batches; larson, eight threads replacing blocks of 16 B-8 KiB at random in 1000 live "
            "ones, 50,000 a round for 10 rounds, a fresh thread taking over each set of blocks every round. "
            f"Command: `{command}`.")
    if kept:
        f.write(" Rows kept from earlier runs: " + "; ".join(
            f"{p} ({rows[p][2].get('date')}, {rows[p][2].get('runs', 'unknown')} runs, load average "
            f"{', '.join(f'{x:.2f}' for x in rows[p][2].get('load_avg') or []) or 'unknown'})" for p in kept)
            + ".")
    f.write("\n")
print("wrote", path)
PY
