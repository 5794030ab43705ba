# shellcheck shell=sh
# Sourced by the allocator runners. The peers are glibc malloc (no preload), jemalloc and mimalloc
# (preloaded from the Debian packages libjemalloc-dev and libmimalloc-dev); run_malloc_programs.sh
# adds tcmalloc (libtcmalloc_minimal.so.4 from libtcmalloc-minimal4, which has no -dev package
# here).
#   peer_preload <peer>       prints the library to preload for a peer (empty for glibc)
#   run_with_peers <program> <out-prefix> <rounds> <benchmark arguments...>
#     runs a benchmark program once per peer, alternating the three for a number of rounds, and
#     leaves <out-prefix><peer>.<round>.json behind (e.g. out-prefix "dir/" or "dir/fresh.").
bench_peers="glibc jemalloc mimalloc"
peer_preload() {
  case $1 in
    glibc) ;;
    jemalloc | mimalloc)
      lib=$(dpkg -L "lib$1-dev" 2>/dev/null | grep -E '/lib[a-z]+\.so$' | head -n 1)
      [ -n "$lib" ] || { echo "lib$1-dev is not installed (scripts/install-deps.sh bench)" >&2; return 1; }
      echo "$lib"
      ;;
    tcmalloc)
      lib=$(dpkg -L libtcmalloc-minimal4 2>/dev/null | grep -E '/libtcmalloc_minimal\.so\.4$' | head -n 1)
      [ -n "$lib" ] || { echo "libtcmalloc-minimal4 is not installed (scripts/install-deps.sh bench)" >&2; return 1; }
      echo "$lib"
      ;;
    *) echo "unknown peer $1" >&2; return 1 ;;
  esac
}
run_with_peers() {
  program=$1 prefix=$2 rounds=$3
  shift 3
  r=1
  while [ "$r" -le "$rounds" ]; do
    for peer in $bench_peers; do
      preload=$(peer_preload "$peer") || return 1
      LD_PRELOAD=$preload "$program" "$@" --benchmark_out="$prefix$peer.$r.json" >/dev/null
    done
    r=$((r + 1))
  done
}
