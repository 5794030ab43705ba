#!/usr/bin/env bash
# Installs the native release and debug flavours into one prefix, then builds and runs the consumer
# project in both build types and checks that each links the matching flavour.
set -euo pipefail
cd "$(dirname "$0")/../.."
prefix=$PWD/build/install
rm -rf "$prefix" build/consumer-release build/consumer-debug
for flavour in release debug; do
  tree=build/native-$flavour
  if [ ! -f "$tree/build.ninja" ]; then
    cmake --preset "native-$flavour" >/dev/null
  fi
  cmake --build "$tree"
  cmake --install "$tree" --prefix "$prefix" >/dev/null
done
for type in Release Debug; do
  dir=build/consumer-${type,,}
  cmake -S tests/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir"
  "$dir/consumer"
  postfix=""
  [ "$type" = Debug ] && postfix=d
  # Read the whole list first: grep -q stopping early would end ldd with SIGPIPE under pipefail.
  libraries=$(ldd "$dir/consumer")
  if ! grep -q "libkelto_atomic$postfix\.so => $prefix" <<<"$libraries"; then
    echo "consumer ($type) does not load libkelto_atomic$postfix.so from $prefix:" >&2
    echo "$libraries" >&2
    exit 1
  fi
done
echo "consumer: both build types found their flavour in $prefix"
