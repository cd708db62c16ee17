#!/usr/bin/env bash
# Figures of one satellite binary, for comparing builds (the package's hardened build against
# an earlier one, say):
#   bench/binary-figures.sh BINARY HUB [IDLE_SECONDS]
# prints the file size, the size of its loaded sections (text, data, bss), the start-up cost
# (the mean wall time of `BINARY -version` over 200 runs: loading and dynamic linking, which
# immediate binding makes a little longer), and the resident memory (VmRSS) after IDLE_SECONDS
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

runs=200
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do "$bin" -version >/dev/null; done
end=$(date +%s%N)
echo "start-up     $(((end - start) / runs / 1000)) us per -version (mean of $runs)"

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
