#!/bin/sh
# Notifications: a request's and an answer's record written -> the push at a loopback push service
# (under a minute with the defaults; arguments go to farwick_bench_notify).
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_notify" "$@"
