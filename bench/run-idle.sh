#!/bin/sh
# Idle CPU and memory of the headless and the tray program over 60 s (about 1.5 min).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_live" --idle "${1:-60}"
