#!/usr/bin/env bash
# Builds every preset and runs every test once, then a complete update under
# valgrind, the static checks, the fuzzers and the set-up's checks from fresh
# Debian roots. Installs what it needs first. Ends with the time of each
# stage.
#
#   tools/run-tests.sh            the whole command (CI runs it)
#   tools/run-tests.sh --quick    between changes: the unit tests of every
#                                 platform, the browser page's tests on this
#                                 machine, and one whole update each on
#                                 Linux and Windows, pauses shortened
#                                 (installs nothing)
#
# KORVANE_WINDOWS_IN_VM=1 runs the Windows tests in the throw-away virtual
# machine even where Wine starts here, as they run where it cannot.
# KORVANE_ALLOW_SKIPS=1 lets skipped tests pass (see check_skips).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=no
case ${1:-} in
"") ;;
--quick) quick=yes ;;
*)
  echo "usage: $0 [--quick]" >&2
  exit 2
  ;;
esac
jobs=$(nproc)

# Each stage's name and time, shown as a table at the end, also after a
# failure (the last stage named is the one that failed). Work beside the
# stages (beside, below) has rows of its own.
stage_names=() stage_times=() stage_start=0 started=$SECONDS
begin() { # NAME
  stage_names+=("$1")
  stage_start=$SECONDS
  echo
  echo "== $1"
}
end() { stage_times+=($((SECONDS - stage_start))); }
show_times() {
  local i
  [ ${#stage_names[@]} -gt 0 ] || return 0
  [ ${#stage_times[@]} = ${#stage_names[@]} ] || stage_times+=("$((SECONDS - stage_start)) (stopped here)")
  echo
  echo "| stage | time |"
  echo "|---|---|"
  for i in "${!stage_names[@]}"; do
    printf '| %s | %s |\n' "${stage_names[$i]}" "$(minutes "${stage_times[$i]%% *}")${stage_times[$i]#"${stage_times[$i]%% *}"}"
  done
  for i in "${!beside_names[@]}"; do
    printf '| %s (beside, from %s) | %s |\n' "${beside_names[$i]}" "$(minutes "${beside_starts[$i]}")" "$(beside_time "$i")"
  done
  printf '| **total** | %s |\n' "$(minutes $((SECONDS - started)))"
}
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# Work that waits on something other than the cores (a whole update's real
# time, the network, the virtual machine's emulation) runs beside the
# stages: beside NAME NICENESS COMMAND... starts it, at that niceness, with
# its output in a log of its own; join waits for all of it, shows each log,
# and fails when any failed. A failure of the command stops what still runs
# beside.
#
# What only needs the cores, builds and checks, runs at niceness 10
# (quietly), so that a test racing a real time-out is never kept from a
# core for long by work beside it.
quietly() { nice -n 10 "$@"; }
beside_names=() beside_pids=() beside_logs=() beside_starts=()
beside() { # NAME NICENESS COMMAND...
  local log
  log=$(mktemp)
  beside_names+=("$1")
  beside_logs+=("$log")
  beside_starts+=($((SECONDS - started)))
  echo
  echo "== beside the stages: $1"
  # A subshell of its own, so that errexit stops it at its first failure
  # (wait gives its status), in a process group of its own (job control on
  # while it starts), so that stopping it reaches all it started.
  set -m
  (
    trap 'echo $((SECONDS - started)) >"$log.end"' EXIT
    renice -n "$2" -p "$BASHPID" >/dev/null
    "${@:3}"
  ) >"$log" 2>&1 </dev/null &
  beside_pids+=($!)
  set +m
}
beside_time() { # INDEX
  local log=${beside_logs[$1]}
  if [ -f "$log.end" ] && [ ! -f "$log.stopped" ]; then
    minutes $(($(cat "$log.end") - beside_starts[$1]))
  else
    echo "$(minutes $((SECONDS - started - beside_starts[$1]))) (stopped)"
  fi
}
join() {
  local i status failed=()
  for i in "${!beside_pids[@]}"; do
    status=0
    wait "${beside_pids[$i]}" || status=$?
    echo
    echo "== ${beside_names[$i]} (beside the stages)"
    cat "${beside_logs[$i]}"
    [ $status = 0 ] || failed+=("${beside_names[$i]}")
    unset "beside_pids[$i]"
  done
  if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED beside the stages: %s\n' "${failed[@]}" >&2
    return 1
  fi
}
stop_beside() {
  local i
  for i in "${!beside_pids[@]}"; do
    touch "${beside_logs[$i]}.stopped"
    kill -TERM -- "-${beside_pids[$i]}" 2>/dev/null || true
  done
}
# shellcheck disable=SC2317 # run by the trap
finish() {
  local log
  stop_beside
  show_times
  for log in "${beside_logs[@]}"; do
    rm -f "$log" "$log.end" "$log.stopped"
  done
}
trap finish EXIT
# A signal ends the command through its exit, so that what runs beside stops.
trap 'exit 130' INT
trap 'exit 143' TERM

# Fails when any test in the JUnit reports was skipped: a skipped test
# proved nothing. KORVANE_ALLOW_SKIPS=1 lets skips pass, for someone who
# knows what they give up (the end-to-end tests, say, on a machine without
# user namespaces or FUSE).
check_skips() { # JUNIT...
  python3 - "${KORVANE_ALLOW_SKIPS:-}" "$@" <<'PY'
import os, re, sys, xml.etree.ElementTree as tree
skipped = []
# A report that was never written (its run failed before it) has nothing to say.
for report in (path for path in sys.argv[2:] if os.path.exists(path)):
    for case in tree.parse(report).iter("testcase"):
        if case.find("skipped") is None:
            continue
        output = case.findtext("system-out") or ""
        # GoogleTest prints the reason after "file:line: Skipped".
        reason = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output, re.S)
        skipped.append((case.get("name"), reason.group(1).strip() if reason else "(no reason given)"))
for name, reason in skipped:
    print(f"SKIPPED: {name}: {reason}", file=sys.stderr)
if skipped and sys.argv[1] != "1":
    print(f"{len(skipped)} test(s) skipped: a skipped test proves nothing. Mend the machine, or set "
          "KORVANE_ALLOW_SKIPS=1 to let skips pass.", file=sys.stderr)
    sys.exit(1)
PY
}

# ctest, side by side where the tests allow it, then the skip check. A
# preset's tests run with its environment (the sanitizers' options).
run_ctest() { # --preset PRESET | --test-dir BUILD_DIR, [CTEST_ARGS...]
  local junit status=0
  junit=$(mktemp --suffix=.xml)
  ctest "$@" --output-on-failure --no-tests=error --parallel "$jobs" --output-junit "$junit" || status=$?
  check_skips "$junit" || status=1
  rm -f "$junit"
  return $status
}

# The Windows tests run under this machine's Wine, or, where it cannot
# start or KORVANE_WINDOWS_IN_VM=1 asks for it, in the virtual machine.
# Asked once Wine is installed (after the set-up), so that a first run takes
# the path every later one takes.
choose_wine() {
  if [ "${KORVANE_WINDOWS_IN_VM:-}" != 1 ] && wine --version >/dev/null 2>&1; then
    wine_here=yes
  else
    wine_here=no
  fi
}

# Several ctest runs side by side in one boot of the throw-away virtual
# machine (tools/vm/ctest-jobs.sh), then the skip check over all.
vm_ctest() { # JOB...
  local work=$PWD/build/vm status=0
  mkdir -p "$work"
  rm -f "$work"/junit-*.xml
  KORVANE_VM_TIMEOUT=${KORVANE_VM_TIMEOUT:-3600} tools/vm/run-vm.sh "$work" tools/vm/ctest-jobs.sh "$work" "$jobs" "$@" ||
    status=$?
  check_skips "$work"/junit-*.xml
  return $status
}

build() { # PRESET [CMAKE_ARGS...]
  cmake --preset "$1" "${@:2}" >/dev/null
  quietly cmake --build --preset "$1"
}

if [ $quick = yes ]; then
  choose_wine
  # Every test but the whole updates in real time (label whole) and the tests
  # in the virtual machine. That includes one whole update per platform with
  # its pauses shortened (EndToEnd.FullUpdate... on each Linux CPU,
  # WindowsUpdate.TurnsQuickEdit... on Windows).
  begin "windows-i686: build"
  build windows-i686
  end
  # The Windows tests (in the virtual machine, where Wine cannot start here)
  # run beside the Linux builds and tests.
  windows_log=$(mktemp)
  windows_start=$SECONDS
  (
    if [ $wine_here = yes ]; then
      run_ctest --preset windows-i686 -LE 'whole|vm'
    else
      vm_ctest "build/windows-i686 -LE whole|vm"
    fi
  ) >"$windows_log" 2>&1 &
  windows=$!
  for preset in linux linux-arm64 linux-armhf; do
    begin "$preset: build and tests"
    build "$preset"
    run_ctest --preset "$preset" -LE 'whole|vm'
    end
  done
  begin "web: build and the page's tests on this machine"
  build web
  run_ctest --preset web -LE vm
  end
  begin "windows-i686: tests (beside the Linux stages)"
  windows_status=0
  wait $windows || windows_status=$?
  cat "$windows_log"
  rm -f "$windows_log"
  stage_start=$windows_start
  [ $windows_status = 0 ] || exit $windows_status
  end
  exit 0
fi

begin "set-up (packages)"
tools/setup-debian.sh test
choose_wine
end

# The set-up from fresh roots waits on the network and a demo's real-time
# update far more than on the cores: beside every stage from here on,
# between the tests and the builds in priority.
beside "the set-up from fresh Debian 12 and 13 roots" 5 tests/setup/fresh_roots.sh

# A build's whole update in real time waits on its pauses, not on the
# cores: beside the stages that follow.
whole_beside() { # NAME CTEST_ARGS...
  if ctest "${@:2}" -N -L whole -LE vm | grep -q 'Total Tests: [1-9]'; then
    beside "$1: the whole update in real time" 0 run_ctest "${@:2}" -L whole -LE vm
  fi
}

begin "linux: build and tests"
build linux
# The tests in the virtual machine run in the one boot below.
run_ctest --preset linux -LE 'vm|whole'
end
whole_beside linux --preset linux

# The Windows suite under Wine waits on its pauses and Wine's server more
# than on the cores, but its simulated bootloader must take each report
# within the real time-out, through Wine's server: beside the whole updates
# only, not beside builds.
begin "windows-i686: build$([ $wine_here = yes ] && echo ' and tests under Wine')"
build windows-i686
[ $wine_here = no ] || run_ctest --preset windows-i686 -LE vm
end

# The page's tests use the native build's test programs (build/linux).
begin "web: build and the page's tests on this machine"
build web
run_ctest --preset web -LE vm
end

# The tests that depend on the image built in hold for any firmware of the
# 9.32 layout, not only the placeholder: once more with another image.
begin "other firmware: builds and image tests"
build/linux/tools/image_gen/korvane_image_gen test-firmware build/test-firmware.hex
cmake --preset linux -B build/linux-firmware -DKORVANE_FIRMWARE_HEX="$PWD/build/test-firmware.hex" >/dev/null
quietly cmake --build build/linux-firmware
run_ctest --test-dir build/linux-firmware -L image -LE 'vm|whole'
cmake --preset windows-i686 -B build/windows-firmware -DKORVANE_FIRMWARE_HEX="$PWD/build/test-firmware.hex" >/dev/null
quietly cmake --build build/windows-firmware --target korvane_updater
# Under Wine the Windows image tests are the whole updates, which the
# placeholder's runs cover; here, what the file tells Windows about itself.
run_ctest --test-dir build/windows-firmware -L image -LE wine
cmake --preset web -B build/web-firmware -DKORVANE_FIRMWARE_HEX="$PWD/build/test-firmware.hex" >/dev/null
quietly cmake --build build/web-firmware --target korvane_updater korvane_page
run_ctest --test-dir build/web-firmware -L image -LE vm
end
whole_beside "other firmware" --test-dir build/linux-firmware

# One boot for every test that needs the virtual machine's real HID stacks,
# and for the whole Windows suite where Wine cannot start here; the
# browser's tests after the others, alone in the guest. The tests stretch
# the write time-outs that emulation could outlast, and the guest shares no
# device or build folder with the stages that follow: beside them. The
# whole Windows suite, with the real time-outs it tests, has the machine to
# itself.
vm_jobs=("build/linux -L vm" "build/linux-firmware -L vm -L image")
if [ $wine_here = yes ]; then
  beside "virtual machine: the tests through real HID stacks, then the page's" 5 \
    vm_ctest "${vm_jobs[@]}" "build/windows-i686 -L vm" --then "build/web -L vm"
else
  begin "virtual machine: the tests through real HID stacks and the Windows suite, then the page's"
  vm_ctest "${vm_jobs[@]}" "build/windows-i686" --then "build/web -L vm"
  end
fi

for preset in linux-asan linux-arm64 linux-armhf; do
  begin "$preset: build and tests"
  build "$preset"
  run_ctest --preset "$preset" -LE 'vm|whole'
  end
  whole_beside "$preset" --preset "$preset"
done

begin "release test (the signing script on a small exe, packages of the builds above, a release from scratch)"
tests/release/sign_exe_test.sh
quietly tests/release/release_test.sh
end

begin "memcheck of a complete update"
tools/memcheck-update.sh
end

begin "static checks"
quietly tools/static-checks.sh
end

begin "fuzzing"
quietly tools/run-fuzzers.sh
end

begin "what ran beside the stages"
join
end
