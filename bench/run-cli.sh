#!/bin/sh
# run_claude against a bare posix_spawn + waitpid of the same script (400 runs each).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_cli" "${1:-400}"
