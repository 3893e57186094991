#!/bin/sh
# The phone app (about 4 min): answer record written -> on screen in headless Chromium against
# the Authentication emulator and the database stand-in (N=40 samples per conversation size),
# then Lighthouse on its sign-in and conversation screens (RUNS=3 each), then a 6 MiB photo
# attached and sent (5 each, encryption off and on), then the same photo from Send to the CLI's
# start through the real relay (build/farwick, or FARWICK_BINARY). Needs `npm ci` in webapp/
# and Debian's chromium.
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/../webapp/node_modules/lighthouse" ]; then
  echo "webapp/node_modules is missing or old: run (cd webapp && npm ci)" >&2
  exit 1
fi
status=0
node "$here/webapp_visible.mjs" "${1:-40}" || status=1
node "$here/webapp_lighthouse.mjs" "${2:-3}" || status=1
node "$here/webapp_attach.mjs" 5 || status=1
node "$here/webapp_attach_relay.mjs" 5 || status=1
exit $status
