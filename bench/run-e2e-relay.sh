#!/bin/sh
# End-to-end encryption off and on side by side: pickup on the event stream with the real program,
# and the answer write of a 100 KiB answer. The first argument is the number of prompts per side.
set -e
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh"
exec "$here/../build-bench/bench/farwick_bench_relay" --e2e --prompts "${1:-40}"
