#!/bin/sh
# The launcher as installed: each case lays out its own tree (bin/ and the library's directory)
# and runs the launcher under dash (the /bin/sh of Debian) when there is one.
#   launcher_test.sh LAUNCHER LIBRARY BIN_TO_LIBDIR SONAME WORKDIR
set -u
launcher=$1 library=$2 to_libdir=$3 soname=$4 work=$5
name=${launcher##*/}
shell=$(command -v dash || command -v sh)
rm -rf "$work"
mkdir -p "$work/empty-path"
work=$(cd "$work" && pwd -P)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tree() { # tree DIR: bin/<launcher> and the library where the launcher looks for it
  mkdir -p "$1/bin/$to_libdir"
  cp "$launcher" "$1/bin/$name"
  cp "$library" "$1/bin/$to_libdir/$soname"
}
expected() { # expected DIR: the library's path as the launcher names it
  printf '%s/%s' "$(cd "$1/bin/$to_libdir" && pwd -P)" "$soname"
}
launch() { # launch DIR [ARGUMENT...]: sets status, out, err
  launch_dir=$1
  shift
  "$shell" "$launch_dir/bin/$name" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# Usage: arguments | exit status | the stream that carries it.
plain=$work/plain
tree "$plain"
while IFS='|' read -r arguments want stream; do
  # shellcheck disable=SC2086
  launch "$plain" $arguments
  [ "$status" -eq "$want" ] || fail "'$arguments': exit status $status, not $want"
  if [ "$stream" = out ]; then
    shown=$out quiet=$err
  else
    shown=$err quiet=$out
  fi
  case $shown in "usage: $name "*) ;; *) fail "'$arguments': no usage on std$stream: $shown" ;; esac
  [ -z "$quiet" ] || fail "'$arguments': more than the usage: $quiet"
done <<EOF
|2|err
--|2|err
-h|0|out
--help|0|out
EOF

# A command runs with the library preloaded by its full path, also after "--".
for separator in "" --; do
  launch "$plain" $separator cat /proc/self/maps
  [ "$status" -eq 0 ] || fail "'$separator cat' ended with $status: $err"
  case $out in *"$(expected "$plain")"*) ;; *) fail "'$separator cat' did not map $(expected "$plain")" ;; esac
done

# Paths the loader would split: refused before the command runs, with the reason.
while IFS='|' read -r dir what; do
  tree "$work/$dir"
  launch "$work/$dir" touch "$work/$dir/ran"
  [ "$status" -eq 126 ] || fail "'$dir': exit status $status, not 126"
  [ ! -e "$work/$dir/ran" ] || fail "'$dir': the command ran"
  case $err in *"holds $what"*LD_PRELOAD*) ;; *) fail "'$dir': the message does not name $what and LD_PRELOAD: $err" ;; esac
  launch "$work/$dir" --library
  if [ "$status" -ne 0 ] || [ "$out" != "$(expected "$work/$dir")" ]; then
    fail "'$dir': --library printed '$out' ($status)"
  fi
done <<EOF
with space|a space
with:colon|a colon
EOF

# No library: the command does not run, and --library names no path.
missing=$work/missing
tree "$missing"
rm "$missing/bin/$to_libdir/$soname"
for arguments in "touch $missing/ran" --library; do
  # shellcheck disable=SC2086
  launch "$missing" $arguments
  [ "$status" -eq 127 ] || fail "no library, '$arguments': exit status $status, not 127"
  [ -z "$out" ] || fail "no library, '$arguments': printed '$out'"
  case $err in *"$soname is missing"*) ;; *) fail "no library, '$arguments': no message: $err" ;; esac
done
[ ! -e "$missing/ran" ] || fail "no library: the command ran"
# A library the user cannot read (root reads every file).
if [ "$(id -u)" -ne 0 ]; then
  unreadable=$work/unreadable
  tree "$unreadable"
  chmod 000 "$unreadable/bin/$to_libdir/$soname"
  launch "$unreadable" true
  [ "$status" -eq 127 ] || fail "an unreadable library: exit status $status, not 127"
fi

# With a PATH that has none of the usual tools, from the tree's bin/ and from elsewhere.
out=$(cd "$plain/bin" && PATH=$work/empty-path "$shell" "$name" --library 2>&1)
[ "$out" = "$(expected "$plain")" ] || fail "without a PATH, from bin/: --library printed '$out'"
out=$(PATH=$work/empty-path "$shell" "$plain/bin/$name" /bin/cat /proc/self/maps 2>&1)
case $out in *"$(expected "$plain")"*) ;; *) fail "without a PATH: the library was not preloaded: $out" ;; esac

[ "$failures" -eq 0 ] || exit 1
echo "ok: $name in trees laid out as installed ($shell)"
