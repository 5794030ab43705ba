#!/usr/bin/env bash
# Installs, with apt-get, what a fresh Debian 12 machine lacks for one kind of work:
#   tour   the native toolchain
#   test   + GoogleTest, mingw-w64, clang and lld (the second Windows compiler), wine (Windows
#          builds run under wine), pkg-config (the consumer checks)
#   bench  + Google Benchmark, the peer allocators, libunwind (a stack-capture peer), gnuplot,
#          hyperfine and time (timing and peak memory of the real programs), and the real programs
#          the allocator runs (python3, sqlite3, perl, GoogleTest sources for g++ to compile)
#   fuzz   + clang 14 with libFuzzer
# Installs nothing that is already there.
set -euo pipefail
kind=${1:-test}
# make: the default generator of a plain cmake -S . -B build; libdw-dev: kelto_stacktrace_symbols reads
# symbol tables and DWARF with it, and with libelf-dev (which libdw-dev brings) the sections' bytes
packages=(cmake ninja-build make g++ binutils libdw-dev libelf-dev)
case "$kind" in
  tour) ;;
  test) packages+=(googletest libgtest-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 clang-14 lld-14
    valgrind rng-tools5 python3 sqlite3 git pkg-config doxygen) ;;
  bench) packages+=(libbenchmark-dev libjemalloc-dev libmimalloc-dev libjemalloc2 libmimalloc2.0 libtcmalloc-minimal4
    libunwind-dev time gnuplot-nox fonts-dejavu-core hyperfine python3 sqlite3 perl googletest) ;;
  fuzz) packages+=(clang-14 libclang-rt-14-dev googletest libgtest-dev) ;;
  *) echo "usage: $0 tour|test|bench|fuzz" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *'install ok installed'* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
