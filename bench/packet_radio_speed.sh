#!/usr/bin/env bash
# The speed of the packet-level radio (-r=packet) against the bit-level one
# on large networks: each runs unpaced (-l=inf, DBG empty) for a fixed
# simulated time, and the table gives simulated seconds per wall-clock second
# (times real time) and handled events per mote per simulated second.
#
#   bench/packet_radio_speed.sh [path/to/varnel] [--quick | --steady]
#
# Builds the release binary first when no path is given. --quick runs
# shorter times (a smoke test of the script; its figures are noisier).
# --steady runs only the packet radio on the two 1000-mote networks for
# 3600 s, most of it with the routing tree formed: forwarding traffic and
# overlapped receptions grow once it has, so this is its speed in steady
# state (two to three minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=""
quick=0
steady=0
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --steady) steady=1 ;;
    *) bin="$a" ;;
  esac
done
if [ -z "$bin" ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j"$(nproc)" --target varnel >/dev/null
  bin=build/release/varnel
fi

run() {  # label, model, simulated seconds, motes, extra options...
  local label="$1" model="$2" seconds="$3" motes="$4"
  shift 4
  local radio=()
  [ "$model" = packet ] && radio=(-r=packet)
  local line
  line=$(VARNEL_STATS=1 DBG= VARNEL_COMMAND_PORT=$((20000 + RANDOM % 12000)) VARNEL_EVENT_PORT=$((20000 + RANDOM % 12000)) \
    "$bin" -seed=1 -l=inf -b=5 -t="$seconds" "${radio[@]}" "$@" "$motes" 2>&1 >/dev/null | grep '^varnel:')
  # varnel: N events, trajectory H, W s wall, E events/s, peak memory M kB
  local events wall
  events=$(sed -E 's/^varnel: ([0-9]+) events.*/\1/' <<<"$line")
  wall=$(sed -E 's/.*, ([0-9.]+) s wall.*/\1/' <<<"$line")
  awk -v l="$label" -v md="$model" -v s="$seconds" -v e="$events" -v w="$wall" -v n="$motes" 'BEGIN {
    printf "%-26s %-7s %6d s %9.2f s wall %9.2f x real time %12.0f events/mote/s\n", l, md, s, w, s / w, e / n / s }'
}

printf "%-26s %-7s %8s %16s %22s %27s\n" network radio simulated wall speed events
if [ "$steady" = 1 ]; then
  run "1000 motes, one cell" packet 3600 1000
  run "1000-mote field (lossy)" packet 3600 1000 -rf=examples/field1000.nss
  exit 0
fi
if [ "$quick" = 1 ]; then bit_s=1; packet_s=10; else bit_s=10; packet_s=300; fi
run "1000 motes, one cell" bit "$bit_s" 1000
run "1000 motes, one cell" packet "$packet_s" 1000
run "1000-mote field (lossy)" bit "$bit_s" 1000 -rf=examples/field1000.nss
run "1000-mote field (lossy)" packet "$packet_s" 1000 -rf=examples/field1000.nss
run "100-mote field (lossy)" bit "$((bit_s * 4))" 100 -rf=examples/field100.nss
run "100-mote field (lossy)" packet "$((packet_s * 4))" 100 -rf=examples/field100.nss
