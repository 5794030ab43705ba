#!/bin/sh
# Runs a program twice, plainly and with kelto_malloc preloaded, each in a fresh working
# directory, and fails unless both runs give the same standard output and exit status.
#
#   run_preloaded.sh LIBRARY WORKDIR compare|check PROGRAM [ARGUMENT ...]
#
# check: the preloaded run also sets KELTO_MALLOC_CHECK=1, so every process of the run checks its
# heap at exit; the run must report at least one passed check and no failed one.
set -u
lib=$1 work=$2 mode=$3
shift 3
case "$mode" in compare | check) ;; *) echo "unknown mode $mode" >&2; exit 2 ;; esac
rm -rf "$work"
mkdir -p "$work/plain" "$work/preloaded"
# The dynamic loader only warns about a library it cannot preload: make sure this one loads.
if ! LD_PRELOAD=$lib sh -c 'grep -q "/libkelto_malloc[^/]*\.so" /proc/$$/maps'; then
  echo "FAIL: $lib is not loaded by LD_PRELOAD" >&2
  exit 1
fi

(cd "$work/plain" && exec "$@") >"$work/plain.out" 2>"$work/plain.err"
plain=$?
if [ "$mode" = check ]; then
  (cd "$work/preloaded" && LD_PRELOAD=$lib KELTO_MALLOC_CHECK=1 exec "$@") >"$work/preloaded.out" 2>"$work/preloaded.err"
else
  (cd "$work/preloaded" && LD_PRELOAD=$lib exec "$@") >"$work/preloaded.out" 2>"$work/preloaded.err"
fi
preloaded=$?

status=0
if [ "$plain" -ne "$preloaded" ]; then
  echo "FAIL: exit status $plain plain, $preloaded preloaded" >&2
  status=1
fi
if ! cmp -s "$work/plain.out" "$work/preloaded.out"; then
  echo "FAIL: standard output differs (first lines of the difference):" >&2
  diff "$work/plain.out" "$work/preloaded.out" | head -n 20 >&2
  status=1
fi
if [ "$mode" = check ]; then
  passed=$(grep -c '^kelto_malloc: heap check passed' "$work/preloaded.err")
  if grep -q '^kelto_malloc: heap check failed' "$work/preloaded.err" || [ "$passed" -eq 0 ]; then
    echo "FAIL: heap check at exit:" >&2
    grep '^kelto_malloc:' "$work/preloaded.err" >&2
    status=1
  else
    echo "heap check passed in $passed process(es):"
    grep '^kelto_malloc: heap check passed' "$work/preloaded.err"
  fi
fi
if [ "$status" -ne 0 ]; then
  echo "--- standard error, preloaded run (last lines):" >&2
  tail -n 20 "$work/preloaded.err" >&2
  exit 1
fi
echo "same output ($(wc -c <"$work/plain.out") bytes) and exit status ($plain) with and without kelto_malloc"
