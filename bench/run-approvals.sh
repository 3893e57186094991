#!/bin/sh
# Ask mode: a tool request to its record on the branch, and a decision back to the CLI (about
# 1 min with the defaults; arguments go to farwick_bench_approvals).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_approvals" "$@"
