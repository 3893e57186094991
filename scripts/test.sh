#!/usr/bin/env bash
# Runs every test once, in the build where it can find something:
#  - release (build/, the programs as users get them): the suites that test those programs from
#    outside and no C++ of their own (the phone app in Chromium, the Debian packages) and the node
#    suites (the database stand-in, the web app's crypto against the shared vectors);
#  - AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/): every GoogleTest suite and the
#    desktop suites, so each test of our C++ also checks its memory handling;
#  - ThreadSanitizer (scripts/test-tsan.sh) on the tests where threads meet, the fuzz targets
#    (scripts/test-fuzz.sh), then the log check (scripts/check-logs.sh) over all of their logs.
# The lanes run side by side (every suite picks free ports and folders of its own); the compilers
# take turns, since the processor is what they wait on. Each lane's output is printed when it ends,
# and the run ends with one line per lane and the time it took.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
scripts/setup.sh
scripts/install-packages.sh scripts/debian-test-packages.txt
source scripts/build-settings.sh
jobs="${FARWICK_TEST_JOBS:-4}"
lanes=test-artifacts/lanes
rm -rf "$lanes"
mkdir -p "$lanes"
echo "== setup: $((SECONDS - started)) s"

# Who may include whom in src/ (src/include_order.txt): a second's check, its result with the lanes'.
from=$SECONDS
set +e
scripts/check-include-order.py >"$lanes/layout.log" 2>&1
echo "$? $((SECONDS - from))" >"$lanes/layout.result"
set -e

# lane NAME COMMAND...: runs COMMAND in the background, its output in $lanes/NAME.log.
lane() {
  local name=$1
  shift
  (
    set +e
    local from=$SECONDS
    "$@" >"$lanes/$name.log" 2>&1
    echo "$? $((SECONDS - from))" >"$lanes/$name.result"
  ) &
}
# Marks a step done for the lanes that wait on it.
mark() { touch "$lanes/$1.done"; }
wait_for() { while [ ! -e "$lanes/$1.done" ]; do sleep 2; done; }

release_suites() {
  cmake -S . -B build "${farwick_release_build[@]}" "${farwick_cmake_launcher[@]}" >/dev/null
  ctest --test-dir build --output-on-failure -j2 -L '^(standin|node|webapp|packages)$'
}

asan_suites() {
  cmake -S . -B build-asan "${farwick_asan_build[@]}" "${farwick_cmake_launcher[@]}" >/dev/null
  # The real claude CLI (pinned) for the tests that meet it; its download waits on the network.
  local cli_log="$lanes/cli-real-npm.log"
  ( [ -d tests/cli_real/node_modules ] ||
      (cd tests/cli_real && npm ci --no-audit --no-fund --loglevel=error) ) >"$cli_log" 2>&1 &
  local cli_pid=$! built=0
  cmake --build build-asan -j"$(nproc)" && built=1
  mark asan-build
  wait "$cli_pid" || { echo "the real claude CLI did not install; its tests will skip:"; cat "$cli_log"; }
  [ "$built" = 1 ] || return 1
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE '^(standin|node|webapp|packages)$'
}

# ThreadSanitizer and the fuzzers build after the sanitizer build, while its tests (which mostly
# wait on processes and sockets) run.
tsan_then_fuzz() {
  wait_for asan-build
  local status=0
  echo "== scripts/test-tsan.sh"
  scripts/test-tsan.sh || status=1
  echo "== scripts/test-fuzz.sh"
  scripts/test-fuzz.sh || status=1
  return "$status"
}

lane release release_suites
lane asan asan_suites
lane tsan-fuzz tsan_then_fuzz
wait

echo "== scripts/check-logs.sh"
from=$SECONDS
set +e
scripts/check-logs.sh >"$lanes/logs.log" 2>&1
echo "$? $((SECONDS - from))" >"$lanes/logs.result"
set -e

passed=0
failed=0
for name in layout release asan tsan-fuzz logs; do
  echo "== lane $name"
  cat "$lanes/$name.log"
done
# What failed, again at the end where a truncated log still shows it: each failing check with the
# lines around it.
echo "== failures"
for name in layout release asan tsan-fuzz logs; do
  grep -n -B3 -A12 -E ': Failure$|\*\*\*(Failed|Timeout|Exception)|ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer' \
    "$lanes/$name.log" 2>/dev/null | head -n 120 | sed "s/^/$name: /" || true
done
echo "== lanes (exit status, seconds)"
for name in layout release asan tsan-fuzz logs; do
  read -r status seconds <"$lanes/$name.result" || { status=1; seconds=?; }
  echo "$name: status $status, $seconds s"
  if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "== total: $((SECONDS - started)) s"
echo "lanes: $passed passed, $failed failed"
[ "$failed" = 0 ]
