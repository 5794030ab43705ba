#!/bin/sh
# kelto_malloc may need the C library and nothing else: a C program that preloads it must not load
# a C++ run-time or an unwinder for it.
#   needs_only_libc.sh LIBRARY
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for lib in $needed; do
  case $lib in
    libc.so.* | ld-linux*.so.*) ;;
    *) echo "FAIL: $1 needs $lib" >&2; status=1 ;;
  esac
done
# What a preloaded C program maps besides its own libraries.
maps=$(LD_PRELOAD=$1 sh -c 'cat /proc/$$/maps')
if echo "$maps" | grep -Eq 'libstdc\+\+|libgcc_s'; then
  echo "FAIL: a preloaded shell maps the C++ run-time or the unwinder" >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "needs only: $needed"
exit $status
