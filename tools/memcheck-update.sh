#!/usr/bin/env bash
# A complete successful update under valgrind memcheck: korvane_updater
# writes its image to the simulated bootloader, which checks every report and
# the programmed memory against the image's HEX file. The end-to-end tests'
# preload (libkorvane_quick_sleep.so) shortens the pauses and the 600-second
# hold a thousandfold; the write time-outs keep their real length, which
# valgrind's pace needs (a clock sped up would shorten them too, and a
# quarter second would become less than the machine can do beside other
# work). Fails on any memcheck error, any definite leak, or a failed update.
#
#   tools/memcheck-update.sh [BUILD_DIR]     # default build/linux
set -euo pipefail
cd "$(dirname "$0")/.."
# The device is simulated: a placeholder build may write to it.
export KORVANE_ALLOW_PLACEHOLDER=1

build=${1:-build/linux}
hex=$(sed -n 's/^KORVANE_FIRMWARE_HEX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$hex" ] || hex="$build/placeholder-firmware.hex"
quick_sleep=$(realpath "$build/tests/linux/e2e/libkorvane_quick_sleep.so")

status=0
"$build/korvane_sim" --expect-hex "$hex" -- env LD_PRELOAD="$quick_sleep" \
  valgrind --quiet --error-exitcode=90 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  "$build/korvane_updater" >"$build/memcheck-update.out" 2>&1 || status=$?
case $status in
0) echo "memcheck: complete update, no errors, no definite leaks" ;;
90) echo "memcheck found errors:" >&2 ;;
*) echo "the update under memcheck failed (exit status $status):" >&2 ;;
esac
[ $status -eq 0 ] || { tail -n 60 "$build/memcheck-update.out" >&2; exit 1; }
