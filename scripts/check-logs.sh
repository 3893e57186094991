#!/usr/bin/env bash
# Checks the logs of a test run for secrets: no ID token, refresh token, password or API key may
# appear in what the program printed. Two checks:
#  1. the secrets that tests recorded in build*/test-logs/secrets.txt (one per line) must not occur
#     in any kept program log (build*/test-logs/**/*.log) nor in a program line of ctest's logs;
#  2. the program's lines ("[daemon]", "[heartbeat]", "[auth]", "[autostart]", "[updater]",
#     "[attachments]", its "farwick:" messages and HTTP error texts) in every log must hold
#     nothing token-shaped: no JWT, no emulator refresh token, no Google API key, no "auth=" or
#     "key=" query.
# ctest's logs also hold the tests' own output, which may show tokens on purpose; only the
# program's lines are judged there. Stand-in and emulator logs are servers' logs and are skipped.
# Usage: scripts/check-logs.sh [FILE_OR_FOLDER...]   (default: the logs of every build* folder)
set -euo pipefail
cd "$(dirname "$0")/.."

files=()
kept=()
if [ "$#" -gt 0 ]; then
  while IFS= read -r -d '' f; do files+=("$f"); kept+=("$f"); done < <(find "$@" -type f \( -name '*.log' -o -name '*.txt' \) ! -name secrets.txt -print0)
  secrets_files=()
  while IFS= read -r -d '' f; do secrets_files+=("$f"); done < <(find "$@" -type f -name secrets.txt -print0)
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find . -maxdepth 4 -path './build*/Testing/Temporary/*' -name 'LastTest*.log' -print0)
  while IFS= read -r -d '' f; do files+=("$f"); kept+=("$f"); done < <(find . -maxdepth 1 -name 'build*' -type d -print0 | xargs -0 -I{} find {}/test-logs -type f -name '*.log' -print0 2>/dev/null)
  if [ -d test-artifacts ]; then
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find test-artifacts -type f \( -name '*.log' -o -name '*.txt' \) -print0)
  fi
  secrets_files=()
  while IFS= read -r -d '' f; do secrets_files+=("$f"); done < <(find . -maxdepth 3 -path './build*/test-logs/secrets.txt' -print0)
fi

program_line='\[(daemon|heartbeat|auth|autostart|updater|attachments)\]|^farwick: |error sending request for url|error decoding response body|error reading a body'
token_shape='eyJ[A-Za-z0-9_-]{4,}\.eyJ[A-Za-z0-9_-]{4,}\.|eyJfQXV0aEVtdWxhdG9yUmVmcmVzaFRva2Vu|AIza[0-9A-Za-z_-]{35}|[?&](auth|key)=[^&) ]+|"(idToken|refreshToken|id_token|refresh_token|password)" *: *"[^"]+"'

found=0
report() {  # file, line number, text
  echo "check-logs: secret in $1:$2: $3" | cut -c1-400
  found=1
}

# Shapes, in the program's lines of every log.
for f in "${files[@]}"; do
  while IFS= read -r hit; do
    report "$f" "${hit%%:*}" "${hit#*:}"
  done < <(grep -anE "$program_line" "$f" | grep -aE "$token_shape" || true)
done

# Known secrets: anywhere in a kept program log, and in the program's lines of ctest's logs.
secrets="$(mktemp)"
trap 'rm -f "$secrets"' EXIT
if [ "${#secrets_files[@]}" -gt 0 ]; then
  cat "${secrets_files[@]}" | awk 'length($0) >= 6' | sort -u >"$secrets"
fi
if [ -s "$secrets" ]; then
  for f in "${files[@]}"; do
    is_kept=0
    for k in "${kept[@]+"${kept[@]}"}"; do [ "$k" = "$f" ] && is_kept=1 && break; done
    if [ "$is_kept" = 1 ]; then
      matches="$(grep -anF -f "$secrets" "$f" || true)"
    else
      matches="$(grep -anE "$program_line" "$f" | grep -aF -f "$secrets" || true)"
    fi
    while IFS= read -r hit; do
      [ -n "$hit" ] && report "$f" "${hit%%:*}" "${hit#*:}"
    done <<<"$matches"
  done
fi

if [ "$found" = 1 ]; then
  echo "check-logs: FAILED: a secret reached a log"
  exit 1
fi
echo "check-logs: ${#files[@]} log files, $(wc -l <"$secrets") known secrets: no secret in the program's lines"
