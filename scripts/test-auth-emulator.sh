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
      # Started in a session of its own with no descriptor of ours left open, so that whoever
      # reads this script's output (ctest) sees its end as soon as the script exits.
      python3 - "$dir" "$root/tools/node_modules/.bin/firebase" "$(free_port)" <<'PY'
import os, subprocess, sys
d, firebase, hook_port = sys.argv[1:4]
env = dict(os.environ, HOME=d + "/home", TMPDIR=d + "/tmp", NO_UPDATE_NOTIFIER="1", VSCODE_WEBHOOK_PORT=hook_port)
env.pop("FIREBASE_AUTH_EMULATOR_HOST", None)
with open(d + "/emulator.log", "wb") as log:
    p = subprocess.Popen([firebase, "emulators:start", "--only", "auth", "--project", "demo-farwick"], cwd=d, env=env,
                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, close_fds=True,
                         start_new_session=True)
with open(d + "/pid", "w") as f:
    f.write(str(p.pid))
PY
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
