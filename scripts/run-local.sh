#!/usr/bin/env bash
# Farwick on this machine in one command: the Authentication emulator and the database stand-in
# on free loopback ports, a demo account signed in, and farwick relaying for it. Ctrl-C (or
# SIGTERM) stops all of it, as does any one part of it stopping. Run scripts/setup.sh first.
#
#   FARWICK_BUILD_DIR    the build holding farwick and farwick-remote (default: build)
#   FARWICK_DEMO_DIR     the demo's own folder: settings, working folder, logs, remote.env
#                        (default: ${XDG_STATE_HOME:-~/.local/state}/farwick-demo); the real
#                        ~/.config/farwick is never touched
#   FARWICK_DEMO_CLAUDE  the program that answers prompts (default: the claude CLI when one is
#                        found and this is not root, else scripts/demo-claude.sh)
# The web app (webapp/dist, built by scripts/setup.sh) is served on loopback too, pointed at the
# demo's services; open the printed address in a browser and sign in as the demo account.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
build=$(absolute "${FARWICK_BUILD_DIR:-$repo/build}")
if [[ ${XDG_STATE_HOME:-} == /* ]]; then default_demo=$XDG_STATE_HOME/farwick-demo
else default_demo=$HOME/.local/state/farwick-demo; fi
demo=$(absolute "${FARWICK_DEMO_DIR:-$default_demo}")
firebase=$repo/tools/node_modules/.bin/firebase
project=demo-farwick
api_key=fake-api-key
email=demo@farwick.local

note() { printf 'run-local: %s\n' "$*" >&2; }
die() { note "$*"; exit 1; }

[ -x "$build/farwick" ] && [ -x "$build/farwick-remote" ] || die "no farwick build in $build: run scripts/setup.sh first"
[ -x "$firebase" ] || die "the Authentication emulator (firebase-tools) is missing: run scripts/setup.sh first"
for tool in node curl setsid flock ps; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh first"
done
case $demo in *\'*) die "the demo folder's path must not hold a single quote: $demo" ;; esac

config_home=$demo/config
settings=$config_home/farwick
workspace=$demo/workspace
emulator_dir=$demo/emulator
mkdir -p "$settings" "$workspace" "$emulator_dir/home" "$emulator_dir/tmp"
exec 9>"$demo/.lock"
flock -n 9 || die "another run-local.sh is using $demo"
# The emulator forgets its accounts when it stops, so sessions kept by an earlier run are void.
rm -f "$demo/remote.env" "$demo/running.txt" "$settings/session.json" "$settings/remote-session.json"
for log in emulator.log db-standin.log db-standin.out farwick.log webapp.log webapp.out; do : >"$demo/$log"; done

# ---- the services ----------------------------------------------------------------------------

names=()
pgids=()
stopping=0

# Each service runs in a session of its own: Ctrl-C on the terminal reaches only this script,
# which then ends every service's whole process group (the emulator starts children of its own).
start_service() {  # NAME STDOUT-FILE STDERR-FILE COMMAND...
  local name=$1 out=$2 err=$3
  shift 3
  setsid "$@" </dev/null >>"$out" 2>>"$err" 9>&- &
  names+=("$name")
  pgids+=("$!")
}

group_alive() {  # PGID: true while a process of the group lives (zombies aside)
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

stop_all() {
  [ "$stopping" = 0 ] || return 0
  stopping=1
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the clean-up short; it is bounded anyway
  rm -f "$demo/remote.env" "$demo/running.txt"
  local i pg deadline=$((SECONDS + 15))
  for ((i = ${#pgids[@]} - 1; i >= 0; i--)); do kill -TERM -- "-${pgids[i]}" 2>/dev/null || true; done
  for pg in "${pgids[@]}"; do
    while group_alive "$pg" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL -- "-$pg" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'note "stopping"; exit 0' INT TERM HUP

free_ports() {  # N: N distinct loopback ports that were free a moment ago
  node -e '
    const net = require("net");
    const n = Number(process.argv[1]);
    const servers = [];
    let bound = 0;
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      servers.push(s);
      s.listen(0, "127.0.0.1", () => {
        if (++bound < n) return;
        console.log(servers.map((x) => x.address().port).join(" "));
        servers.forEach((x) => x.close());
      });
    }' "$1"
}

json_field() {  # KEY < JSON: the string value of KEY
  node -e '
    const v = JSON.parse(require("fs").readFileSync(0, "utf8"))[process.argv[1]];
    if (typeof v !== "string") process.exit(1);
    process.stdout.write(v);' "$1"
}

start_emulator() {
  # One bound for all tries: a loaded machine may take a minute or more to start it.
  local attempt pg deadline=$((SECONDS + 180))
  for attempt in 1 2 3; do
    read -r auth_port hub_port logging_port webhook_port <<<"$(free_ports 4)"
    # Besides the Authentication emulator, firebase-tools binds the hub and the logging emulator.
    cat >"$emulator_dir/firebase.json" <<JSON
{
  "emulators": {
    "auth": {"host": "127.0.0.1", "port": $auth_port},
    "hub": {"host": "127.0.0.1", "port": $hub_port},
    "logging": {"host": "127.0.0.1", "port": $logging_port},
    "ui": {"enabled": false}
  }
}
JSON
    # A private home and temporary folder: its settings and hub locator stay in the demo folder.
    # VSCODE_WEBHOOK_PORT: it notifies an editor extension at start and stop; a closed port.
    start_service auth-emulator "$demo/emulator.log" "$demo/emulator.log" \
      env -C "$emulator_dir" -u FIREBASE_AUTH_EMULATOR_HOST -u FIREBASE_DATABASE_EMULATOR_HOST \
      -u FIREBASE_EMULATOR_HUB -u GCLOUD_PROJECT -u GOOGLE_APPLICATION_CREDENTIALS -u FIREBASE_TOKEN \
      HOME="$emulator_dir/home" XDG_CONFIG_HOME="$emulator_dir/home/.config" TMPDIR="$emulator_dir/tmp" \
      NO_UPDATE_NOTIFIER=1 VSCODE_WEBHOOK_PORT="$webhook_port" \
      NODE_OPTIONS="${NODE_OPTIONS:+$NODE_OPTIONS }--max-semi-space-size=64" \
      "$firebase" emulators:start --only auth --project "$project"
    pg=${pgids[-1]}
    while group_alive "$pg"; do
      if curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$auth_port/" 2>/dev/null; then
        emulator_pg=$pg
        return 0
      fi
      [ "$SECONDS" -lt "$deadline" ] || die "the Authentication emulator did not answer within 180 s; see $demo/emulator.log"
      sleep 0.25
    done
    # It exited: most likely one of its ports was taken meanwhile. Other ports, another try.
    wait "$pg" 2>/dev/null || true
    unset 'pgids[-1]' 'names[-1]'
    note "the Authentication emulator exited at start (try $attempt of 3; a port taken meanwhile?): $(tail -n 1 "$demo/emulator.log")"
    [ "$SECONDS" -lt "$deadline" ] || die "the Authentication emulator did not start within 180 s; see $demo/emulator.log"
  done
  die "the Authentication emulator would not start; see $demo/emulator.log"
}

start_standin() {
  local pg deadline=$((SECONDS + 30))
  start_service db-standin "$demo/db-standin.out" "$demo/db-standin.log" \
    node "$repo/tools/db-standin/server.js" --port 0 --host 127.0.0.1 --no-request-log
  pg=${pgids[-1]}
  standin_pg=$pg
  db_url=
  while [ -z "$db_url" ]; do
    group_alive "$pg" || die "the database stand-in exited; see $demo/db-standin.log"
    [ "$SECONDS" -lt "$deadline" ] || die "the database stand-in did not start within 30 s; see $demo/db-standin.log"
    sleep 0.1
    db_url=$(sed -n 's/^db-standin listening on //p' "$demo/db-standin.out")
  done
  db_port=${db_url##*:}
}

start_webapp() {
  webapp_url=
  if [ ! -f "$repo/webapp/dist/index.html" ]; then
    webapp_note="not built (cd webapp && npm ci && npm run build)"
    return
  fi
  node -e '
    const [file, apiKey, databaseURL, authEmulatorHost] = process.argv.slice(1);
    require("fs").writeFileSync(file, JSON.stringify({ apiKey, databaseURL, authEmulatorHost }, null, 2));' \
    "$demo/webapp-config.json" "$api_key" "$db_url" "127.0.0.1:$auth_port"
  start_service webapp "$demo/webapp.out" "$demo/webapp.log" \
    node "$repo/webapp/serve.mjs" --port 0 --host 127.0.0.1 --config "$demo/webapp-config.json"
  local pg=${pgids[-1]} deadline=$((SECONDS + 30))
  while [ -z "$webapp_url" ]; do
    group_alive "$pg" || die "the web app's server exited; see $demo/webapp.log"
    [ "$SECONDS" -lt "$deadline" ] || die "the web app's server did not start within 30 s; see $demo/webapp.log"
    sleep 0.1
    webapp_url=$(sed -n 's/^webapp listening on //p' "$demo/webapp.out")
  done
  webapp_note="$webapp_url  (log: $demo/webapp.log)"
}

pick_claude() {
  claude=${FARWICK_DEMO_CLAUDE:-}
  if [ -n "$claude" ]; then
    claude=$(absolute "$claude")
    [ -x "$claude" ] || die "FARWICK_DEMO_CLAUDE is not an executable file: $claude"
    claude_note="$claude (FARWICK_DEMO_CLAUDE)"
    return
  fi
  local c found=
  for c in "$HOME/.claude/local/claude" "$HOME/.local/bin/claude" /usr/local/bin/claude /opt/homebrew/bin/claude \
    "$(command -v claude || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then found=$c && break; fi
  done
  claude=$repo/scripts/demo-claude.sh
  if [ -n "$found" ] && [ "$(id -u)" -eq 0 ]; then
    claude_note="scripts/demo-claude.sh, which echoes them (found $found, but it refuses to run as root)"
  elif [ -n "$found" ]; then
    claude=$found
    claude_note="the claude CLI at $found"
  else
    claude_note="scripts/demo-claude.sh, which echoes them (no claude CLI found)"
  fi
}

# ---- start -----------------------------------------------------------------------------------

note "starting the Authentication emulator (about 20 s) and the database stand-in"
start_standin
start_emulator
start_webapp
pick_claude

password=$(node -e 'process.stdout.write(require("crypto").randomBytes(8).toString("hex"))')
signup=$(curl -fsS --max-time 30 -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\",\"returnSecureToken\":true}" \
  "http://127.0.0.1:$auth_port/identitytoolkit.googleapis.com/v1/accounts:signUp?key=$api_key") ||
  die "creating the demo account failed; see $demo/emulator.log"
uid=$(json_field localId <<<"$signup")
id_token=$(json_field idToken <<<"$signup")

# With the web app's address, "Connect a phone" (farwick phone-link) links to the demo's web app.
node -e '
  const [file, working_dir, claude_path, firebase_api_key, firebase_db_url, webapp_url] = process.argv.slice(1);
  const config = { working_dir, claude_path, firebase_api_key, firebase_db_url };
  if (webapp_url) config.webapp_url = webapp_url;
  require("fs").writeFileSync(file, JSON.stringify(config, null, 2));' \
  "$settings/config.json" "$workspace" "$claude" "$api_key" "$db_url" "$webapp_url"

farwick_env=(env XDG_CONFIG_HOME="$config_home" FIREBASE_AUTH_EMULATOR_HOST="127.0.0.1:$auth_port")
printf '%s\n%s\n' "$email" "$password" | timeout 60 "${farwick_env[@]}" "$build/farwick" login >>"$demo/farwick.log" 2>&1 ||
  die "farwick login failed; see $demo/farwick.log"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=(--autostart); else mode=(--headless --autostart); fi
start_service farwick "$demo/farwick.log" "$demo/farwick.log" "${farwick_env[@]}" "$build/farwick" "${mode[@]}"
farwick_pg=${pgids[-1]}

# Running for real once its first heartbeat (2 s after start) is in the database.
deadline=$((SECONDS + 60))
until [ "$(curl -fsS --max-time 5 "$db_url/sessions/$uid/_heartbeat.json?auth=$id_token" 2>/dev/null || echo null)" != null ]; do
  group_alive "$farwick_pg" || die "farwick exited; see $demo/farwick.log"
  [ "$SECONDS" -lt "$deadline" ] || die "farwick sent no heartbeat within 60 s; see $demo/farwick.log"
  sleep 0.25
done

(
  umask 077
  cat >"$demo/remote.env" <<ENV
# The local demo's backend for farwick-remote. scripts/run-local.sh removes this file when it stops.
FIREBASE_AUTH_EMULATOR_HOST='127.0.0.1:$auth_port'
XDG_CONFIG_HOME='$config_home'
FARWICK_REMOTE_EMAIL='$email'
FARWICK_REMOTE_PASSWORD='$password'
ENV
)
cat >"$demo/running.txt" <<TXT
auth-emulator $emulator_pg $auth_port $hub_port $logging_port
db-standin $standin_pg $db_port
farwick $farwick_pg
TXT

remote=$build/farwick-remote
remote=${remote#"$PWD"/}
[ "$demo" = "$default_demo" ] || remote="FARWICK_DEMO_DIR=$(printf '%q' "$demo") $remote"
cat <<SUMMARY
Farwick is running on this machine (Ctrl-C stops all of it):
  Authentication emulator  http://127.0.0.1:$auth_port  (log: $demo/emulator.log)
  database stand-in        $db_url  (log: $demo/db-standin.log)
  farwick ${mode[*]}  signed in as $email, password $password  (log: $demo/farwick.log)
  web app                  $webapp_note
  prompts run in $workspace with $claude_note
Send a prompt from a second terminal:
  $remote send "What is in this folder?"
  (and: $remote heartbeat, $remote conversations)
SUMMARY

# Until a signal (the trap stops everything) or until one of the services ends, looked at every
# second: bash may reap a service that ends at any moment (even before this loop), and `wait -n`
# never sees a job bash has already reaped, so it would wait on the others for ever.
while :; do
  for i in "${!pgids[@]}"; do
    if ! kill -0 "${pgids[i]}" 2>/dev/null; then
      status=0
      wait "${pgids[i]}" 2>/dev/null || status=$?
      how=""
      [ "$status" = 127 ] || how=" (exit status $status)"
      die "${names[i]} stopped$how; stopping the rest. Logs are in $demo"
    fi
  done
  sleep 1 &
  wait $! || true
done
