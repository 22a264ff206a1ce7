#!/usr/bin/env bash
# Runs the tests whose outcome depends on how long things take N times, with
# one core's worth of other work beside them (a busy loop), and counts how
# often each passed. A bound that fails here now and then fails the test
# command on a contributor's busy machine.
#
#   tools/timing-soak.sh [--vm] [N]      # N: 3 by default
#
# Takes the presets as built (tools/run-tests.sh, or cmake --build --preset
# PRESET): the writer, pause and end-to-end tests of build/linux, of
# build/windows-i686 under Wine where Wine starts here, the page's tests on
# this machine (build/web), and a complete update under valgrind
# (tools/memcheck-update.sh). --vm adds every test in the virtual machine
# (label vm: the whole updates through the kernel's HID stack, Wine's and
# the page's in Chromium), about 10 minutes a round. Ends with a table of
# each test and how many of the N rounds it passed; the status is 1 when
# any test failed in any round.
set -euo pipefail
cd "$(dirname "$0")/.."

vm=no
[ "${1:-}" != --vm ] || { vm=yes && shift; }
rounds=${1:-3}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--vm] [N]" >&2 && exit 2; }

# Each suite: the build folder, then the ctest arguments that pick its tests.
suites=("build/linux -R ^(Writer|EndToEnd|SleepMilliseconds|UpdaterProcess)\\. -LE vm")
if [ "${KORVANE_WINDOWS_IN_VM:-}" != 1 ] && wine --version >/dev/null 2>&1; then
  suites+=("build/windows-i686 -R ^(ReportWriter|WindowsUpdate)\\. -LE vm")
fi
suites+=("build/web -LE vm")

results=$(mktemp -d)
busy=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$busy" ] || kill "$busy" 2>/dev/null || true
  rm -rf "$results"
}
trap cleanup EXIT
# The other work: one core kept busy for as long as the rounds take.
sh -c 'while :; do :; done' &
busy=$!

status=0
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds"
  for i in "${!suites[@]}"; do
    read -ra words <<<"${suites[$i]}"
    ctest --test-dir "${words[@]}" --output-on-failure --no-tests=error --parallel "$(nproc)" \
      --output-junit "$results/junit-$round-$i.xml" || status=1
  done
  memcheck=passed
  tools/memcheck-update.sh || { memcheck=failed && status=1; }
  echo "memcheck-update $memcheck" >>"$results/memcheck"
  if [ $vm = yes ]; then
    vm_jobs=("build/linux -L vm")
    [ ${#suites[@]} = 2 ] || vm_jobs+=("build/windows-i686 -L vm")
    mkdir -p build/vm "$results/vm-$round"
    tools/vm/run-vm.sh build/vm tools/vm/ctest-jobs.sh "$results/vm-$round" "$(nproc)" "${vm_jobs[@]}" \
      --then "build/web -L vm" || status=1
  fi
done

python3 - "$rounds" "$results" <<'PY'
import collections, glob, os, sys, xml.etree.ElementTree as tree
rounds, folder = int(sys.argv[1]), sys.argv[2]
passed = collections.Counter()
for report in glob.glob(os.path.join(folder, "junit-*.xml")) + glob.glob(os.path.join(folder, "vm-*", "junit-*.xml")):
    for case in tree.parse(report).iter("testcase"):
        ok = case.get("status") == "run" and case.find("failure") is None and case.find("skipped") is None
        passed[case.get("name")] += ok
with open(os.path.join(folder, "memcheck")) as lines:
    for line in lines:
        name, outcome = line.split()
        passed[name] += outcome == "passed"
print(f"\n| test | passed, of {rounds} rounds beside a busy core |\n|---|---|")
for name in sorted(passed):
    print(f"| {name} | {passed[name]} |")
PY
exit $status
