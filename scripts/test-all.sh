#!/usr/bin/env bash
# Builds and tests every configuration: native release and debug, native release by clang (its
# stacktrace tests only: the symbol reader is what differs), Windows release and debug under
# wine (and a release build by clang), AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer, valgrind memcheck, the fuzz targets (KELTO_FUZZ_SECONDS each, default 40),
# then the consumer checks (tests/consumer/run.sh: installs as a user would and builds projects of
# users against the install and the source tree), and the reference (doxygen docs/Doxyfile, which
# fails on any warning).
#   scripts/test-all.sh                 all of them
#   scripts/test-all.sh native-release  only the named configurations (and/or "consumer", "doxygen")
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test || exit 1

all=(native-release native-debug native-clang windows-release windows-debug windows-clang asan tsan memcheck fuzz consumer doxygen)
selected=("$@")
((${#selected[@]})) || selected=("${all[@]}")

summary=()
failed=0
tests_passed=0
tests_failed=0
log=$(mktemp)
run() {  # run NAME COMMAND...
  local name=$1 start=$SECONDS ok=1
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$log" || ok=0
  if ((ok)); then
    summary+=("$name: passed ($((SECONDS - start)) s)")
  else
    summary+=("$name: FAILED ($((SECONDS - start)) s)")
    failed=$((failed + 1))
  fi
  # ctest's closing line: "NN% tests passed, F tests failed out of T"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    tests_passed=$((tests_passed + t - f))
    tests_failed=$((tests_failed + f))
  elif ((ok)); then
    tests_passed=$((tests_passed + 1))  # a check that is one test (the consumer)
  else
    tests_failed=$((tests_failed + 1))  # failed before its tests could run
  fi
}

for config in "${selected[@]}"; do
  case "$config" in
    windows-*)
      # Their test presets run a failed test once more: now and then wine fails to start a program
      # at all (no output, 0.02 s); a test that really fails fails twice.
      # shellcheck source=../.ci/wine-env.sh
      . .ci/wine-env.sh
      trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
      run "$config" cmake --workflow --preset "$config" ;;
    consumer) run consumer tests/consumer/run.sh ;;
    # Every public declaration of the listed headers documented: any warning fails the step.
    doxygen) run doxygen doxygen docs/Doxyfile ;;
    # Each fuzz target for a bounded time on its committed corpus plus new inputs.
    fuzz) run fuzz scripts/fuzz.sh "${KELTO_FUZZ_SECONDS:-40}" ;;
    *) run "$config" cmake --workflow --preset "$config" ;;
  esac
done

rm -f "$log"
echo
printf '%s\n' "${summary[@]}"
echo "configurations: $(( ${#summary[@]} - failed )) passed, $failed failed"
# Every test of every configuration:
echo "$tests_passed passed, $tests_failed failed"
((failed == 0))
