#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for a bounded time on its committed corpus plus the inputs it finds. Fails on any
# finding; the input that failed is left in build/fuzz/findings/<target>/ (copy it into
# fuzz/regressions/<target>/ once fixed, so that the replay tests keep it).
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/install-deps.sh fuzz || exit 1
targets=("$@")
if ((${#targets[@]} == 0)); then
  # Each fuzz/<target>.cmake declares one target.
  mapfile -t targets < <(cd fuzz && ls -- *.cmake 2>/dev/null | sed 's/\.cmake$//' | sort)
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 1
fi
# Only the fuzz programs: the rest of this tree is built and tested by the other configurations.
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target "${targets[@]/%/_fuzz}" || exit 1
failed=0
for t in "${targets[@]}"; do
  work=build/fuzz/work/$t findings=build/fuzz/findings/$t
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  echo "=== $t: $seconds s"
  # New inputs go to the work folder; the committed corpus is only read.
  if build/fuzz/bin/${t}_fuzz -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
      -rss_limit_mb=4096 -timeout=30 "$work" "fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "build/fuzz/$t.log" | awk '{print $2}')
    echo "$t: passed, $runs executions, corpus $(ls "fuzz/corpus/$t" | wc -l) committed + $(ls "$work" | wc -l) new inputs"
  else
    failed=$((failed + 1))
    tail -n 40 "build/fuzz/$t.log"
    echo "$t: FAILED; findings in $findings"
  fi
done
echo "fuzz targets: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
