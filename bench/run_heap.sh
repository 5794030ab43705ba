#!/bin/sh
# Runs heap_bench plain (glibc malloc) and with jemalloc and mimalloc preloaded, alternating the
# three for ROUNDS rounds, then the large-block rows in fresh processes and the churn row alone in
# a process per contender (for memory), and merges everything into one result file whose
# contenders are kelto, glibc, jemalloc and mimalloc, plus <json-out minus .json>.extra.md with
# the floors, goals and memory (bench/peer_runs.py). scripts/bench.sh calls it for the heap area.
#
#   bench/run_heap.sh <heap_bench> <json-out>     (ROUNDS, default 2, in the environment)
set -eu
bench=${1:?usage: run_heap.sh <heap_bench program> <json-out>}
json=${2:?usage: run_heap.sh <heap_bench program> <json-out>}
rounds=${ROUNDS:-2}
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# shellcheck source=bench/preload_peers.sh
. "$here/preload_peers.sh"
args="--benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_format=json"
# Every row but the mapping floors, which only the fresh processes below need.
run_with_peers "$bench" "$out/" "$rounds" $args --benchmark_filter='-^floor/map'
# Large blocks in a process where nothing else ran: the heap's top is small, so every such block
# gets its own mapping (after the churn the top is large and serves them without the system).
run_with_peers "$bench" "$out/fresh." "$rounds" $args --benchmark_filter='^(large/|floor/map)'
# Memory of the churn row: each contender alone in a fresh process.
mem="--benchmark_repetitions=1 --benchmark_format=json"
"$bench" $mem --benchmark_filter='^churn100k/kelto$' --benchmark_out="$out/mem.kelto.json" >/dev/null
for peer in $bench_peers; do
  LD_PRELOAD=$(peer_preload "$peer") "$bench" $mem --benchmark_filter='^churn100k/malloc$' \
    --benchmark_out="$out/mem.$peer.json" >/dev/null
done
python3 "$here/peer_runs.py" heap "$out" "$json"
