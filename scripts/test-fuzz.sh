#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each for a bounded time on a
# scratch copy of its seed corpus (fuzz/corpus/<target>/). Fails when any target crashes, leaks,
# trips a sanitizer or breaks one of its checks; the input that did it is kept in
# build-fuzz/artifacts/. FARWICK_FUZZ_SECONDS sets the time per target (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FARWICK_FUZZ_SECONDS:-15}"
build=build-fuzz
source scripts/build-settings.sh
cmake -S . -B "$build" "${farwick_cmake_launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DFARWICK_FUZZ=ON -DFARWICK_DESKTOP=OFF -DFARWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets
mkdir -p "$build/artifacts" "$build/fuzz-logs"
targets=(fuzz_config_file fuzz_session_file fuzz_release_manifest fuzz_minisign_key fuzz_minisign_signature
         fuzz_base64 fuzz_snapshot_walk fuzz_branch_mirror fuzz_e2e_open fuzz_push_device fuzz_transcript
         fuzz_changes_text)
failed=()
for t in "${targets[@]}"; do
  work="$(mktemp -d "${TMPDIR:-/tmp}/farwick-fuzz-$t-XXXXXX")"
  cp fuzz/corpus/"$t"/* "$work"/
  case "$t" in
    fuzz_minisign_*|fuzz_base64) dict=(-dict=fuzz/minisign.dict) ;;
    *) dict=(-dict=fuzz/json.dict) ;;
  esac
  log="$build/fuzz-logs/$t.log"
  if "$build/fuzz/$t" "$work" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" >"$log" 2>&1; then
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $t: FAILED; end of $log:"
    tail -n 40 "$log"
    failed+=("$t")
  fi
  rm -rf "$work"
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
