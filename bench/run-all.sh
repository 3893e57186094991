#!/bin/sh
# Every benchmark, one after the other; pickup and idle share one emulator start (about 17 min,
# 12 of them polling and the stream side by side).
here=$(cd "$(dirname "$0")" && pwd)
"$here/build.sh" || exit 1
bin="$here/../build-bench/bench"
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$bin/farwick_bench_cli" 400 || status=1
"$bin/farwick_bench_snapshot" || status=1
"$bin/farwick_bench_e2e" || status=1
"$bin/farwick_bench_live" --pickup 50 --idle 60 || status=1
"$bin/farwick_bench_relay" || status=1
"$bin/farwick_bench_approvals" || status=1
"$here/run-webapp.sh" || status=1
exit $status
