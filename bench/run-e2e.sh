#!/bin/sh
# Sealing and opening texts of 200 B to 100 KiB, deriving keys, taking a pairing offer; extra
# arguments go to Google Benchmark.
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_e2e" "$@"
