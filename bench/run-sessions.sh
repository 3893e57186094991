#!/bin/sh
# One list of a project with 500 CLI sessions (some of 50 MB) and a 50 MB session's history page,
# as the relay answers a remote client. The store is written once under $1 (default in /tmp).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_sessions" "$@"
