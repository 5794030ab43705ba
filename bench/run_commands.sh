#!/bin/sh
# Runs commands_bench plain (glibc malloc) and with jemalloc and mimalloc preloaded, alternating
# the three for ROUNDS rounds, and merges the runs into one result file whose contenders are
# kelto (single calls), kelto_bulk, glibc, jemalloc and mimalloc, plus <json-out minus
# .json>.extra.md with copies per step and the node goals (bench/peer_runs.py). scripts/bench.sh
# calls it for the commands area.
#
#   bench/run_commands.sh <commands_bench> <json-out>     (ROUNDS, default 2, in the environment)
set -eu
bench=${1:?usage: run_commands.sh <commands_bench program> <json-out>}
json=${2:?usage: run_commands.sh <commands_bench program> <json-out>}
rounds=${ROUNDS:-2}
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# shellcheck source=bench/preload_peers.sh
. "$here/preload_peers.sh"
run_with_peers "$bench" "$out/" "$rounds" --benchmark_repetitions=3 --benchmark_min_time=0.2 \
  --benchmark_format=json
python3 "$here/peer_runs.py" commands "$out" "$json"
