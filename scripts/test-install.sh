#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and checks the result:
#   - the installed files, exactly, and the unit's ExecStart naming the installed binary (for the
#     /usr prefix and for another one);
#   - the installed satellite starting from the installed example configuration (hub pointed at
#     a closed loopback port), creating its key pair in its working directory, and exiting 0 on
#     SIGTERM;
#   - the configuration the Debian package installs (debian/config.json): valid JSON, and the
#     installed satellite ends its start with the fatal line of a file without a hub, then the line
#     that says what to set, and status 1;
#   - the unit's service settings: notification and watchdog, restart policy, the package's
#     account, the configuration read by the agent itself (a reload is SIGHUP alone, and no step
#     runs as root);
#   - `systemd-analyze verify` on the unit, and its `systemd-analyze security` exposure level (at
#     most 2.0), when systemd-analyze is present.
# The Debian package itself is checked by `make package` (lintian, hardening-check) and on a
# booted system by `make system-test`. Needs no network. Usage: scripts/test-install.sh BUILD_DIR   (e.g. build/test, build/release)
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-install-test.XXXXXX")
satellite_pid=""
cleanup() {
  if [[ -n "$satellite_pid" ]] && kill -0 "$satellite_pid" 2>/dev/null; then
    kill -KILL "$satellite_pid" 2>/dev/null || true
    wait "$satellite_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [[ -f "$tmp/satellite.log" ]]; then
    echo "--- satellite log" >&2
    cat "$tmp/satellite.log" >&2
  fi
  exit 1
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# install PREFIX DESTDIR
install_into() {
  DESTDIR="$2" cmake --install "$build_dir" --prefix "$1" >"$tmp/install.log" 2>&1 ||
    fail "cmake --install --prefix $1: $(cat "$tmp/install.log")"
}

unit_exec() {
  sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$1"
}

# --- Layout -------------------------------------------------------------------------------------
root=$tmp/root
install_into /usr "$root"

want_files="usr/bin/kestrovan-hub
usr/bin/kestrovan-satellite
usr/lib/systemd/system/kestrovan-satellite.service
usr/share/doc/kestrovan-satellite/changelog.gz
usr/share/doc/kestrovan-satellite/copyright
usr/share/doc/kestrovan-satellite/kestrovan-satellite.example.json
usr/share/man/man1/kestrovan-satellite.1.gz"
got_files=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[[ "$got_files" == "$want_files" ]] ||
  fail "installed files differ from the expected layout:
$(diff <(echo "$want_files") <(echo "$got_files") || true)"

satellite=$root/usr/bin/kestrovan-satellite
[[ -x "$satellite" && -x "$root/usr/bin/kestrovan-hub" ]] || fail "installed programs are not executable"

unit=$root/usr/lib/systemd/system/kestrovan-satellite.service
[[ "$(unit_exec "$unit")" == /usr/bin/kestrovan-satellite ]] ||
  fail "ExecStart of the /usr unit is '$(unit_exec "$unit")'"

for setting in Type=notify 'WatchdogSec=[1-9][0-9]*s' Restart=always \
  'RestartPreventExitStatus=1 2'; do
  grep -qx "$setting" "$unit" || fail "the unit has no line $setting"
done

# The agent reads /etc/kestrovan-satellite/config.json itself, as the package's account, at the
# start and again on the SIGHUP of a reload; no step of the unit runs as root ("+", "!"), so root
# never writes into a folder the service's user can change.
[[ "$(sed -n 's/^ExecStart=[^ ]* -config \([^ ]*\)$/\1/p' "$unit")" == /etc/kestrovan-satellite/config.json ]] ||
  fail "ExecStart does not read /etc/kestrovan-satellite/config.json"
[[ "$(sed -n 's/^ExecReload=//p' "$unit")" == '/bin/kill -HUP $MAINPID' ]] ||
  fail "ExecReload is not the SIGHUP alone: $(sed -n 's/^ExecReload=//p' "$unit")"
if grep -E '^Exec[A-Za-z]*=[-@:]*[+!]' "$unit"; then fail "a step of the unit runs with privileges"; fi
grep -qE '^(ExecStartPre|RuntimeDirectory|DynamicUser)=' "$unit" &&
  fail "the unit has a step before the start, a runtime directory or a dynamic user"
for setting in User=kestrovan-satellite Group=kestrovan-satellite StateDirectory=kestrovan-satellite; do
  grep -qx "$setting" "$unit" || fail "the unit has no line $setting"
done

other=$tmp/other
install_into /opt/kestrovan "$other"
[[ "$(unit_exec "$other/opt/kestrovan/lib/systemd/system/kestrovan-satellite.service")" == \
  /opt/kestrovan/bin/kestrovan-satellite ]] || fail "ExecStart does not follow the install prefix"
[[ -x "$other/opt/kestrovan/bin/kestrovan-satellite" ]] || fail "no binary under /opt/kestrovan"

example=$root/usr/share/doc/kestrovan-satellite/kestrovan-satellite.example.json
conffile=$(dirname "$0")/../debian/config.json
for json in "$example" "$conffile"; do
  if command -v jq >/dev/null; then
    jq empty "$json" || fail "$json is not valid JSON"
  elif command -v python3 >/dev/null; then
    python3 -m json.tool "$json" >/dev/null || fail "$json is not valid JSON"
  else
    echo "SKIP: strict JSON check of $json (neither jq nor python3 present)"
  fi
done

# --- The installed satellite with the example configuration --------------------------------------
# Port 1 on loopback: nothing listens there, so every dial is refused at once.
work=$tmp/work
mkdir "$work"
sed 's|"hub_url": *"[^"]*"|"hub_url": "ws://127.0.0.1:1/ws,ws://127.0.0.1:1/backup"|' \
  "$example" >"$work/config.json"
grep -q '"ws://127.0.0.1:1/ws,' "$work/config.json" || fail "could not point hub_url at loopback"

log=$tmp/satellite.log
(cd "$work" && exec "$satellite" -config config.json) </dev/null 2>"$log" &
satellite_pid=$!

satellite_gone() { ! kill -0 "$satellite_pid" 2>/dev/null; }
started() { grep -q '^[0-9/]* [0-9:]* Starting kestrovan-satellite "satellite-site-a"\.\.\.$' "$log"; }
wait_for 20 eval 'started || satellite_gone' || true
started || fail "the satellite did not reach its start line"
for line in \
  'Loading configuration from file: config.json' \
  'Agent private key file kestrovan-satellite.key not found. Generating a new Ed25519 key pair...' \
  'Loaded 2 custom command definitions from config'; do
  grep -qF " $line" "$log" || fail "missing log line: $line"
done
[[ "$(stat -c %a "$work/kestrovan-satellite.key")" == 600 && -f "$work/kestrovan-satellite.key.pub" ]] ||
  fail "the key pair was not created in the working directory"

kill -TERM "$satellite_pid"
wait_for 20 satellite_gone || fail "the satellite did not stop on SIGTERM"
status=0
wait "$satellite_pid" || status=$?
satellite_pid=""
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM, want 0"
grep -qF 'Received shutdown signal. Stopping satellite gracefully...' "$log" ||
  fail "missing the shutdown log line"
rm "$log"

# --- The packaged configuration: complete but for the hub URL and the token -------------------------
status=0
"$satellite" -config "$conffile" 2>"$tmp/conffile.log" || status=$?
[[ $status -eq 1 ]] || fail "exit status $status with the packaged configuration, want 1: $(cat "$tmp/conffile.log")"
want="Error loading config file: config field 'hub_url' is required
Not configured yet: set \"hub_url\" and \"auth_token\" in $conffile, then start the satellite again"
[[ "$(tail -n 2 "$tmp/conffile.log" | cut -c21-)" == "$want" ]] ||
  fail "the packaged configuration's start says: $(cat "$tmp/conffile.log")"

# --- systemd-analyze verify -----------------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # The unit is checked under its own name, its ExecStart pointed at the staged binary (verify
  # resolves paths on this host). verify exits 0 on ignored settings too, so any remark about the
  # unit counts as a failure.
  mkdir "$tmp/verify"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$tmp/verify/kestrovan-satellite.service"
  out=$(systemd-analyze verify --man=no "$tmp/verify/kestrovan-satellite.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  if grep -F 'kestrovan-satellite.service' <<<"$out"; then
    fail "systemd-analyze verify remarks on the unit"
  fi
  echo "systemd-analyze verify: ${out:-no remarks}"

  # The hardening must keep the unit's exposure level at 2.0 or below. --offline (systemd 250)
  # rates a unit file that is not loaded.
  if [[ "$(systemd-analyze --help 2>/dev/null)" == *--offline=* ]]; then
    out=$(systemd-analyze security --no-pager --offline=true \
      "$tmp/verify/kestrovan-satellite.service" 2>&1) || fail "systemd-analyze security: $out"
    exposure=$(sed -n 's/.*Overall exposure level for [^ ]*: \([0-9]*\.[0-9]\).*/\1/p' <<<"$out")
    [[ -n "$exposure" ]] || fail "no overall exposure level from systemd-analyze security: $out"
    ((10#${exposure/./} <= 20)) || fail "exposure level $exposure, want at most 2.0:
$out"
    echo "systemd-analyze security: exposure level $exposure"
  else
    echo "SKIP: systemd-analyze security (this systemd-analyze has no --offline)"
  fi
else
  echo "SKIP: systemd-analyze verify and security (systemd-analyze is not installed)"
fi

echo "PASS: install layout, example and packaged configurations, graceful stop"
