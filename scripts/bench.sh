#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs every benchmark program with its peers in the same
# process (with repetitions), and writes bench/results/REPORT.md with one chart per area.
#   scripts/bench.sh [program ...]   only the named programs (e.g. lockpool_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_BENCHMARKS=ON -DKELTO_BUILD_TESTS=OFF \
  -DKELTO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build $build
raw=bench/results/raw
mkdir -p $raw
programs=("$@")
if ((${#programs[@]} == 0)); then
  mapfile -t programs < <(cd $build/bin && ls -- *_bench | sort)
fi
for program in "${programs[@]}"; do
  area=${program%_bench}
  echo "=== $area"
  if [ -x "bench/run_${area}.sh" ]; then
    # Areas whose peers need a process of their own (preloaded allocators) have a runner script.
    "bench/run_${area}.sh" "$build/bin/$program" "$raw/$area.json"
  else
    "$build/bin/$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_out="$raw/$area.json" --benchmark_out_format=json
  fi
done
python3 bench/report.py $raw bench/results
