#!/usr/bin/env bash
# Figures of the ARM builds, for release notes: binary and package sizes per architecture, idle
# resident memory and CPU of each release satellite connected to the bundled hub (the ARM ones
# under qemu-user), and the suite's wall time under emulation. Run from the repository root
# after `make package`, `make package ARCH=arm64`, `make package ARCH=armhf` (and, for the suite
# times, `make test-cross ARCH=...`, which write build/test-ARCH/suite-time.txt):
#   bench/cross-figures.sh [IDLE_SECONDS]            (60 by default)
# or `make cross-figures`. The table goes to standard output and build/cross-figures.md.
#
# Under qemu-user the process measured is the emulator running the satellite: its resident
# memory holds the emulator's own (its translation cache and the guest's mapped pages) as well
# as the satellite's, and its CPU time is that of the translated code, several times what the
# same work costs on a real ARM board. Both are upper bounds of what a board shows; the amd64
# row, measured natively, is the reference.
set -euo pipefail
cd "$(dirname "$0")/.."
idle=${1:-60}
out=build/cross-figures.md
tick=$(getconf CLK_TCK)
page_kib=$(($(getconf PAGESIZE) / 1024))

hub=""
for h in build/kestrovan-hub build/release-arm64/kestrovan-hub; do
  if [[ -x "$h" ]]; then hub=$h; break; fi
done
[[ -n "$hub" ]] || { echo "no kestrovan-hub: run make (or make ARCH=arm64) first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-cross-figures.XXXXXX")
hub_pid="" sat_pid=""
cleanup() {
  for p in $sat_pid $hub_pid; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
size_of() { [[ -f "$1" ]] && stat -c %s "$1" || echo ""; }
mib() { [[ -n "$1" ]] && awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }' || echo "n/a"; }

# Starts the satellite $1 against the hub, waits for its session, and prints
# "RSS_KIB CPU_PERCENT" over $idle seconds of idling.
measure_idle() {
  local bin=$1 dir=$work/$2 port log
  mkdir -p "$dir"
  port=$(free_port)
  "$hub" --listen "127.0.0.1:$port" --ping-interval 30 >"$dir/hub.log" 2>&1 &
  hub_pid=$!
  log=$dir/satellite.log
  (cd "$dir" && exec "$OLDPWD/$bin" -hub "ws://127.0.0.1:$port/ws" -id "figures-$2" \
    -key kestrovan-satellite.key) </dev/null 2>"$log" &
  sat_pid=$!
  local deadline=$((SECONDS + 120))
  until grep -q 'Connected successfully to Hub' "$log"; do
    ((SECONDS < deadline)) && kill -0 "$sat_pid" 2>/dev/null || {
      echo "the $2 satellite did not connect:" >&2; cat "$log" >&2; return 1; }
    sleep 0.2
  done
  sleep 5  # past the start-up work (key generation, first messages)
  local t0 c0 t1 c1
  t0=$(date +%s.%N) c0=$(cpu_ticks "$sat_pid")
  sleep "$idle"
  t1=$(date +%s.%N) c1=$(cpu_ticks "$sat_pid")
  local rss
  rss=$(rss_kib "$sat_pid")
  awk -v r="$rss" -v c=$((c1 - c0)) -v hz="$tick" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%d %.3f\n", r, 100 * c / hz / (b - a) }'
  kill -TERM "$sat_pid" "$hub_pid"
  wait "$sat_pid" "$hub_pid" 2>/dev/null || true
  sat_pid="" hub_pid=""
}

{
  echo "| Architecture | Satellite binary (stripped, as packaged) | Package | Idle RSS | Idle CPU over ${idle} s | Suite under emulation |"
  echo "|---|---|---|---|---|---|"
  for arch in amd64 arm64 armhf; do
    if [[ $arch == amd64 ]]; then
      dir=build/release bin=build/kestrovan-satellite strip=strip how="native"
    else
      dir=build/release-$arch bin=build/release-$arch/kestrovan-satellite how="qemu-user"
      case $arch in arm64) strip=aarch64-linux-gnu-strip ;; armhf) strip=arm-linux-gnueabihf-strip ;; esac
    fi
    if [[ ! -x "$bin" ]]; then
      echo "| $arch | not built | | | | |"
      continue
    fi
    "$strip" -o "$work/stripped-$arch" "$bin"
    deb=$(ls "$dir"/kestrovan-satellite_*_"$arch".deb 2>/dev/null | head -n1 || true)
    read -r rss cpu < <(measure_idle "$bin" "$arch")
    suite=$(cat "build/test-$arch/suite-time.txt" 2>/dev/null | sed 's/.*: //' || true)
    [[ $arch == amd64 ]] && suite="(native: make test)"
    echo "| $arch | $(mib "$(size_of "$work/stripped-$arch")") | $(mib "$(size_of "$deb")") |" \
      "$((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB ($how) | ${cpu} % ($how) | ${suite:-not run (make test-cross ARCH=$arch)} |"
  done
} | tee "$out"
echo "(${page_kib} KiB pages; the ARM figures include the emulator, see the top of $0)" | tee -a "$out"
