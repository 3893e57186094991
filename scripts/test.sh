#!/usr/bin/env bash
# Runs every test: the release build's suite, then the AddressSanitizer/UBSan build's suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== tests (release build)"
ctest --test-dir build --output-on-failure -j2
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFARWICK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j2
