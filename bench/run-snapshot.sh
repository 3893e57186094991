#!/bin/sh
# Fetch, parse and walk of branches of 10 to 100 000 messages; extra arguments go to Google Benchmark.
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_snapshot" "$@"
