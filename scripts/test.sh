#!/usr/bin/env bash
# Runs every test: the release build's suite, the AddressSanitizer/UBSan build's suite, and the
# extra suites (fuzzing, ThreadSanitizer, log check) when their scripts are present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs="${FARWICK_TEST_JOBS:-2}"
echo "== tests (release build)"
ctest --test-dir build --output-on-failure -j"$jobs"
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFARWICK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
# The package and phone-app suites check files and a browser, not our memory handling: run once above.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE '^(packages|webapp)$'
for extra in scripts/test-tsan.sh scripts/test-fuzz.sh scripts/check-logs.sh; do
  if [ -x "$extra" ]; then
    echo "== $extra"
    "$extra"
  fi
done
