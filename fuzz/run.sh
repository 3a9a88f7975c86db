#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz, -DVARNEL_FUZZ=ON) and
# runs each for a fixed time; exits with status 1 when any target crashed,
# leaked or hung, 0 otherwise.
#
#   fuzz/run.sh [SECONDS [TARGET...]]
#
# SECONDS is the run time of each target (default 30), TARGET the targets to
# run (default all). A long campaign is the same command with a long time,
# for instance an hour per target with 4 fuzzing processes each:
#
#   FUZZ_WORKERS=4 fuzz/run.sh 3600
#
# Each target starts from the seeds in fuzz/corpus/<target> plus what earlier
# runs on this machine found (build/fuzz/corpus/<target>, which new inputs go
# to; the seeds are never written). A failing input is saved as
# build/fuzz/artifacts/<target>/crash-... (or leak-, timeout-, oom-); run the
# target on it to see the failure again:
#
#   build/fuzz/fuzz/<target> build/fuzz/artifacts/<target>/crash-...
#
# The log of each run is build/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: fuzz/run.sh [SECONDS [TARGET...]]" >&2; exit 2 ;;
esac
all_targets=(gui_msg_fuzz command_fuzz lossy_file_fuzz lumetra_state_fuzz lumetra_events_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  case " ${all_targets[*]} " in
    *" $t "*) ;;
    *) echo "fuzz/run.sh: no target $t (targets: ${all_targets[*]})" >&2; exit 2 ;;
  esac
done
workers="${FUZZ_WORKERS:-1}"
build=build/fuzz

scripts/setup
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_FUZZ=ON -DVARNEL_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  log="$build/logs/$t.log"
  args=(-max_total_time="$seconds" -timeout=20 -dict=fuzz/protocol.dict
        -artifact_prefix="$build/artifacts/$t/" -print_final_stats=1)
  [ "$workers" -gt 1 ] && args+=(-fork="$workers")
  echo "== $t: ${seconds} s"
  status=0
  UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/fuzz/$t" "${args[@]}" "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    echo "$t FAILED (status $status); the end of $log:"
    tail -n 40 "$log"
    ls "$build/artifacts/$t"
  else
    echo "$t: ${runs:-?} inputs, no failure"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: failures in ${failed[*]}" >&2
  exit 1
fi
