#!/bin/sh
# usage: check-exports.sh pe|elf LIBRARY EXPECTED
# Lists the names a shared library exports, demangled and sorted, and compares them with EXPECTED.
# KELTO_WRITE_EXPORTS=1 rewrites EXPECTED instead (review the diff before committing it).
set -eu
kind=$1 lib=$2 expected=$3
if [ "$kind" = pe ]; then
  names=$(x86_64-w64-mingw32-objdump -p "$lib" \
    | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' \
    | x86_64-w64-mingw32-c++filt)
else
  names=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^KELTO_' | c++filt)
fi
sorted=$(printf '%s\n' "$names" | sed '/^$/d' | LC_ALL=C sort)
if [ "${KELTO_WRITE_EXPORTS:-0}" = 1 ]; then
  printf '%s\n' "$sorted" > "$expected"
  exit 0
fi
printf '%s\n' "$sorted" | diff -u "$expected" -
