#!/bin/sh
# usage: same_functions.sh CHECK_EXPORTS KIND LIBRARY_A LIBRARY_B
# Both libraries export the same functions (type identities of what one of them throws aside).
set -eu
check=$1 kind=$2 a=$3 b=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
KELTO_WRITE_EXPORTS=1 sh "$check" "$kind" "$a" "$dir/a"
KELTO_WRITE_EXPORTS=1 sh "$check" "$kind" "$b" "$dir/b"
grep -v -e '^typeinfo' -e '^vtable' "$dir/a" > "$dir/a.functions" || true
grep -v -e '^typeinfo' -e '^vtable' "$dir/b" > "$dir/b.functions" || true
[ -s "$dir/a.functions" ] || { echo "no exports found in $a"; exit 1; }
diff -u "$dir/a.functions" "$dir/b.functions"
