# Sourced by the allocator runners: runs one benchmark program plain (glibc malloc) and with
# jemalloc and mimalloc preloaded, alternating the three for a number of rounds, and leaves
# <out>/<peer>.<round>.json behind.
#   run_with_peers <program> <out-dir> <rounds> <benchmark arguments...>
run_with_peers() {
  program=$1 out=$2 rounds=$3
  shift 3
  lib_of() { dpkg -L "$1" | grep -E '/lib[a-z]+\.so$' | head -n 1; }
  jemalloc=$(lib_of libjemalloc-dev)
  mimalloc=$(lib_of libmimalloc-dev)
  r=1
  while [ "$r" -le "$rounds" ]; do
    "$program" "$@" --benchmark_out="$out/glibc.$r.json" >/dev/null
    LD_PRELOAD=$jemalloc "$program" "$@" --benchmark_out="$out/jemalloc.$r.json" >/dev/null
    LD_PRELOAD=$mimalloc "$program" "$@" --benchmark_out="$out/mimalloc.$r.json" >/dev/null
    r=$((r + 1))
  done
}
