#!/usr/bin/env bash
# Installs the Debian packages named in the given lists (one package a line) that are missing.
#   install-packages.sh scripts/debian-packages.txt [scripts/debian-test-packages.txt]
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
packages=$(cat "$@")
# shellcheck disable=SC2086
if ! dpkg -s $packages >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq $packages >/dev/null
fi
