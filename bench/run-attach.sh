#!/bin/sh
# Bytes written to the branch per attached byte for one file sent with farwick-remote send --attach
# (default 6 MiB), with end-to-end encryption on and off, side by side.
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_attach" "$@"
