#!/usr/bin/env bash
# Installs everything the build, the tests and the local demo need on Debian 12, then builds.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg -s $(cat scripts/debian-packages.txt) >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq $(cat scripts/debian-packages.txt) >/dev/null
fi
# Node.js and npm run the local identity-service emulator; use the machine's own when present.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq nodejs npm >/dev/null
fi
if [ ! -d tools/node_modules/firebase-tools ]; then
  (cd tools && npm ci --no-audit --no-fund --loglevel=error)
fi
# The phone app: bundled into webapp/dist from exactly pinned npm packages.
if [ ! -d webapp/node_modules ]; then
  (cd webapp && npm ci --no-audit --no-fund --loglevel=error)
fi
(cd webapp && npm run --silent build)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
