#!/usr/bin/env bash
# ThreadSanitizer run (build-tsan) of the tests where threads meet: both loops end to end (polling
# and the event stream, the claim, the CLI run with its progress and cancel watchers), the
# commands and their dispatcher, the async mutex, the account commands, the HTTP client, the CLI
# runner, the session file under overlapping saves, the reliability suite and the real program in
# headless mode. Fails on any ThreadSanitizer report (in a test or in a program it starts).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
# -O1 with line tables only: reports keep file and line, the build takes less time.
source scripts/build-settings.sh
cmake -S . -B "$build" "${farwick_cmake_launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DFARWICK_TSAN=ON \
  -DFARWICK_DESKTOP=OFF -DFARWICK_TEST_ONLY='tests/(reliability|daemon|state|account|lib|platform)/' >/dev/null
cmake --build "$build" -j"$(nproc)" --target farwick_tests farwick
# Slow tests whose threads are the same as in the others (a 30 s stall, two emulator starts, two
# thousand prompts in a row, four threads saving one file, which share nothing but the file
# system) run in the other builds only.
tests='^(Relay|RelayStream|Faults/RelayStreamFaults|Refusals/RelayStreamRefused|RelayServiceTest|PromptRun|PromptClaim|Dispatch|AsyncMutex|AccountWithEmulator|IdentityClient|HttpClient|HttpStream|CliRunner|SessionStore|Program|ReliabilityRelay)\.'
skip='FetchSlowerThanTheLimit|IdentityServiceStoppedAndRestarted|TheLedgerStaysBoundedOverThousandsOfPrompts|OverlappingSavesNeverLeaveAnInvalidFile'
reports="$(mktemp -d "${TMPDIR:-/tmp}/farwick-tsan-XXXXXX")"
trap 'rm -rf "$reports"' EXIT
# Programs the tests start (farwick, helpers) write their reports to files here as well.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan"
status=0
# Without address randomisation: some kernels' mmap layout trips ThreadSanitizer's shadow memory.
setarch "$(uname -m)" -R ctest --test-dir "$build" -R "$tests" -E "$skip" --output-on-failure \
  -j"${FARWICK_TEST_JOBS:-2}" || status=$?
if compgen -G "$reports/tsan*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/tsan*
  status=1
fi
exit "$status"
