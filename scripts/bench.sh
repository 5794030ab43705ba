#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs every benchmark program with its peers (with
# repetitions), and writes bench/results/REPORT.md with one chart per area.
#   scripts/bench.sh [area ...]   only the named areas: a program (e.g. lockpool_bench),
#                                 malloc_programs (real programs under kelto_malloc and its peers)
#                                 or malloc_rows (bench/malloc_rows.cpp under them)
# Knobs, in the environment:
#   REPETITIONS  repetitions of each benchmark of a plain benchmark program (default 5)
#   ROUNDS       the allocator areas run their programs once per peer allocator (glibc malloc, and
#                jemalloc and mimalloc preloaded), alternating for ROUNDS rounds (default 2)
#   RUNS         timed runs of each real program under each allocator (malloc_programs, default 5,
#                after one warm-up run)
#   PROGRAMS     malloc_programs: only these programs, e.g. "large_arrays ring" (the other rows are
#                kept from the last run; bench/run_malloc_programs.sh lists the programs)
#   LARGE_ARRAYS malloc_programs: arrays of the large_arrays workload (default 2000)
#   BUILD_JOBS   parallel build jobs (default 2)
# Every repetition goes into the JSON files in bench/results/raw (the console shows the aggregates
# only); the report is rebuilt from every file there, so running one area keeps the others.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_BENCHMARKS=ON -DKELTO_BUILD_TESTS=OFF \
  -DKELTO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build $build -j "${BUILD_JOBS:-2}"
export ROUNDS=${ROUNDS:-2} RUNS=${RUNS:-5}
repetitions=${REPETITIONS:-5}
raw=bench/results/raw
mkdir -p $raw
areas=("$@")
if ((${#areas[@]} == 0)); then
  mapfile -t areas < <(cd $build/bin && ls -- *_bench | sort)
  areas+=(malloc_rows malloc_programs)
fi
for program in "${areas[@]}"; do
  area=${program%_bench}
  program=${area}_bench  # "chrono" and "chrono_bench" name the same area
  echo "=== $area ($(date +%T), load average $(cut -d' ' -f1-3 /proc/loadavg))"
  if [ "$area" = malloc_rows ]; then
    bench/run_malloc_rows.sh $build "$ROUNDS"
  elif [ "$area" = malloc_programs ]; then
    # Not a benchmark program: real programs under each allocator, timed by hyperfine.
    bench/run_malloc_programs.sh $build "$RUNS"
  elif [ -x "bench/run_${area}.sh" ]; then
    # Areas whose peers need a process of their own (preloaded allocators) have a runner script.
    "bench/run_${area}.sh" "$build/bin/$program" "$raw/$area.json"
  else
    "$build/bin/$program" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
      --benchmark_out="$raw/$area.json" --benchmark_out_format=json
  fi
done
echo "=== done ($(date +%T))"
python3 bench/report.py $raw bench/results
