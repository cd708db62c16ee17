#!/usr/bin/env bash
# Runs the bundled hub on 127.0.0.1:8080 and the satellite against it, in build/run/.
#
# The hub runs in the foreground: type a line to send it to the satellite, for example
#   :ping 127.0.0.1
#   :call snmpget {"target":"127.0.0.1","oid":".1.3.6.1.2.1.1.5.0"}
#   {"jsonrpc":"2.0","method":"traceroute","params":{"host":"127.0.0.1"},"id":"t1"}
# Ctrl-C stops both; the satellite stops gracefully and its exit status is printed.
#
# HUB_ARGS and SATELLITE_ARGS add options to either side, for example a hub that lets one upgrade
# through a second and asks the rest to come back later, and a satellite that spreads its pauses:
#   make run HUB_ARGS="--max-upgrades-per-second 1" SATELLITE_ARGS="-reconnect-jitter 0.5"
#   make run HUB_ARGS="--refuse 503 --retry-after 5"
#   make run HUB_ARGS="--refuse 401 --clock-offset 600"
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
satellite="$root/build/kestrovan-satellite"
hub="$root/build/kestrovan-hub"
for bin in "$satellite" "$hub"; do
  [[ -x "$bin" ]] || { echo "missing $bin: run 'make' first" >&2; exit 1; }
done

mkdir -p "$root/build/run"
cd "$root/build/run"
echo "Working directory: $PWD (key files and state files of the satellite land here)" >&2

# The satellite dials the default hub URL, ws://localhost:8080/ws, and retries until the hub is up.
read -r -a hub_args <<<"${HUB_ARGS:-}"
read -r -a satellite_args <<<"${SATELLITE_ARGS:-}"

"$satellite" "${satellite_args[@]}" &
sat=$!

"$hub" --listen 127.0.0.1:8080 --ping-interval 30 --demo "${hub_args[@]}"
hub_status=$?
if [[ $hub_status -ne 0 ]]; then
  echo "The hub ended with status $hub_status (is port 8080 in use?); stopping the satellite." >&2
  kill -TERM "$sat" 2>/dev/null
fi
wait "$sat"
status=$?
echo "kestrovan-satellite exited with status $status" >&2
exit "$status"
