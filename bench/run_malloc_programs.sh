#!/bin/sh
# Wall time and peak resident memory of real programs under four allocators: glibc malloc (no
# preload), kelto_malloc, jemalloc and mimalloc (preloaded). Each program runs in RUNS rounds
# (default 5), one hyperfine invocation a round that runs each allocator once (a warm-up run of
# each in the first round): the allocators take turns, so that a slower spell of the machine does
# not fall on one of them alone. Every timed run
# also goes through /usr/bin/time -f %M for its peak resident memory (the largest resident set of
# the program and of the processes it waited for; g++: the compiler proper). Writes
# bench/results/raw/malloc_programs.json (every run, for the report: times as repetitions, memory
# as "values") and malloc_programs.extra.md (what was run); scripts/bench.sh runs this script as the
# malloc_programs area.
#
#   bench/run_malloc_programs.sh <build-dir> [runs]     (a Release build with kelto_malloc)
#
# Programs: python3 on tests/malloc/programs/allocation_heavy.py, the sqlite3 shell on
# tests/malloc/programs/sqlite_workload.sql (a fresh database file each run), g++ -O2 compiling
# tests/malloc/contract_test.cpp (GoogleTest headers included), and perl on
# tests/malloc/programs/allocation_heavy.pl in one interpreter and in four threads at once. The
# output of each program must be the same under every allocator. Goals (checked in the report's
# floors-and-goals section): wall time at most 1.05 times the best peer's, peak memory at most
# 1.1 times glibc's (docs/malloc.md).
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
python=/usr/bin/python3
[ -x $python ] || python=$(command -v python3)
sqlite=$(command -v sqlite3)
gxx=$(command -v g++)
perl=$(command -v perl)
gtest_include=/usr/src/googletest/googletest/include
allocators="glibc kelto jemalloc mimalloc"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

preload_of() {
  case $1 in
    glibc) echo "env -u LD_PRELOAD" ;;
    kelto) echo "env LD_PRELOAD=$kelto" ;;
    jemalloc) echo "env LD_PRELOAD=$jemalloc" ;;
    mimalloc) echo "env LD_PRELOAD=$mimalloc" ;;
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
  for allocator in kelto jemalloc mimalloc; do
    cmp -s "$out/$name.glibc.out" "$out/$name.$allocator.out" ||
      { echo "$name prints something else under $allocator" >&2; exit 1; }
  done
}

load_at_start=$(cat /proc/loadavg)
measure python "$python $root/tests/malloc/programs/allocation_heavy.py"
measure sqlite "$sqlite -batch workload.db <$root/tests/malloc/programs/sqlite_workload.sql"
measure g++ "$gxx -std=c++17 -O2 -c -o /dev/null -I$gtest_include -I$root/src $root/tests/malloc/contract_test.cpp"
measure perl "$perl $root/tests/malloc/programs/allocation_heavy.pl"
measure perl_threads "$perl $root/tests/malloc/programs/allocation_heavy.pl 4"

mkdir -p "$root/bench/results/raw"
python3 - "$out" "$runs" "$root/bench/results/raw" "$load_at_start" "$allocators" <<'PY'
import datetime, json, os, sys
folder, runs, raw, load, allocators = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].split()
benchmarks, values = [], []
programs = ["python", "sqlite", "g++", "perl", "perl_threads"]
for program in programs:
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
context = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"), "num_cpus": os.cpu_count(),
           "load_avg": [float(x) for x in load.split()[:3]],
           "hyperfine": f"{runs} rounds of --runs 1, one warm-up run each in the first"}
json.dump({"context": context, "benchmarks": benchmarks, "values": values},
          open(os.path.join(raw, "malloc_programs.json"), "w"), indent=1)
with open(os.path.join(raw, "malloc_programs.extra.md"), "w") as f:
    f.write(f"Each program runs in {runs} rounds, one hyperfine invocation a round (`hyperfine --runs 1`, "
            "one warm-up run of each allocator in the first round) with every allocator once in it: glibc, "
            "kelto, jemalloc, mimalloc, so that a change in the machine's speed falls on all four; times are "
            "wall-clock seconds per run of the program, peak memory is `/usr/bin/time -f %M` of every timed "
            "run. kelto is `libkelto_malloc.so` preloaded, jemalloc and mimalloc are the Debian libraries "
            "preloaded, glibc is no preload. Programs: python3 `tests/malloc/programs/allocation_heavy.py` "
            "(a million small objects sorted, a JSON round trip of about 20 MB, a grown byte buffer); the "
            "sqlite3 shell on `tests/malloc/programs/sqlite_workload.sql` (a fresh database each run); g++ -O2 "
            "compiling `tests/malloc/contract_test.cpp`; perl on `tests/malloc/programs/allocation_heavy.pl` "
            "(perl: one interpreter, perl_threads: four threads at once). Command: "
            f"`bench/run_malloc_programs.sh <release-build> {runs}`.\n")
print("wrote", os.path.join(raw, "malloc_programs.json"))
PY
