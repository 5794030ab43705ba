#!/bin/sh
# usage: fips_140_2.sh RNGTEST [EMULATOR] RANDOM_STREAM
# Runs 1000 blocks of 20000 bits (2.5 MB) of the device's output through the FIPS 140-2 tests.
# A good source fails a block now and then (about 0.8 in 1000 on average: the tests' own false
# alarms), so up to 5 failed blocks pass; a biased or repeating source fails nearly every block.
set -eu
rngtest=$1
shift
out=$("$@" 2500032 | "$rngtest" -c 1000 2>&1) || true
printf '%s\n' "$out"
successes=$(printf '%s\n' "$out" | sed -n 's/.*FIPS 140-2 successes: \([0-9]*\).*/\1/p')
failures=$(printf '%s\n' "$out" | sed -n 's/.*FIPS 140-2 failures: \([0-9]*\).*/\1/p')
[ -n "$successes" ] && [ -n "$failures" ] || { echo "rngtest gave no result"; exit 1; }
[ $((successes + failures)) -eq 1000 ] || { echo "expected 1000 blocks"; exit 1; }
[ "$failures" -le 5 ] || { echo "$failures blocks failed"; exit 1; }
