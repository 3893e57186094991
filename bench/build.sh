#!/bin/sh
# Configures and builds the benchmark tools (and the program they run) in build-bench, Release.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFARWICK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target farwick_benches >/dev/null
