#!/usr/bin/env bash
# Runs the sensing application unpaced (-l=inf, DBG empty) on several
# networks for a fixed simulated time and prints, for each, simulated seconds
# per wall-clock second, handled events per second and peak memory.
#
#   bench/run_scenarios.sh [path/to/varnel]
#
# Builds the release binary first when no path is given.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-}"
if [ -z "$bin" ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j"$(nproc)" --target varnel >/dev/null
  bin=build/release/varnel
fi

run() {  # label, simulated seconds, motes, extra options...
  local label="$1" seconds="$2" motes="$3"
  shift 3
  local line
  line=$(VARNEL_STATS=1 DBG= VARNEL_COMMAND_PORT=$((20000 + RANDOM % 20000)) VARNEL_EVENT_PORT=$((40000 + RANDOM % 20000)) "$bin" -seed=1 -l=inf -b=5 -t="$seconds" "$@" "$motes" 2>&1 >/dev/null | grep '^varnel:')
  # varnel: N events, trajectory H, W s wall, E events/s, peak memory M kB
  local events wall rate mem
  events=$(sed -E 's/^varnel: ([0-9]+) events.*/\1/' <<<"$line")
  wall=$(sed -E 's/.*, ([0-9.]+) s wall.*/\1/' <<<"$line")
  rate=$(sed -E 's/.*, ([0-9]+) events\/s.*/\1/' <<<"$line")
  mem=$(sed -E 's/.*peak memory ([0-9]+) kB.*/\1/' <<<"$line")
  awk -v l="$label" -v s="$seconds" -v e="$events" -v w="$wall" -v r="$rate" -v m="$mem" 'BEGIN {
    printf "%-28s %6d s  %12d events  %8.2f sim s/s  %7.2f M events/s  %8.1f MB\n", l, s, e, s / w, r / 1e6, m / 1024 }'
}

printf "%-28s %8s  %19s  %14s  %16s  %11s\n" scenario simulated events speed rate "peak memory"
run "10 motes, simple model" 60 10
run "100 motes, simple model" 20 100
run "1000 motes, simple model" 5 1000
run "100-mote field (lossy)" 20 100 -rf=examples/field100.nss
