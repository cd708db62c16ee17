#!/usr/bin/env bash
# Runs every benchmark against the release binaries (build/kestrovan-satellite) and prints one
# table of figures, also written to BENCH_DIR/results/summary.md; the raw output of each run and
# the satellite's logs stay in BENCH_DIR/results and BENCH_DIR/work.
#
#   bench/run-all.sh build/bench        (make bench builds everything first, then runs this)
#
# With BENCH_BEFORE naming an earlier release binary (bench/build-before.sh builds one), the
# scenarios that compare (idle, dispatch, reconnect, flood-large, flush, flush-delay, fleet-drop)
# run it too, alternating with the satellite:
#
#   BENCH_BEFORE=$(bench/build-before.sh ff08f65) make bench
#
# BENCH_FLEET_SIZE sets how many satellites the fleet scenarios run at once (200 by default).
#
# Each scenario runs under its own time limit; a scenario that fails or times out is reported
# in the table and the others still run. Exit status 1 when any scenario failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bench_dir=${1:-build/bench}
results=$bench_dir/results
work=$bench_dir/work
driver=$bench_dir/bench/bench_hub
cache_bench=$bench_dir/bench/cache_bench
satellite=${BENCH_SATELLITE:-build/kestrovan-satellite}
before=${BENCH_BEFORE:-}

for f in "$driver" "$cache_bench" "$bench_dir/bench/echo_client" "$satellite"; do
  if [[ ! -x $f ]]; then
    echo "run-all.sh: $f is missing; run make bench (it builds the release binaries too)" >&2
    exit 1
  fi
done
if [[ -n $before && ! -x $before ]]; then
  echo "run-all.sh: BENCH_BEFORE=$before is not an executable" >&2
  exit 1
fi
rm -rf "$results" "$work"
mkdir -p "$results" "$work"

failed=0
# name and time limit in seconds
scenarios=(
  "startup 120"
  "idle 400"
  "idle-long 700"
  "dispatch 400"
  "reconnect 300"
  "flood-large 300"
  "flood-unknown 600"
  "ping 240"
  "schedules 200"
  "snmp 300"
  "traceroute 240"
  "vmware 300"
  "custom 400"
  "flush 900"
  "flush-delay 600"
  "flush-drop 300"
  "outage 1000"
  "outage-cap 700"
  "flush-hole 900"
  "flush-refused 900"
  "flush-slow 700"
  "trust 200"
  "dial 300"
  "fleet 1200"
  "fleet-drop 900"
)
started=$(date +%s)
for entry in "${scenarios[@]}"; do
  read -r name limit <<<"$entry"
  cmd=("$driver" --scenario "$name")
  [[ $name == fleet* ]] && cmd+=(--fleet-size "${BENCH_FLEET_SIZE:-200}")
  cmd+=(--satellite "$satellite" --work "$work" --out "$results")
  [[ -n $before ]] && cmd+=(--before "$before")
  timeout --kill-after=10 "$limit" "${cmd[@]}" 2>"$results/$name.err" | tee "$results/$name.out"
  status=${PIPESTATUS[0]}
  if ((status != 0)); then
    failed=1
    if ((status == 124 || status == 137)); then
      printf '%s\tscenario timed out\tafter %s s\t\tfailed\t%s\n' "$name" "$limit" \
        "bench_hub --scenario $name" >>"$results/$name.tsv"
      echo "  scenario $name timed out after $limit s" >&2
    elif [[ ! -s $results/$name.tsv ]]; then
      printf '%s\tscenario failed\texit status %s (see %s)\t\tfailed\t%s\n' "$name" "$status" \
        "$results/$name.err" "bench_hub --scenario $name" >>"$results/$name.tsv"
    fi
  fi
done

# One cache_bench run: NAME (its table is NAME.tsv, its output NAME.out and NAME.err), a time
# limit in seconds, then cache_bench's own arguments; a run that fails says so in its table.
run_cache_bench() {
  local name=$1 limit=$2
  shift 2
  timeout --kill-after=10 "$limit" "$cache_bench" "$@" --table "$results/$name.tsv" \
    --dir "$work/$name" 2>"$results/$name.err" | tee "$results/$name.out"
  local status=${PIPESTATUS[0]}
  if ((status != 0)) || [[ ! -s $results/$name.tsv ]]; then
    failed=1
    printf '%s\tcache_bench failed\texit status %s (see %s)\t\tfailed\tcache_bench %s\n' \
      "$name" "$status" "$results/$name.err" "$*" >>"$results/$name.tsv"
  fi
}

run_cache_bench cache 900
# At the cap of 16 MiB: 27,000 durable Adds back to back (figures after 12,000 too).
run_cache_bench cache-cap 600 --cap 16777216
# At the default cap of 1 GiB: one drop (it keeps 300 MiB), and how long the other threads' Adds
# wait meanwhile.
run_cache_bench cache-cap-1g 900 --cap 1073741824 --cap-adds 4000 --checkpoint 2000
rm -rf "$work/cache-cap-1g"
finished=$(date +%s)

summary=$results/summary.md
{
  echo "# Benchmark figures"
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); total run time $((finished - started)) s"
  echo "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)"
  echo "- Satellite: $satellite (release build) at $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet 2>/dev/null || echo ' with local changes')"
  if [[ -n $before ]]; then
    echo "- Earlier binary (--before, alternating with the satellite where compared): $before"
  else
    echo "- No earlier binary (BENCH_BEFORE unset): the comparisons with it are left out"
  fi
  echo "- Commands run from the repository root; bench_hub is $driver with" \
    "\`--satellite $satellite --work $work --out $results\`, cache_bench is $cache_bench."
  echo "- Each scenario's first row is the load of the machine just before it (other people build here)."
  echo
  echo "| Scenario | Figure | Measured | Target | Verdict | Command |"
  echo "|---|---|---|---|---|---|"
  for entry in "${scenarios[@]}" "cache 0" "cache-cap 0" "cache-cap-1g 0"; do
    read -r name _ <<<"$entry"
    [[ -f $results/$name.tsv ]] || continue
    awk -F'\t' '{
      for (i = 1; i <= NF; i++) gsub(/\|/, "\\|", $i)
      cmd = $6; sub(/ --satellite .*/, "", cmd)
      printf "| %s | %s | %s | %s | %s | `%s` |\n", $1, $2, $3, $4, $5, cmd
    }' "$results/$name.tsv"
  done
} >"$summary"

echo
cat "$summary"
echo
echo "Written to $summary"
exit "$failed"
