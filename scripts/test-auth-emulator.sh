#!/usr/bin/env bash
# One Authentication emulator for a whole test run (ctest fixture):
#   test-auth-emulator.sh start DIR   starts it on free loopback ports, writes DIR/hostport
#   test-auth-emulator.sh stop DIR    stops it and everything it started
set -euo pipefail
cmd="$1"
dir="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

stop() {
  if [ -f "$dir/pid" ]; then
    pid="$(cat "$dir/pid")"
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$dir/pid" "$dir/hostport"
  fi
}

case "$cmd" in
  start)
    stop
    mkdir -p "$dir/home" "$dir/tmp"
    for attempt in 1 2 3; do
      port="$(free_port)"
      cat > "$dir/firebase.json" <<JSON
{"emulators":{"auth":{"host":"127.0.0.1","port":$port},"ui":{"enabled":false},
 "hub":{"host":"127.0.0.1","port":$(free_port)},"logging":{"host":"127.0.0.1","port":$(free_port)}}}
JSON
      (cd "$dir" && env -u FIREBASE_AUTH_EMULATOR_HOST HOME="$dir/home" TMPDIR="$dir/tmp" NO_UPDATE_NOTIFIER=1 \
        VSCODE_WEBHOOK_PORT="$(free_port)" \
        setsid bash -c 'echo $$ > "$1/pid"; exec "$2" emulators:start --only auth --project demo-farwick' \
        _ "$dir" "$root/tools/node_modules/.bin/firebase" > "$dir/emulator.log" 2>&1 < /dev/null &)
      for _ in $(seq 1 50); do [ -s "$dir/pid" ] && break; sleep 0.1; done
      for _ in $(seq 1 3000); do  # five minutes at most: the first start compiles its schemas
        if curl -fsS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; then
          echo "127.0.0.1:$port" > "$dir/hostport"
          echo "Authentication emulator on 127.0.0.1:$port"
          exit 0
        fi
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
        sleep 0.1
      done
      stop
    done
    # Not fatal: without the shared one, each test starts an emulator of its own.
    echo "the shared Authentication emulator did not start; tests will start their own. Its log:" >&2
    tail -n 30 "$dir/emulator.log" >&2 || true
    exit 0
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
