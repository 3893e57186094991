#!/bin/sh
# The packages as a user gets them: built by CPack, installed with apt, run from /usr/bin, then
# purged again (always, also after a failure).
#   packages_test.sh BUILD_DIR DESKTOP(0|1)
set -u
build=$1
desktop=${2:-1}
work=$(mktemp -d /tmp/farwick-packages-XXXXXX)
pid=
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  installed=
  for p in farwick-desktop farwick; do dpkg -s "$p" >/dev/null 2>&1 && installed="$installed $p"; done
  # shellcheck disable=SC2086
  [ -z "$installed" ] || apt-get purge -y $installed >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  if dpkg -s farwick >/dev/null 2>&1 || dpkg -s farwick-desktop >/dev/null 2>&1; then
    echo "FAIL: the packages are still installed after the purge" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

[ "$(id -u)" = 0 ] || fail "installing packages needs root"
for tool in apt-get dpkg-deb lintian systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/debian-packages.txt)"
done
if dpkg -s farwick >/dev/null 2>&1; then fail "farwick is installed already; this test would remove it"; fi

# ---- build ----
rm -f "$build"/packages/*.deb
cmake --build "$build" --target package_inputs >"$work/package.log" 2>&1 || { tail -40 "$work/package.log" >&2; fail "build"; }
cmake --build "$build" --target package >"$work/package.log" 2>&1 || { tail -40 "$work/package.log" >&2; fail "cpack"; }
cd "$build/packages" || fail "no packages folder"
debs="$(ls farwick_*.deb)" || fail "no farwick package"
[ "$desktop" = 1 ] && { debs="$debs $(ls farwick-desktop_*.deb)" || fail "no farwick-desktop package"; }
echo "built: $debs"

# ---- what the packages hold ----
contents=$(dpkg-deb -c farwick_*.deb | awk '{print $6}')
for f in ./usr/bin/farwick ./usr/bin/farwick-remote ./usr/lib/systemd/user/farwick.service \
         ./usr/share/doc/farwick/copyright ./usr/share/doc/farwick/changelog.Debian.gz \
         ./usr/share/doc/farwick/database.rules.json ./usr/share/farwick/installed-from-package; do
  echo "$contents" | grep -qx "$f" || fail "farwick lacks $f"
done
if [ "$desktop" = 1 ]; then
  dcontents=$(dpkg-deb -c farwick-desktop_*.deb | awk '{print $6}')
  for f in ./usr/lib/farwick/farwick-tray ./usr/share/applications/farwick.desktop ./etc/xdg/autostart/farwick.desktop \
           ./usr/share/icons/hicolor/128x128/apps/farwick.png ./usr/share/doc/farwick-desktop/copyright; do
    echo "$dcontents" | grep -qx "$f" || fail "farwick-desktop lacks $f"
  done
  version=$(dpkg-deb -f farwick_*.deb Version)
  dpkg-deb -f farwick-desktop_*.deb Depends | tr ',' '\n' | grep -qx " *farwick (= $version)" ||
    fail "farwick-desktop does not depend on farwick (= $version): $(dpkg-deb -f farwick-desktop_*.deb Depends)"
fi
dpkg-deb -f farwick_*.deb Depends | grep -q libcurl || fail "no library dependencies were derived"
dpkg-deb -f farwick_*.deb Depends | grep -q libqrencode ||
  fail "farwick does not depend on libqrencode (phone-link): $(dpkg-deb -f farwick_*.deb Depends)"
# The desktop libraries belong to the tray program alone.
desktop_libs='libgtk|libgdk|libwebkit2gtk|libjavascriptcoregtk|libsoup'
echo "$contents" | grep -q farwick-tray && fail "farwick holds the tray program"
dpkg-deb -f farwick_*.deb Depends | grep -Eq "$desktop_libs" &&
  fail "farwick depends on desktop libraries: $(dpkg-deb -f farwick_*.deb Depends)"
if [ "$desktop" = 1 ]; then
  dpkg-deb -f farwick-desktop_*.deb Depends | grep -q libwebkit2gtk ||
    fail "farwick-desktop does not depend on WebKitGTK: $(dpkg-deb -f farwick-desktop_*.deb Depends)"
fi

# ---- lintian: errors fail, warnings are shown ----
# shellcheck disable=SC2086
lintian --fail-on error $debs >"$work/lintian.log" 2>&1
lintian_status=$?
cat "$work/lintian.log"
[ $lintian_status = 0 ] || fail "lintian reported errors"

# ---- install ----
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y $(for d in $debs; do echo "./$d"; done) >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log" >&2; fail "apt-get install"; }

out=$(/usr/bin/farwick --version) || fail "farwick --version exited $?"
echo "$out" | grep -q "$(dpkg-query -W -f '${Version}' farwick | cut -d- -f1)" || fail "farwick --version said: $out"
/usr/bin/farwick-remote --help >/dev/null 2>&1 || /usr/bin/farwick-remote help >/dev/null 2>&1 ||
  fail "farwick-remote does not run"
grep -qx /usr/bin/farwick /usr/share/farwick/installed-from-package || fail "the marker does not name /usr/bin/farwick"

# ---- headless before set-up: it waits for `farwick setup`, then runs; a few seconds, then SIGTERM ----
mkdir -p "$work/home"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_STATE_HOME="$work/home/.local/state" /usr/bin/farwick --headless >"$work/headless.log" 2>&1 &
pid=$!
wait_for_line() {  # TEXT WHAT
  deadline=$(($(date +%s) + 60))
  until grep -qF "$1" "$work/headless.log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/headless.log" >&2; fail "farwick --headless ended early"; }
    [ "$(date +%s)" -lt "$deadline" ] || { cat "$work/headless.log" >&2; fail "farwick --headless never said $2"; }
    sleep 0.2
  done
}
wait_for_line 'Run `farwick setup`; waiting for it' "what to run"
grep -q "running headless" "$work/headless.log" && fail "farwick --headless ran without a project"
mkdir -p "$work/home/.config/farwick"
printf '{"working_dir": "%s", "claude_path": "", "firebase_api_key": "k", "firebase_db_url": "http://127.0.0.1:9"}' \
  "$work/home" >"$work/home/.config/farwick/config.json"
wait_for_line "running headless" "it runs once set up"
sleep 3
kill -0 "$pid" 2>/dev/null || { cat "$work/headless.log" >&2; fail "farwick --headless ended by itself"; }
grep -q libcurl "/proc/$pid/maps" || fail "cannot read the maps of farwick --headless"
if grep -Eq "$desktop_libs" "/proc/$pid/maps"; then
  grep -E "$desktop_libs" "/proc/$pid/maps" >&2
  fail "farwick --headless maps desktop libraries"
fi
kill -TERM "$pid"
wait "$pid"
status=$?
pid=
[ $status = 0 ] || { cat "$work/headless.log" >&2; fail "farwick --headless exited $status on SIGTERM"; }

# ---- the user unit ----
grep -qx "ExecStart=/usr/bin/farwick --headless --autostart" /usr/lib/systemd/user/farwick.service ||
  fail "the unit does not start /usr/bin/farwick --headless --autostart"
# As a user manager would load it; the runtime folder stands in for a login session's.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify /usr/lib/systemd/user/farwick.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify has remarks"; }

echo "packages: ok"
