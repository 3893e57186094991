#!/usr/bin/env bash
# Installs what the programs and the local demo need on Debian 12, then builds the
# programs (farwick, farwick-tray, farwick-remote) and the phone app: what scripts/run-local.sh
# runs. The tests and the benchmarks are built by scripts/test.sh and bench/run-*.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh scripts/debian-packages.txt
# Node.js and npm run the local identity-service emulator; use the machine's own when present.
if ! command -v npm >/dev/null 2>&1; then
  scripts/install-packages.sh <(printf '%s\n' nodejs npm)
fi
# The npm installs wait on the network and the C++ build on the processor: run them side by side.
# The emulator needs none of firebase-tools' optional native modules (their builds took minutes).
npm_log="$(mktemp)"
trap 'rm -f "$npm_log"' EXIT
# tools/ is installed anew when one of its pinned packages is missing or at another version.
tools_installed() {
  node -e 'const fs = require("fs");
    for (const [name, version] of Object.entries(require("./tools/package.json").dependencies)) {
      const f = `tools/node_modules/${name}/package.json`;
      if (!fs.existsSync(f) || JSON.parse(fs.readFileSync(f, "utf8")).version !== version) process.exit(1);
    }'
}
(
  if ! tools_installed; then
    (cd tools && npm ci --omit=optional --no-audit --no-fund --loglevel=error)
  fi
  # The phone app: bundled into webapp/dist from exactly pinned npm packages.
  if [ ! -d webapp/node_modules ]; then
    (cd webapp && npm ci --no-audit --no-fund --loglevel=error)
  fi
  (cd webapp && npm run --silent build)
) >"$npm_log" 2>&1 &
npm_pid=$!
source scripts/build-settings.sh
cmake -S . -B build "${farwick_release_build[@]}" "${farwick_cmake_launcher[@]}" >/dev/null
programs=(farwick farwick-remote)
grep -q '^FARWICK_DESKTOP:BOOL=ON' build/CMakeCache.txt && programs+=(farwick-tray)
cmake --build build -j"$(nproc)" --target "${programs[@]}"
if ! wait "$npm_pid"; then
  cat "$npm_log" >&2
  echo "setup: the npm packages or the phone app failed to install or build" >&2
  exit 1
fi
