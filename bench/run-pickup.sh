#!/bin/sh
# Pickup latency of the real headless program: 50 prompts (about 2 min with the emulator start).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_live" --pickup "${1:-50}"
