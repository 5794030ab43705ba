#!/usr/bin/env bash
# Installs the collection as a user would and builds projects of users against it. Every program
# runs without LD_LIBRARY_PATH, and under wine without PATH or WINEPATH help.
#   1. both native flavours from plain trees (no preset, nothing but the libraries) into one
#      temporary prefix, timed; the installed files: SONAME, run path, headers without warnings
#   2. the package consumer per build type (none, Debug, RelWithDebInfo): the flavour it loads and
#      the flavour every component resolves to, also for a build type the consumer maps itself;
#      an unknown component fails find_package, an unknown optional one does not
#   3. a plain g++ program through pkg-config, in both flavours
#   4. a parent project that adds the source tree with add_subdirectory, one with FetchContent
#   5. the Windows release flavour, cross-built and installed, and the consumer under wine
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
out=build/consumer
mkdir -p "$out"
work=$(mktemp -d /tmp/kelto-consumer.XXXXXX)
cleanup() {
  rm -rf "$work"
  if ((wine_started)); then /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
}
wine_started=0
trap cleanup EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH WINEPATH
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "--- 1. install both flavours into $prefix"
start=$SECONDS
for type in Debug Release; do
  cmake -S . -B "$out/lib-$type" -DCMAKE_BUILD_TYPE=$type >/dev/null &&
    cmake --build "$out/lib-$type" --parallel "$(nproc)" >/dev/null &&
    cmake --install "$out/lib-$type" --prefix "$prefix" >/dev/null || fail "the $type install failed"
done
echo "configure, build and install of both flavours: $((SECONDS - start)) s"
# The plain trees hold the libraries and nothing of the test suite.
built_tests=$(find "$out"/lib-* \( -name '*gtest*' -o -name '*_test' -o -name '*_replay' -o -name 'kelto_tour' \) -print)
[ -z "$built_tests" ] || fail "a plain build built test programs: $built_tests"

libdir=$prefix/lib
for flavour in "" d; do
  for library in atomic chrono container malloc random stacktrace_basic stacktrace_noop stacktrace_symbols system \
    timer; do
    name=libkelto_$library$flavour.so
    [ "$(readlink "$libdir/$name")" = "$name.0" ] || fail "$name is not a link to $name.0"
    dynamic=$(readelf -d "$libdir/$name.0")
    grep -q "Library soname: \[$name.0\]" <<<"$dynamic" || fail "$name: SONAME is not $name.0"
    # shellcheck disable=SC2016
    grep -q 'Library runpath: \[\$ORIGIN\]' <<<"$dynamic" || fail "$name: run path is not \$ORIGIN"
  done
done
readelf -d "$libdir/libkelto_timer.so.0" | grep -E 'NEEDED|SONAME|RUNPATH'

# The allocator's launchers preload their flavour by its full path, from any directory.
for launcher in kelto-malloc:libkelto_malloc.so kelto-mallocd:libkelto_mallocd.so; do
  name=${launcher%%:*} library=${launcher#*:}
  maps=$(cd / && "$prefix/bin/$name" cat /proc/self/maps) || fail "$name did not run its command"
  grep -q "$libdir/$library" <<<"$maps" || fail "$name did not preload $library"
  [ -f "$("$prefix/bin/$name" --library)" ] || fail "$name --library names no file"
done
# Through a link in another directory, the launcher still finds the library of its own tree.
mkdir -p "$work/links"
ln -sf "$prefix/bin/kelto-malloc" "$work/links/kelto-malloc"
[ "$("$work/links/kelto-malloc" --library)" = "$libdir/libkelto_malloc.so.0" ] ||
  fail "kelto-malloc through a link names $("$work/links/kelto-malloc" --library)"
echo "ok: kelto-malloc and kelto-mallocd preload their flavour ($("$prefix/bin/kelto-malloc" --library))"

# The installed guides name only installed files: their links, and the example programs.
docdir=$prefix/share/doc/kelto
for guide in "$docdir"/*.md; do
  # shellcheck disable=SC2016
  for target in $(grep -o '](\([^)]*\))' "$guide" | sed 's/^](\([^)#]*\).*/\1/' | grep -v '^[a-z]*:\|^$' | sort -u) \
    $(grep -o '`examples/[^`]*\.cpp`' "$guide" | tr -d '`' | sort -u); do
    [ -f "$docdir/$target" ] || fail "${guide#"$docdir/"} names $target, which is not installed"
  done
done
echo "ok: the installed guides name only installed files"

clang="clang++"
if command -v "clang++-14" >/dev/null; then clang="clang++-14"; fi
headers=$(cd "$prefix/include" && find kelto -name '*.hpp' | sort)
for compiler in g++ "$clang"; do
  for header in $headers; do
    echo "#include <$header>" | $compiler -std=c++17 -x c++ -fsyntax-only -Wall -Wextra -Wpedantic \
      -Wconversion -Wshadow -Werror -I"$prefix/include" - || fail "$header warns under $compiler"
  done
done
echo "ok: $(wc -w <<<"$headers") public headers compile without warnings under g++ and $clang"

echo "--- 2. CMake package consumers"
check_resolved() {  # check_resolved FILE POSTFIX PREFIX SUFFIX
  local component file
  while read -r component file; do
    [[ "$file" == "$3$component$2$4"* ]] || fail "kelto::$component resolves to $file, not $3$component$2$4"
  done <"$1"
}
# build type:flavour[:the consumer's own mapping of the build type, which the package must keep]
# Each also asks for an unknown optional component, which must leave find_package content.
for case in ":release" "Debug:debug" "RelWithDebInfo:release" "RelWithDebInfo:debug:Debug"; do
  IFS=: read -r type flavour map <<<"$case"
  dir=$work/consumer-${type:-none}${map:+-mapped-to-$map}
  mapping=()
  if [ -n "$map" ]; then
    mapping=("-DCMAKE_MAP_IMPORTED_CONFIG_${type^^}=$map")
  fi
  echo "build type '${type}'${map:+ mapped to $map by the consumer} -> $flavour flavour"
  cmake -S tests/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_PREFIX_PATH="$prefix" \
    -DKELTO_CONSUMER_FLAVOUR="$flavour" -DKELTO_CONSUMER_LIBDIR="$libdir" \
    -DKELTO_CONSUMER_OPTIONAL_COMPONENTS=no_such_library "${mapping[@]}" >/dev/null
  cmake --build "$dir" >/dev/null
  postfix=""
  [ "$flavour" = debug ] && postfix=d
  check_resolved "$dir/resolved-files.txt" "$postfix" libkelto_ .so
  # The program names only the libraries it calls: kelto_chrono and kelto_system come through them.
  needed=$(readelf -d "$dir/timer_random")
  if grep -qE 'libkelto_(chrono|system)' <<<"$needed"; then
    fail "timer_random names kelto_chrono or kelto_system itself; it no longer tests the run path"
  fi
  "$dir/timer_random"
  "$dir/consumer"
done

if output=$(cmake -S tests/consumer -B "$work/consumer-unknown" -DCMAKE_PREFIX_PATH="$prefix" \
    -DKELTO_CONSUMER_EXTRA_COMPONENTS=no_such_library 2>&1); then
  fail "find_package accepted the unknown component no_such_library"
fi
output=$(tr -s '\n ' '  ' <<<"$output")  # CMake wraps the message
if ! grep -q 'no component no_such_library; valid components: .*timer' <<<"$output"; then
  fail "find_package's message does not name the unknown component and the valid ones: $output"
fi
echo "ok: an unknown optional component leaves find_package content"
echo "ok: an unknown component fails find_package: $(grep -o 'kelto has no component[^.]*' <<<"$output")"

echo "--- 2b. a machine without libdw's headers: every library but the symbols one"
# The headers are made unfindable (a directory without them), as on a machine without libdw-dev.
bare=$out/lib-bare
configure_output=$(cmake -S . -B "$bare" -DCMAKE_BUILD_TYPE=Release -DKELTO_LIBDW_INCLUDE_DIR="$work" 2>&1) ||
  fail "configure failed without libdw's headers: $configure_output"
grep -q "libdw-dev" <<<"$configure_output" || fail "configure did not name libdw-dev: $configure_output"
cmake --build "$bare" --parallel "$(nproc)" >/dev/null || fail "the build without libdw's headers failed"
for library in atomic chrono container malloc random stacktrace_basic stacktrace_noop system timer; do
  [ -n "$(find "$bare" -name "libkelto_$library.so.0" -print -quit)" ] || fail "libkelto_$library was not built without libdw"
done
[ -z "$(find "$bare" -name 'libkelto_stacktrace_symbols.so*' -print -quit)" ] || fail "the symbols library was built without libdw"
echo "ok: without libdw's headers configure names libdw-dev and builds every other library"

echo "--- 3. g++ with pkg-config"
# Only the collection's files, as on a machine without libdw-dev (no libdw.pc): the shared
# libraries need none of their dependencies' development files.
unset PKG_CONFIG_PATH
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
for postfix in "" d; do
  flavour=release
  [ "$postfix" = d ] && flavour=debug
  for name in "kelto$postfix" kelto_stacktrace_symbols"$postfix"; do
    pkg-config --exists --print-errors "$name" || fail "pkg-config does not resolve $name from the collection's files alone"
  done
  # The run path names only the program's own libraries' directory, as for any prefix outside
  # the loader's search path.
  # shellcheck disable=SC2046
  g++ tests/consumer/timer_random.cpp -o "$work/pc-timer_random$postfix" -Itests/consumer \
    -DKELTO_CONSUMER_FLAVOUR="\"$flavour\"" -DKELTO_CONSUMER_LIBDIR="\"$libdir\"" \
    -DKELTO_CONSUMER_VERSION="\"$(pkg-config --modversion "kelto_timer$postfix")\"" \
    $(pkg-config --cflags --libs "kelto_timer$postfix" "kelto_random$postfix") \
    -Wl,--as-needed -Wl,--enable-new-dtags -Wl,-rpath,"$libdir"
  "$work/pc-timer_random$postfix"
  # The umbrella name: the collection's version, and every library a program links by name.
  [ "$(pkg-config --modversion "kelto$postfix")" = "$(pkg-config --modversion "kelto_timer$postfix")" ] ||
    fail "pkg-config kelto$postfix has another version than kelto_timer$postfix"
  # shellcheck disable=SC2046
  g++ tests/consumer/timer_random.cpp -o "$work/pc-umbrella$postfix" -Itests/consumer \
    -DKELTO_CONSUMER_FLAVOUR="\"$flavour\"" -DKELTO_CONSUMER_LIBDIR="\"$libdir\"" \
    -DKELTO_CONSUMER_VERSION="\"$(pkg-config --modversion "kelto$postfix")\"" \
    $(pkg-config --cflags --libs "kelto$postfix") \
    -Wl,--as-needed -Wl,--enable-new-dtags -Wl,-rpath,"$libdir"
  "$work/pc-umbrella$postfix"
  if pkg-config --libs "kelto$postfix" | grep -q -- "-lkelto_malloc"; then
    fail "pkg-config kelto$postfix links the drop-in allocator"
  fi
done
unset PKG_CONFIG_LIBDIR

echo "--- 4. the source tree inside a parent project"
tar -C "$source_dir" --exclude=./build --exclude=./.git -czf "$work/kelto-source.tar.gz" .
for mode in subdirectory fetchcontent; do
  dir=$work/parent-$mode
  source=$source_dir
  [ $mode = fetchcontent ] && source=$work/kelto-source.tar.gz
  start=$SECONDS
  cmake -S tests/consumer/parent -B "$dir" -G Ninja -DKELTO_PARENT_MODE=$mode \
    -DKELTO_PARENT_SOURCE="$source" >/dev/null
  cmake --build "$dir" >/dev/null
  built_tests=$(find "$dir" \( -name '*gtest*' -o -name '*_test' -o -name '*_replay' \) -print)
  [ -z "$built_tests" ] || fail "$mode built test programs: $built_tests"
  "$dir/parent_app"
  # Only what the parent links (timer, random) and what they stand on is built, and the
  # parent's install installs nothing of the collection.
  built=$(find "$dir" -name 'libkelto_*.so*' -type f -printf '%f\n' | sed 's/\.so.*//' | sort -u | tr '\n' ' ')
  for library in container malloc stacktrace_basic stacktrace_noop stacktrace_symbols atomic; do
    [[ " $built" != *" libkelto_$library "* ]] || fail "$mode built libkelto_$library, which the parent does not link: $built"
  done
  cmake --install "$dir" --prefix "$work/parent-install-$mode" >/dev/null
  installed=$(find "$work/parent-install-$mode" -type f ! -path "$work/parent-install-$mode/bin/parent_app" | head -5)
  [ -z "$installed" ] || fail "$mode: the parent's install installed files of the collection: $installed"
  echo "ok: $mode: only the libraries it links ($built), nothing installed, the parent's settings kept ($((SECONDS - start)) s)"
done
# The way to install the libraries with the parent: KELTO_INSTALL=ON and the parent's run path to
# them. The installed program starts and loads them from the install.
dir=$work/parent-subdirectory
parent_prefix=$work/parent-install-with-kelto
# shellcheck disable=SC2016
cmake -S tests/consumer/parent -B "$dir" -DKELTO_INSTALL=ON -DCMAKE_INSTALL_RPATH='$ORIGIN/../lib' \
  -DKELTO_PARENT_LIBDIR="$parent_prefix/lib" >/dev/null
cmake --build "$dir" >/dev/null
cmake --install "$dir" --prefix "$parent_prefix" >/dev/null
"$parent_prefix/bin/parent_app" || fail "the parent's installed program with KELTO_INSTALL=ON did not run"
echo "ok: with KELTO_INSTALL=ON and the parent's run path, the installed program loads the installed libraries"

echo "--- 5. Windows under wine"
win_prefix=$work/windows-prefix
win_tree=$out/lib-windows
toolchain=$source_dir/cmake/mingw-w64-x86_64.cmake
cmake -S . -B "$win_tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
cmake --build "$win_tree" >/dev/null
cmake --install "$win_tree" --prefix "$win_prefix" >/dev/null
for dll in kelto_atomic kelto_chrono kelto_container kelto_random kelto_stacktrace_basic \
  kelto_stacktrace_noop kelto_stacktrace_symbols kelto_system kelto_timer; do
  if [ ! -f "$win_prefix/bin/$dll.dll" ] || [ ! -f "$win_prefix/lib/$dll.dll.a" ]; then
    fail "$dll.dll or its import library $dll.dll.a is not installed"
  fi
done
dir=$work/consumer-windows
cmake -S tests/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dkelto_DIR="$win_prefix/lib/cmake/kelto" -DKELTO_CONSUMER_FLAVOUR=release >/dev/null
cmake --build "$dir" >/dev/null
check_resolved "$dir/resolved-files.txt" "" kelto_ .dll
# shellcheck source=../../.ci/wine-env.sh
. .ci/wine-env.sh
wine_started=1
/usr/lib/wine/wine64 "$dir/timer_random.exe"
/usr/lib/wine/wine64 "$dir/consumer.exe"

echo "consumer: every consumer found and loaded its flavour"
