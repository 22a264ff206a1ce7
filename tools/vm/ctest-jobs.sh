#!/usr/bin/env bash
# Runs several ctest runs side by side, as the test command does in one boot
# of the virtual machine, then others one at a time:
#
#   tools/vm/ctest-jobs.sh OUT_DIR PARALLEL JOB... [--then JOB...]
#
# Each JOB is "BUILD_DIR [CTEST_ARGS...]", split at spaces; each runs with
# --parallel PARALLEL and writes its JUnit report OUT_DIR/junit-N.xml. Their
# outputs are shown in turn once all have ended. The jobs after --then run
# after those, alone in the guest, each with the machine to itself (the
# browser's tests, whose time-outs a busy machine would break). The status is
# 1 when any failed. The tests that plug a device in take turns
# (tools/vm/run-vm.sh).
set -uo pipefail
out=$1 parallel=$2
shift 2
side_by_side=() alone=()
while [ $# -gt 0 ] && [ "$1" != --then ]; do
  side_by_side+=("$1")
  shift
done
[ $# = 0 ] || { shift; alone=("$@"); }

run_job() { # N JOB
  local words
  read -ra words <<<"$2"
  echo "== ctest $2"
  ctest --output-on-failure --no-tests=error --parallel "$parallel" --output-junit "$out/junit-$1.xml" \
    --test-dir "${words[@]}"
}

pids=()
for i in "${!side_by_side[@]}"; do
  run_job "$i" "${side_by_side[$i]}" >"$out/ctest-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$out/ctest-$i.log"
done
for i in "${!alone[@]}"; do
  run_job "alone-$i" "${alone[$i]}" || status=1
done
exit $status
