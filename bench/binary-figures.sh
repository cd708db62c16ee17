#!/usr/bin/env bash
# Figures of one satellite binary, for comparing builds (the package's hardened build against
# an earlier one, say):
#   bench/binary-figures.sh BINARY HUB [IDLE_SECONDS]
# prints the file size, the size of its loaded sections (text, data, bss), the start-up cost
# (the wall time of `BINARY -version`, fastest and median of 200 runs: loading and dynamic
# linking, which immediate binding makes a little longer; and the dynamic linker's own count of
# relocations done at start), and the resident memory (VmRSS) after IDLE_SECONDS
# (default 20) connected and idle against HUB (kestrovan-hub) on loopback.
set -euo pipefail
bin=$(realpath "$1")
hub=$(realpath "$2")
idle=${3:-20}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "binary       $bin"
echo "file size    $(stat -c %s "$bin") bytes"
read -r text data bss _ < <(size "$bin" | tail -n 1)
echo "sections     text $text, data $data, bss $bss bytes"

# The fastest and the median of many runs: the machine's other work only ever adds time.
runs=200
times=()
for ((i = 0; i < runs; i++)); do
  a=$(date +%s%N)
  "$bin" -version >/dev/null
  b=$(date +%s%N)
  times+=($(((b - a) / 1000)))
done
mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -n)
echo "start-up     ${sorted[0]} us fastest, ${sorted[runs / 2]} us median of $runs runs of -version"
# What the dynamic linker does before main (immediate binding resolves every symbol then).
stats=$(LD_DEBUG=statistics "$bin" -version 2>&1 >/dev/null)
stat_of() { sed -n "s/.*$1: *\([0-9]*\).*/\1/p" <<<"$stats" | head -n 1; }
echo "loader       $(stat_of 'number of relocations') symbol relocations at start," \
  "$(stat_of 'total startup time in dynamic loader') cycles in the dynamic loader" \
  "($(stat_of 'time needed for relocation') relocating)"

"$hub" --listen 127.0.0.1:0 --ping-interval 20 >"$tmp/hub.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  url=$(sed -n 's/.*listening on \(ws:[^ ]*\).*/\1/p' "$tmp/hub.log")
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || { echo "the hub did not start" >&2; exit 1; }
(cd "$tmp" && exec "$bin" -hub "$url" -key "") 2>"$tmp/sat.log" &
sat=$!
pids+=($sat)
for _ in $(seq 1 100); do
  grep -q 'Connected successfully' "$tmp/sat.log" && break
  sleep 0.1
done
grep -q 'Connected successfully' "$tmp/sat.log" || { echo "the satellite did not connect" >&2; exit 1; }
sleep "$idle"
echo "idle RSS     $(awk '/^VmRSS/ {print $2, $3}' "/proc/$sat/status") after ${idle} s connected"
