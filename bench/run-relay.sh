#!/bin/sh
# Polling and the event stream side by side: pickup latency, idle download, CPU and memory
# (about 12 min with the defaults; arguments go to farwick_bench_relay).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_relay" "$@"
