#!/usr/bin/env bash
# Builds the native release flavour and runs the tour of the collection.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tour
cmake -S . -B build/tour -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/tour --target kelto_tour
./build/tour/bin/kelto_tour
