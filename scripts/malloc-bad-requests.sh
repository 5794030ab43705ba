#!/usr/bin/env bash
# Every bad request and bad free of tests/malloc/programs/bad_requests.c, under the C library's
# allocator and under kelto_malloc, as a table of their answers.
#   scripts/malloc-bad-requests.sh [path to libkelto_malloc.so, default build/native-release/bin/]
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-build/native-release/bin/libkelto_malloc.so}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O1 -fno-builtin -D_GNU_SOURCE -w tests/malloc/programs/bad_requests.c -o "$work/bad_requests" -lpthread
cases=("posix_memalign(4096, SIZE_MAX - 4000)" "aligned_alloc(64, SIZE_MAX - 100)"
  "memalign(65536, SIZE_MAX - 8192)" "valloc(SIZE_MAX - 4000)" "pvalloc(SIZE_MAX - 4000)"
  "realloc of a large block that must move: errno" "interior pointer, small block"
  "interior pointer, heap block" "interior pointer, large block" "interior pointer, aligned large block"
  "interior pointer, aligned heap block" "double free, small block" "freed by another thread, then its owner"
  "double free after its span emptied" "double free, heap block" "double free, large block (mapping kept)"
  "double free, large block (mapping unmapped)" "free of a small block never handed out"
  "free of a pointer into unmapped memory" "realloc of an interior pointer, large block"
  "double free, small block after another allocation" "realloc of an interior pointer, small block")
# The first line the case prints (its answer, or the allocator's last words), and how it ended.
answer() {
  local out status
  out=$("$@" 2>&1) && status=0 || status=$?
  out=$(grep -v 'returned normally' <<<"$out" | head -n 1 | sed -E 's/ at 0x[0-9a-f]+//; s/= 0x[0-9a-f]+/= a block/')
  case $status in
    0) echo "${out:-accepted}" ;;
    134) echo "${out:-no message}, abort" ;;
    139) echo "${out:-no message}, SIGSEGV" ;;
    *) echo "${out:-no message}, status $status" ;;
  esac
}
echo "| case | glibc | kelto_malloc |"
echo "|---|---|---|"
for i in "${!cases[@]}"; do
  n=$((i + 1))
  echo "| ${cases[$i]} | $(answer "$work/bad_requests" $n) | $(LD_PRELOAD=$(realpath "$lib") answer "$work/bad_requests" $n) |"
done
