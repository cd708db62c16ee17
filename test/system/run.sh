#!/usr/bin/env bash
# The Debian package on a booted Debian 12, as an operator meets it:
#   test/system/run.sh amd64|arm64 DEB_DIR     (as root; `make system-test ARCH=...` runs it)
#
# A Debian 12 root file system made by mmdebstrap (cached in build/system-test/) is booted with
# systemd-nspawn (arm64 under qemu-user); the package is installed from DEB_DIR with its
# dependencies from the archive; and the test checks, in order:
#   the service's system account, and the conffile 0640 root:that account's group;
#   until configured, the start fails once (exit status 1, no restart) with the fatal line and
#     the one line saying what to set;
#   a half-edited file (URL malformed) and an unreadable one fail the start with one line each,
#     and the unit does not restart;
#   configured against the bundled hub on loopback: active and connected, running as the
#     service's account and reading /etc/kestrovan-satellite/config.json itself, a hub job
#     answered;
#   `systemctl reload` after an edit of the conffile applies an added command, which the hub then
#     runs;
#   links planted by the service's user (as that user, in the service's own view of the file
#     system) in every folder it can write point at files of root's: no reload, restart, stop or
#     `-status` as root follows them;
#   `kestrovan-satellite -status` from / finds the service's status file;
#   the watchdog is fed for more than 90 s without a restart;
#   `systemd-analyze security` rates the unit at 2.0 or below;
#   journal priorities: errors 3, warnings 4, the rest 6, no time stamp of the satellite's own;
#   stop ends with exit status 0;
#   reinstall, then remove, keep the configuration and the key pair;
#   purge (and the removal of the dependencies apt pulled in) leaves nothing new behind, and
#     keeps what was there before (systemd's /var/lib/private, made before the install);
#   an upgrade from the package of an earlier commit (OLD_REV, whose service ran as a
#     DynamicUser=; built once and cached in build/system-test/) keeps the key pair and the
#     queued results, which then reach the hub, moves the state out of /var/lib/private, and
#     follows none of the links that commit's service user planted in its state directory;
# then lintian (errors and unexplained warnings fail) and piuparts on the package.
#
# Every step has a time bound; whatever the test starts (the machine, the hub, piuparts) is
# ended, and the machine's cgroups and root file system removed, on every way out. The mirror is
# the one apt on this machine uses. Times go to build/system-test/ARCH/times.txt, the journal and
# the hub's log to build/system-test/ARCH/.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 amd64|arm64 DEB_DIR" >&2
  exit 2
fi
arch=$1
deb_dir=$2
[[ $(id -u) -eq 0 ]] || { echo "$0: run as root (it boots a container)" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
case "$arch" in
  amd64) slow=1 ;;
  arm64) slow=5 ;;  # qemu-user
  *) echo "$0: ARCH is amd64 or arm64" >&2; exit 2 ;;
esac
shopt -s nullglob
debs=("$deb_dir"/kestrovan-satellite_*_"$arch".deb)
((${#debs[@]} == 1)) || { echo "$0: want one kestrovan-satellite_*_$arch.deb in $deb_dir" >&2; exit 2; }
deb=$(realpath "${debs[0]}")
hub_bin=$repo/build/kestrovan-hub
[[ -x "$hub_bin" ]] || { echo "$0: no $hub_bin (make build)" >&2; exit 2; }

cache=$repo/build/system-test
out=$cache/$arch
mkdir -p "$out"
rm -f "$out"/*.log "$out"/*.txt "$out/hub.in"
times=$out/times.txt
name=ks-systest-$arch-$$
root=$cache/root-$name
cgroups=()
nspawn_pid=""
leader=""
hub_pid=""
t0=$SECONDS

log() { echo "[$(date +%T)] $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- Cleanup: on every way out ----------------------------------------------------------------
cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  if [[ -n "$hub_pid" ]]; then
    kill "$hub_pid" 2>/dev/null
    wait "$hub_pid" 2>/dev/null
  fi
  exec 7>&- 2>/dev/null
  rm -f "$out/hub.in"
  if [[ -n "$nspawn_pid" ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    if [[ -n "$leader" ]]; then
      journal_copy
      # A clean power-off; under qemu-user SIGTERM to nspawn ends in rescue mode instead.
      timeout 10 nsenter -t "$leader" -a -r -w -- /bin/systemctl --no-block poweroff >/dev/null 2>&1
    fi
    for _ in $(seq 1 $((30 * slow))); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 1
    done
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 20); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  # What is left in the machine's cgroups (nspawn leaves payload/ and supervisor/ behind), deepest
  # first.
  local cg dir pid
  for cg in "${cgroups[@]}"; do
    [[ -d "$cg" ]] || continue
    for _ in 1 2 3; do
      while IFS= read -r dir; do
        while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$dir/cgroup.procs"
      done < <(find "$cg" -depth -type d)
      sleep 0.2
    done
    # A group goes some moments after its last process.
    for _ in $(seq 1 20); do
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      [[ -d "$cg" ]] || break
      sleep 0.25
    done
    [[ -d "$cg" ]] && echo "WARNING: could not remove the cgroup $cg" >&2
  done
  if [[ -d "$root" ]]; then
    findmnt -rn -o TARGET | grep -F "$root" | sort -r | while read -r m; do umount -l "$m"; done
    rm -rf --one-file-system "$root"
  fi
  echo "total: $((SECONDS - t0)) s" >>"$times"
  if ((status != 0)); then
    echo "system test ($arch) FAILED after $((SECONDS - t0)) s; journal and hub log in $out" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# step NAME: starts a timed step; the previous one's time is written to $times.
step_name=""
step_start=$SECONDS
step() {
  if [[ -n "$step_name" ]]; then
    printf '%-44s %5d s\n' "$step_name" $((SECONDS - step_start)) >>"$times"
  fi
  step_name=$1
  step_start=$SECONDS
  [[ -z "$1" ]] || log "== $1"
}

# in_ct SECONDS CMD...: runs CMD inside the machine, bounded in time (scaled under emulation).
in_ct() {
  local limit=$(($1 * slow))
  shift
  timeout --kill-after=5 "$limit" nsenter -t "$leader" -a -r -w -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# wait_until SECONDS CMD...: retries CMD (on the host) every half second until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1 * slow))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}
unit=kestrovan-satellite.service
prop() { in_ct 20 systemctl show -p "$1" --value "$unit"; }
journal() { in_ct 30 journalctl --no-pager -u "$unit" -o cat "$@"; }
journal_has() { journal | grep -qF -- "$1"; }
journal_copy() {
  [[ -n "$leader" ]] || return 0
  timeout 30 nsenter -t "$leader" -a -r -w -- /bin/journalctl --no-pager -o short-precise \
    >"$out/journal.log" 2>&1 || true
}
write_config() {  # JSON text -> /etc/kestrovan-satellite/config.json, its owner and mode kept
  printf '%s\n' "$1" | in_ct 20 sh -c 'umask 077; cat > /etc/kestrovan-satellite/config.json'
}

# --- The mirror: the one this machine's apt uses --------------------------------------------------
mirror=$(
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { u = ($2 ~ /^\[/) ? $3 : $2; s = ($2 ~ /^\[/) ? $4 : $3;
                          if (s == "bookworm") print u }'
    for f in /etc/apt/sources.list.d/*.sources; do
      awk 'BEGIN { RS = ""; FS = "\n" }
           { u = ""; s = ""; e = 1
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^URIs:/) { u = $i; sub(/^URIs:[ \t]*/, "", u); sub(/[ \t].*/, "", u) }
               if ($i ~ /^Suites:/) { s = " " $i " " }
               if ($i ~ /^Enabled:[ \t]*no/) e = 0 }
             if (e && u != "" && s ~ / bookworm /) print u }' "$f"
    done
  } | head -n 1
)
[[ -n "$mirror" ]] || fail "no bookworm archive in apt's sources (/etc/apt)"
log "mirror: $mirror"

# --- The package to upgrade from, cached ----------------------------------------------------------
# The last commit whose service ran as a DynamicUser= (its state in /var/lib/private): the
# package of main as it stood before the service got an account of its own. Built once per
# architecture from that commit's tree (git archive), with its own debian/, and kept.
old_rev=${OLD_REV:-d0dc6d2}
step "package of $old_rev to upgrade from"
old_dir=$cache/old-$old_rev-$arch
old_debs=("$old_dir"/kestrovan-satellite_*_"$arch".deb)
if ((${#old_debs[@]} != 1)); then
  git -C "$repo" cat-file -e "$old_rev^{commit}" 2>/dev/null ||
    fail "commit $old_rev, the package to upgrade from, is not in this clone (clone with its history)"
  rm -rf "$old_dir"
  mkdir -p "$old_dir/src"
  git -C "$repo" archive "$old_rev" | tar -x -C "$old_dir/src"
  echo "$(git -C "$repo" rev-parse --short=12 "$old_rev")" >"$old_dir/src/.source-revision"
  old_args=(-b -us -uc -j"${JOBS:-$(nproc)}")
  if [[ "$arch" != "$(dpkg --print-architecture)" ]]; then
    triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    old_args+=(-a "$arch")
    export CC=$triplet-gcc CXX=$triplet-g++
  fi
  log "building the package of $old_rev (not cached yet: a few minutes)"
  (cd "$old_dir/src" && DEB_BUILD_OPTIONS="nocheck" timeout $((1800 * slow)) \
    "$repo/scripts/locked-build.sh" dpkg-buildpackage "${old_args[@]}") >"$old_dir/build.log" 2>&1 ||
    { tail -n 30 "$old_dir/build.log" >&2; fail "the package of $old_rev did not build (log: $old_dir/build.log)"; }
  unset CC CXX
  rm -rf "$old_dir/src"
  old_debs=("$old_dir"/kestrovan-satellite_*_"$arch".deb)
  ((${#old_debs[@]} == 1)) || fail "no package of $old_rev in $old_dir"
fi
old_deb=${old_debs[0]}
dpkg --compare-versions "$(dpkg-deb -f "$old_deb" Version)" lt "$(dpkg-deb -f "$deb" Version)" ||
  fail "$(basename "$deb") is not newer than $(basename "$old_deb"): bump debian/changelog"
log "upgrade from: $(basename "$old_deb")"

# --- The root file system, cached ---------------------------------------------------------------
step "root file system"
includes=systemd,systemd-sysv,dbus,iputils-ping,traceroute,snmp,procps
tag=$(echo "bookworm $arch $includes" | sha256sum | cut -c1-12)
tarball=$cache/rootfs-$arch-$tag.tar
if [[ ! -f "$tarball" ]]; then
  log "mmdebstrap (not cached yet: about $((90 * slow)) s)"
  timeout $((900 * slow)) mmdebstrap --quiet --format=tar --variant=minbase --architectures="$arch" \
    --include="$includes" bookworm "$tarball.part" "deb $mirror bookworm main" \
    >"$out/mmdebstrap.log" 2>&1 || { tail -n 30 "$out/mmdebstrap.log" >&2; fail "mmdebstrap"; }
  mv "$tarball.part" "$tarball"
fi
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp "$deb" "$root/root/"
cp "$old_deb" "$root/root/old.deb"
rm -f "$root/etc/hostname"

# --- Boot -----------------------------------------------------------------------------------------
step "boot"
# nspawn is started in cgroups of the test's own: with --keep-unit it makes its payload/ and
# supervisor/ groups under its own group and leaves them there.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [[ -f "$h/cgroup.procs" && -w "$h" ]] && grep -qs " $h cgroup" /proc/mounts; then
    mkdir "$h/$name" && cgroups+=("$h/$name")
  fi
done
(
  for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec systemd-nspawn -q -b -D "$root" --machine="$name" --register=no --keep-unit \
    --console=passive </dev/null >"$out/console.log" 2>&1
) &
nspawn_pid=$!
# The machine's PID 1: the child of nspawn that runs systemd (nspawn's own helper child comes
# and goes first).
find_leader() {
  local pid
  leader=""
  for pid in $(pgrep -P "$nspawn_pid"); do
    if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == systemd ]]; then
      leader=$pid
      return 0
    fi
  done
  return 1
}
wait_until 30 find_leader || fail "systemd-nspawn did not start the machine: $(tail -n 20 "$out/console.log")"
booted() {
  local s
  s=$(in_ct 10 systemctl is-system-running 2>/dev/null) || true
  [[ "$s" == running || "$s" == degraded ]]
}
wait_until 60 booted || fail "the machine did not boot: $(in_ct 10 systemctl is-system-running || true)"
state=$(in_ct 10 systemctl is-system-running || true)
log "booted: $state"
if [[ "$state" == degraded ]]; then
  # Under qemu-user a few units of the base system fail (243/CREDENTIALS); none is ours.
  in_ct 10 systemctl --failed --no-legend --plain | tee "$out/failed-units.txt"
fi

# --- The hub on the host's loopback, which the machine shares ----------------------------------------
token=systest-$RANDOM$RANDOM
# start_hub [PORT]: the hub, its standard input on file descriptor 7, its log appended to hub.log.
start_hub() {
  rm -f "$out/hub.in"
  mkfifo "$out/hub.in"
  "$hub_bin" --listen "127.0.0.1:${1:-0}" --token "$token" --ping-interval 20 --demo \
    <"$out/hub.in" >>"$out/hub.log" 2>&1 &
  hub_pid=$!
  exec 7>"$out/hub.in"
}
stop_hub() {
  exec 7>&-
  kill "$hub_pid" 2>/dev/null
  wait "$hub_pid" 2>/dev/null || true
  hub_pid=""
}
hubs_listening() { grep -c '\[hub\] listening on ' "$out/hub.log" || true; }
hub_url() { sed -n 's/.*\[hub\] listening on \(ws:[^ ]*\).*/\1/p' "$out/hub.log" | head -n 1; }
hub_started() { [[ -n "$(hub_url)" ]]; }
start_hub
wait_until 20 hub_started || fail "the hub did not start: $(cat "$out/hub.log")"
url=$(hub_url)
log "hub: $url"
hub_has() { grep -qF -- "$1" "$out/hub.log"; }

# --- Install ----------------------------------------------------------------------------------------
step "install (apt, dependencies from the archive)"
in_ct 300 apt-get -q update >"$out/apt.log" 2>&1 || fail "apt-get update: $(tail "$out/apt.log")"
# What exists before the package: purge must leave nothing beyond it.
snapshot() {
  in_ct 120 find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/tmp -o -path /var/log -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /root -o -path /var/lib/systemd/random-seed \
    -o -path /var/lib/systemd/timers -o -path /var/lib/systemd/catalog \
    -o -path /var/lib/systemd/coredump -o -path /var/lib/systemd/pstore \) -prune -o -print |
    LC_ALL=C sort
}
# systemd's folder for the state of DynamicUser= services, shared by all of them: a system that
# runs another such service has it before the package comes, and purge must leave it.
in_ct 10 install -d -m 0700 /var/lib/private
snapshot >"$out/files-before.txt"
in_ct 600 apt-get install -y -q "/root/$(basename "$deb")" >>"$out/apt.log" 2>&1 ||
  fail "apt-get install: $(tail -n 20 "$out/apt.log")"
grep -i -E '^(E:|W:)|Job for .* failed' "$out/apt.log" && fail "apt printed errors or warnings"

# --- Not configured --------------------------------------------------------------------------------
step "not configured: one failed start, two lines"
no_hub="Error loading config file: config field 'hub_url' is required"
not_configured='Not configured yet: set "hub_url" and "auth_token" in /etc/kestrovan-satellite/config.json, then start the satellite again'
[[ "$(in_ct 10 systemctl is-enabled "$unit")" == enabled ]] || fail "the unit is not enabled"
wait_until 20 journal_has "$not_configured" || fail "no not-configured line: $(journal)"
[[ "$(journal | grep -xF -A1 "$no_hub")" == "$no_hub"$'\n'"$not_configured" ]] ||
  fail "want the fatal line, then what to set: $(journal)"
[[ "$(in_ct 10 systemctl is-active "$unit" || true)" == failed ]] ||
  fail "the unit is $(in_ct 10 systemctl is-active "$unit"), want failed"
[[ "$(prop ExecMainStatus)" == 1 && "$(prop NRestarts)" == 0 ]] ||
  fail "ExecMainStatus $(prop ExecMainStatus), NRestarts $(prop NRestarts); want 1 and 0"
# (systemctl status exits 3 for a unit that is not running: its output is read whole first.)
status_out=$(in_ct 10 systemctl status --no-pager -n 0 "$unit" 2>&1 || true)
grep -qF "Status: \"$not_configured\"" <<<"$status_out" ||
  fail "systemctl status does not show what to set: $status_out"
account=$(in_ct 10 getent passwd kestrovan-satellite) || fail "no account kestrovan-satellite"
IFS=: read -r _ _ account_uid account_gid _ account_home account_shell <<<"$account"
((account_uid < 1000)) && [[ "$account_home" == /var/lib/kestrovan-satellite &&
  "$account_shell" == /usr/sbin/nologin ]] || fail "the account is not a system account: $account"
[[ "$(in_ct 10 getent group kestrovan-satellite | cut -d: -f3)" == "$account_gid" ]] ||
  fail "the account's group is not kestrovan-satellite"
conffile_owner() { in_ct 10 stat -c '%a %U %G' /etc/kestrovan-satellite/config.json; }
[[ "$(conffile_owner)" == "640 root kestrovan-satellite" ]] || fail "the conffile is $(conffile_owner)"
out_check=$(in_ct 20 kestrovan-satellite -check-config -config /etc/kestrovan-satellite/config.json 2>&1) &&
  fail "-check-config accepts the unconfigured file"
[[ "$out_check" == "$no_hub"$'\n'"$not_configured" ]] || fail "-check-config says: $out_check"
# Starting again changes nothing: one more failed start, no restart.
in_ct 30 systemctl start "$unit" || fail "systemctl start of the unconfigured unit failed"
twice() { [[ "$(journal | grep -cF "$not_configured")" == 2 ]]; }
wait_until 20 twice ||
  fail "want the line once per start: $(journal)"
sleep $((7 * slow))  # past RestartSec=5s
[[ "$(prop NRestarts)" == 0 ]] || fail "the unconfigured unit restarts"

# --- Bad input: no restart loop ----------------------------------------------------------------------
step "half-edited and unreadable configuration"
base_config=$(cat "$root/etc/kestrovan-satellite/config.json")
configured() {  # hub_url [extra members]
  printf '%s' "$base_config" |
    sed -e "s|\"hub_url\": \"\"|\"hub_url\": \"$1\"|" -e "s|\"auth_token\": \"\"|\"auth_token\": \"$token\"|" \
      -e "s|\"commands\": {}|\"commands\": {${2:-}}|"
}
write_config "$(configured "hub.example.net/ws")"
bad_url="config field 'hub_url': invalid hub URL \"hub.example.net/ws\": malformed ws or wss URL"
in_ct 30 systemctl restart "$unit" 2>>"$out/systemctl.log" &&
  fail "the start with a malformed hub URL succeeded"
journal_has "$bad_url" || fail "no line for the malformed URL: $(journal | tail)"
[[ "$(in_ct 20 kestrovan-satellite -check-config -config /etc/kestrovan-satellite/config.json 2>&1)" == "$bad_url" ]] ||
  fail "-check-config does not say the same"
sleep $((7 * slow))  # past RestartSec=5s
[[ "$(in_ct 10 systemctl is-active "$unit" || true)" == failed && "$(prop NRestarts)" == 0 ]] ||
  fail "after a malformed URL: $(in_ct 10 systemctl is-active "$unit"), NRestarts $(prop NRestarts)"

write_config "$(configured "$url")"
in_ct 10 chmod 0000 /etc/kestrovan-satellite/config.json
unreadable="Error loading config file: failed to open config file: open /etc/kestrovan-satellite/config.json: permission denied"
in_ct 30 systemctl restart "$unit" 2>>"$out/systemctl.log" &&
  fail "the start with an unreadable configuration succeeded"
journal_has "$unreadable" || fail "no line for the unreadable file: $(journal | tail)"
sleep $((7 * slow))
[[ "$(prop NRestarts)" == 0 ]] || fail "the unit restarts on an unreadable configuration"
in_ct 10 chmod 0640 /etc/kestrovan-satellite/config.json

# --- Configured ---------------------------------------------------------------------------------------
step "configured: active, connected, a job"
in_ct 60 systemctl restart "$unit" || fail "systemctl restart: $(journal | tail)"
[[ "$(in_ct 10 systemctl is-active "$unit")" == active ]] || fail "not active"
wait_until 30 journal_has "Connected successfully to Hub. Session established." ||
  fail "not connected: $(journal | tail)"
wait_until 30 hub_has '"packets_received":2' || fail "the hub's demo ping job got no result: $(tail "$out/hub.log")"
journal_has "Loading configuration from file: /etc/kestrovan-satellite/config.json" ||
  fail "the satellite did not read /etc/kestrovan-satellite/config.json itself"
main_pid=$(prop MainPID)
[[ "$(in_ct 10 stat -c %U "/proc/$main_pid")" == kestrovan-satellite ]] ||
  fail "the satellite runs as $(in_ct 10 stat -c %U "/proc/$main_pid")"
state_owner() { in_ct 10 stat -c '%F %a %U %G' /var/lib/kestrovan-satellite; }
[[ "$(state_owner)" == "directory 700 kestrovan-satellite kestrovan-satellite" ]] ||
  fail "the state directory is $(state_owner)"
in_ct 10 test ! -e /var/lib/private/kestrovan-satellite || fail "state under /var/lib/private"
in_ct 10 test ! -e /run/kestrovan-satellite || fail "a runtime directory: nothing needs one"
key=/var/lib/kestrovan-satellite/kestrovan-satellite.key
in_ct 10 test -s "$key" || fail "no key pair in the state directory"
journal_has "Base64 Public Key for registration:" || fail "no public key in the journal"

step "reload"
write_config "$(configured "$url" '"uptime": {"type": "file_read", "allowed_paths": ["/proc/uptime"]}')"
in_ct 30 systemctl reload "$unit" || fail "systemctl reload"
wait_until 20 journal_has "Reloaded configuration from /etc/kestrovan-satellite/config.json: changed commands" ||
  fail "the reload did not apply the new command: $(journal | tail)"
echo ':call uptime {"path":"/proc/uptime"}' >&7
wait_until 20 hub_has '"path":"/proc/uptime"' || fail "the hub's call of the new command got no result"
[[ "$(prop MainPID)" == "$main_pid" ]] || fail "the reload restarted the satellite"

step "-status from /"
status_out=$(in_ct 20 sh -c 'cd / && kestrovan-satellite -status') || fail "-status: $status_out"
grep -qE '^state +running, connected$' <<<"$status_out" || fail "-status: $status_out"
grep -qE '^file +/var/lib/kestrovan-satellite/kestrovan-satellite-status.json$' <<<"$status_out" ||
  fail "-status does not say which file it read: $status_out"

step "watchdog over 90 s"
[[ "$(prop WatchdogUSec)" == 1min ]] || fail "WatchdogUSec is $(prop WatchdogUSec)"
first=$(prop WatchdogTimestampMonotonic)
sleep 95
[[ "$(in_ct 10 systemctl is-active "$unit")" == active && "$(prop MainPID)" == "$main_pid" &&
  "$(prop NRestarts)" == 0 ]] || fail "the satellite did not live through the watchdog's interval"
(($(prop WatchdogTimestampMonotonic) > first)) || fail "the watchdog was not fed"
[[ "$(grep -c ' connected as #' "$out/hub.log")" == 1 ]] || fail "the connection did not stay up"

step "systemd-analyze security"
security=$(in_ct 60 systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 1)
exposure=$(sed -n 's/.*Overall exposure level for [^ ]*: \([0-9]*\.[0-9]\).*/\1/p' <<<"$security")
[[ -n "$exposure" ]] && ((10#${exposure/./} <= 20)) || fail "exposure: $security"
echo "exposure $exposure" | tee -a "$times"

step "journal priorities"
echo ':drop' >&7
wait_until 20 journal_has "Read error: " || fail "no read error after the hub dropped the link"
connections_at_least() { (($(grep -c ' connected as #' "$out/hub.log") >= $1)); }
wait_until 30 connections_at_least 2 || fail "no reconnection after the hub dropped the link"
with_priority() { journal -p "$1..$1"; }
with_priority 3 | grep -qxF "$no_hub" || fail "the missing hub_url line is not an error"
with_priority 3 | grep -qxF "$not_configured" || fail "the not-configured line is not an error"
with_priority 3 | grep -qxF "$bad_url" || fail "the malformed URL line is not an error"
with_priority 4 | grep -q '^Read error: ' || fail "the read error is not a warning"
with_priority 6 | grep -qxF "Connected successfully to Hub. Session established." ||
  fail "the connected line is not information"
with_priority 6 | grep -q '^Read error: ' && fail "a warning shows as information"
if journal | grep -E '^(<[0-9]>|[0-9]{4}/[0-9]{2}/[0-9]{2} )'; then
  fail "lines carry a time stamp or a priority prefix of their own"
fi

step "links planted by the service's user"
# Files and a folder of root's, and names where nothing is: what a link planted by the service's
# user would make root write, create, read or re-own if root ever followed it.
in_ct 10 sh -c 'umask 077; echo canary >/root/canary-file; mkdir -p /root/canary-dir
  printf "{\"version\":\"0\",\"agent_id\":\"canary-root-file\",\"pid\":1,\"updated_at\":\"%s\",\"connected\":true}\n" \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >/root/canary-status.json'
canaries() {
  # (find says 1 for the names where nothing is, as it should be.)
  in_ct 20 sh -c 'cd /root && { find canary-file canary-dir canary-status.json absent-1 absent-2 \
    -printf "%p %y %m %u %g %s\n" 2>/dev/null || true; } && sha256sum canary-file canary-status.json'
}
canaries_before=$(canaries)
# As the service's user, in the service's own mount namespace: the folders it can write there.
as_service() {
  local pid
  pid=$(prop MainPID)
  in_ct 60 nsenter -t "$pid" -m -- setpriv --reuid=kestrovan-satellite --regid=kestrovan-satellite \
    --clear-groups -- "$@"
}
# (/dev/mqueue holds message queues alone: nothing can be linked there.)
writable=$(as_service sh -c 'find / \( -path /proc -o -path /sys -o -path /dev/mqueue \) -prune -o \
  -type d -writable -print 2>/dev/null || true')
log "writable by the service's user: $(tr '\n' ' ' <<<"$writable")"
grep -qx /var/lib/kestrovan-satellite <<<"$writable" || fail "the state directory is not writable"
grep -qx /tmp <<<"$writable" || fail "no private /tmp"
# Besides its state directory, only folders that every user may write (mode 1777: the private
# /tmp and /var/tmp, and the host's /dev/shm, /dev/mqueue and /run/lock, which systemd binds in).
own=$(as_service sh -c 'find / \( -path /proc -o -path /sys \) -prune -o -type d -writable ! -perm -1777 -print 2>/dev/null || true')
grep -vE '^/var/lib/kestrovan-satellite(/|$)' <<<"$own" &&
  fail "the service's user can write the folders above"
plant() {
  as_service sh -c 'for d in "$@"; do
      ln -sfn /root/canary-file "$d/config.json"
      ln -sfn /root/canary-dir "$d/kestrovan-satellite"
      ln -sfn /root/absent-1 "$d/kestrovan-satellite-schedules.json.tmp"
      ln -sfn /root/absent-2 "$d/.kestrovan-satellite-status.json.tmp"
    done' sh $writable
  # Under the status file's own name the agent's next write replaces the link: -status may find
  # either, never root's file.
  as_service ln -sfn /root/canary-status.json /var/lib/kestrovan-satellite/kestrovan-satellite-status.json
}
plant
planted=$(as_service find $writable -maxdepth 1 -type l -lname '/root/*' -printf . | wc -c)
(( planted >= 4 * $(wc -l <<<"$writable") )) || fail "only $planted links planted"
status_as_root() { in_ct 20 sh -c 'cd / && kestrovan-satellite -status' 2>&1 || true; }
status_seen=$(status_as_root)
grep -q canary-root-file <<<"$status_seen" && fail "-status as root followed the link: $status_seen"
# Root's part in the service's life: a reload after an edit, a restart, a stop and a start.
write_config "$(configured "$url")"
in_ct 30 systemctl reload "$unit" || fail "systemctl reload"
reloaded_twice() {
  (($(journal | grep -cF "Reloaded configuration from /etc/kestrovan-satellite/config.json: changed commands") >= 2))
}
wait_until 20 reloaded_twice || fail "the second reload did not apply: $(journal | tail)"
[[ "$(canaries)" == "$canaries_before" ]] || fail "a reload followed a planted link: $(canaries)"
plant
in_ct 60 systemctl restart "$unit" || fail "systemctl restart: $(journal | tail)"
[[ "$(canaries)" == "$canaries_before" ]] || fail "a restart followed a planted link: $(canaries)"
plant
in_ct 60 systemctl stop "$unit"
in_ct 60 systemctl start "$unit" || fail "systemctl start: $(journal | tail)"
[[ "$(canaries)" == "$canaries_before" ]] || fail "a stop and start followed a planted link: $(canaries)"
status_seen=$(status_as_root)
grep -q canary-root-file <<<"$status_seen" && fail "-status as root followed the link: $status_seen"
in_ct 10 find /var/lib/kestrovan-satellite ! -user kestrovan-satellite | grep . &&
  fail "files in the state directory not of the service's user"
wait_until 30 journal_has "Connected successfully to Hub. Session established." ||
  fail "not connected after the restarts"
log "no planted link followed ($planted links in $(wc -l <<<"$writable") folders)"

step "stop"
in_ct 60 systemctl stop "$unit"
[[ "$(prop ExecMainStatus)" == 0 && "$(prop Result)" == success ]] ||
  fail "stop: ExecMainStatus $(prop ExecMainStatus), Result $(prop Result)"

step "reinstall, remove"
sums() { in_ct 20 sha256sum /etc/kestrovan-satellite/config.json "$key"; }
before=$(sums)
conns_before=$(grep -c ' connected as #' "$out/hub.log")
in_ct 300 apt-get install -y -q --reinstall "/root/$(basename "$deb")" >>"$out/apt.log" 2>&1 ||
  fail "reinstall: $(tail "$out/apt.log")"
[[ "$(sums)" == "$before" ]] || fail "the reinstall changed the configuration or the key"
in_ct 60 systemctl is-active "$unit" >/dev/null || in_ct 60 systemctl start "$unit"
wait_until 30 connections_at_least $((conns_before + 1)) ||
  fail "not connected again after the reinstall"
in_ct 300 apt-get remove -y -q kestrovan-satellite >>"$out/apt.log" 2>&1 || fail "remove"
in_ct 10 test ! -e /usr/bin/kestrovan-satellite || fail "the binary is still there after remove"
[[ "$(sums)" == "$before" ]] || fail "remove did not keep the configuration and the key"
[[ "$(in_ct 10 systemctl is-active "$unit" || true)" != active ]] || fail "still running after remove"

step "purge"
in_ct 300 apt-get purge -y -q kestrovan-satellite >>"$out/apt.log" 2>&1 || fail "purge"
in_ct 300 apt-get autoremove --purge -y -q >>"$out/apt.log" 2>&1 || fail "autoremove"
snapshot >"$out/files-after.txt"
LC_ALL=C comm -13 "$out/files-before.txt" "$out/files-after.txt" >"$out/left-after-purge.txt"
if [[ -s "$out/left-after-purge.txt" ]]; then
  cat "$out/left-after-purge.txt" >&2
  fail "purge left the files above"
fi
in_ct 10 test -d /var/lib/private || fail "purge removed systemd's /var/lib/private"
log "purge left nothing behind"

step "upgrade from $old_rev"
# As on a system that only ever ran $old_rev: without the account (which the purge keeps, as
# Debian keeps system accounts).
in_ct 30 userdel kestrovan-satellite || fail "userdel kestrovan-satellite"
in_ct 10 getent group kestrovan-satellite >/dev/null && in_ct 10 groupdel kestrovan-satellite
in_ct 600 apt-get install -y -q /root/old.deb >>"$out/apt.log" 2>&1 ||
  fail "apt-get install of $old_rev's package: $(tail -n 20 "$out/apt.log")"
old_security=$(in_ct 60 systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 1)
echo "exposure of $old_rev's unit $(sed -n 's/.*Overall exposure level for [^ ]*: \([0-9]*\.[0-9]\).*/\1/p' <<<"$old_security")" |
  tee -a "$times"
write_config "$(configured "$url")"
conns_before=$(grep -c ' connected as #' "$out/hub.log")
in_ct 60 systemctl restart "$unit" || fail "the service of $old_rev did not start: $(journal | tail)"
wait_until 30 connections_at_least $((conns_before + 1)) || fail "$old_rev's service did not connect"
old_pid=$(prop MainPID)
old_uid=$(in_ct 10 stat -c %u "/proc/$old_pid")
((old_uid >= 61184 && old_uid <= 65519)) || fail "$old_rev's service runs as $old_uid, not a dynamic user"
old_state=$root/var/lib/private/kestrovan-satellite
# Results queued while the hub is away: a schedule every 2 s, then the hub goes.
echo ':call sync_schedules [{"id":"upgrade-1","interval_seconds":2,"method":"ping","params":{"host":"127.0.0.1","count":1,"timeout":1}}]' >&7
synced() { grep -qs '"upgrade-1"' "$old_state/kestrovan-satellite-schedules.json"; }
wait_until 20 synced || fail "$old_rev's service did not take the schedule"
hub_port=${url##*:}
hub_port=${hub_port%%/*}
stop_hub
queued_times() {
  grep -o '"timestamp":[0-9]*' "$1/kestrovan-satellite-cache.json" 2>/dev/null | sort -u || true
}
enough_queued() { (($(queued_times "$old_state" | wc -l) >= 3)); }
wait_until 60 enough_queued || fail "no results queued by $old_rev's service"
# Links planted by the old service's user in its state directory, in its own view of the file
# system (its state directory is the bound /var/lib/private/kestrovan-satellite there).
in_ct 60 nsenter -t "$old_pid" -m -- setpriv --reuid="$old_uid" --regid="$old_uid" --clear-groups -- \
  sh -c 'cd /var/lib/kestrovan-satellite && ln -s /root/canary-file config.json &&
    ln -s /root/canary-dir plant-dir && ln -s /root/absent-1 absent-link && mkdir sub &&
    ln -s /root/canary-file sub/deep-link' || fail "planting links as $old_rev's service user"
canaries_before=$(canaries)
key_before=$(sha256sum <"$old_state/kestrovan-satellite.key")
queued_before=$(queued_times "$old_state")

in_ct 600 apt-get install -y -q "/root/$(basename "$deb")" >>"$out/apt.log" 2>&1 ||
  fail "the upgrade: $(tail -n 20 "$out/apt.log")"
grep -i -E '^(E:|W:)|Job for .* failed' "$out/apt.log" && fail "apt printed errors or warnings"
[[ "$(state_owner)" == "directory 700 kestrovan-satellite kestrovan-satellite" ]] ||
  fail "after the upgrade the state directory is $(state_owner)"
in_ct 10 test ! -e /var/lib/private/kestrovan-satellite || fail "the old state is still in /var/lib/private"
in_ct 10 test -d /var/lib/private || fail "the upgrade removed systemd's /var/lib/private"
[[ "$(sha256sum <"$root$key")" == "$key_before" ]] || fail "the upgrade changed the key"
queued_after=$(queued_times "$root/var/lib/kestrovan-satellite")
[[ -z "$(comm -23 <(echo "$queued_before") <(echo "$queued_after"))" ]] ||
  fail "queued results lost in the upgrade: $(comm -23 <(echo "$queued_before") <(echo "$queued_after"))"
[[ "$(canaries)" == "$canaries_before" ]] || fail "the upgrade followed a planted link: $(canaries)"
for link in config.json plant-dir absent-link sub/deep-link; do
  [[ "$(in_ct 10 stat -c '%F %U' "/var/lib/kestrovan-satellite/$link")" == "symbolic link kestrovan-satellite" ]] ||
    fail "the planted $link is $(in_ct 10 stat -c '%F %U' "/var/lib/kestrovan-satellite/$link")"
done
[[ "$(conffile_owner)" == "640 root kestrovan-satellite" ]] || fail "after the upgrade the conffile is $(conffile_owner)"
[[ "$(in_ct 10 systemctl is-active "$unit")" == active ]] || fail "not active after the upgrade: $(journal | tail)"
new_pid=$(prop MainPID)
[[ "$(in_ct 10 stat -c %U "/proc/$new_pid")" == kestrovan-satellite ]] || fail "the upgraded service's user"
in_ct 10 cat "/proc/$new_pid/cmdline" | tr '\0' ' ' | grep -qF -- '-config /etc/kestrovan-satellite/config.json' ||
  fail "the upgraded service does not read /etc/kestrovan-satellite/config.json"
# The hub comes back: the results queued before the upgrade reach it.
listening=$(hubs_listening)
start_hub "$hub_port"
new_hub() { (($(hubs_listening) > listening)); }
wait_until 20 new_hub || fail "the hub did not start again on port $hub_port"
delivered() {
  local t
  for t in $queued_before; do grep -qF -- "$t" "$out/hub.log" || return 1; done
}
wait_until 60 delivered || fail "the results queued before the upgrade did not reach the hub"
log "key kept, $(wc -l <<<"$queued_before") queued results delivered after the upgrade"
in_ct 300 apt-get purge -y -q kestrovan-satellite >>"$out/apt.log" 2>&1 || fail "purge after the upgrade"
in_ct 300 apt-get autoremove --purge -y -q >>"$out/apt.log" 2>&1 || fail "autoremove after the upgrade"
snapshot >"$out/files-after-upgrade.txt"
LC_ALL=C comm -13 "$out/files-before.txt" "$out/files-after-upgrade.txt" >"$out/left-after-upgrade.txt"
if [[ -s "$out/left-after-upgrade.txt" ]]; then
  cat "$out/left-after-upgrade.txt" >&2
  fail "purge after the upgrade left the files above"
fi

step "lintian"
lintian --display-info --fail-on error,warning --tag-display-limit 0 "$deb" >"$out/lintian.txt" 2>&1 ||
  { cat "$out/lintian.txt"; fail "lintian"; }
grep -v 'root privileges' "$out/lintian.txt" | sed 's/^/  /'

step "piuparts"
piuparts_base=$cache/piuparts-$arch.tar.gz
base_args=(-s "$piuparts_base")
[[ -f "$piuparts_base" ]] && base_args=(-b "$piuparts_base")
timeout $((900 * slow)) piuparts --arch="$arch" -d bookworm -m "$mirror" --no-upgrade-test \
  "${base_args[@]}" "$deb" >"$out/piuparts.log" 2>&1 ||
  { tail -n 40 "$out/piuparts.log" >&2; fail "piuparts (log: $out/piuparts.log)"; }
tail -n 1 "$out/piuparts.log"

step ""
echo "PASS: system test ($arch) in $((SECONDS - t0)) s; step times in $times"
cat "$times"
