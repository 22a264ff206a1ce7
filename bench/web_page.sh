#!/usr/bin/env bash
# The browser page's own figures, on this machine:
#
#   bench/web_page.sh            # needs the web and linux presets built, and Xvfb
#   KORVANE_PAGE_BENCH_RUNS=5 bench/web_page.sh
#
# - the page's files and their sizes, as the web preset builds them (with the
#   placeholder) and with the empty test image (build/web-empty);
# - KORVANE_PAGE_BENCH_RUNS (default 3) whole updates in Chromium in a window
#   under Xvfb (tests/web/drive_page.mjs, started from its own command line)
#   against a stand-in navigator.hid whose writes complete at once, so that
#   only the page's own cost adds to the pauses: from the press on Update to
#   the outcome, against the 58.25 s floor of 233 pauses of 250 ms, with the
#   page in the tab in front and in a tab behind another, where the browser
#   slows a page's own timers.
# The page against the console updater through the virtual machine's kernel
# stack, in one boot: bench/vm_update.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
page=build/web/page
modules=build/web/node/node_modules
if [ ! -f "$page/index.html" ] || [ ! -d "$modules/playwright-core" ]; then
  echo "build the web preset first (cmake --preset web && cmake --build --preset web)" >&2
  exit 1
fi

sizes() { # FOLDER
  (cd "$1" && stat -c '%s %n' index.html style.*.css page.*.js korvane_updater.*.js korvane_updater.*.wasm \
    70-korvane-bootloader.rules) | awk '{ printf "  %-34s %7d bytes\n", $2, $1; total += $1 }
      END { printf "  %-34s %7d bytes (%.1f KB)\n", "total", total, total / 1000 }'
}

echo "== the page's files, with the placeholder image ($page)"
sizes "$page"
cmake --preset web -B build/web-empty -DKORVANE_FIRMWARE_HEX="$PWD/tests/images/empty.hex" -DKORVANE_BUILD_TESTS=OFF \
  >/dev/null 2>&1
cmake --build build/web-empty --target korvane_updater korvane_page >/dev/null
echo "== the page's files, with the empty test image (build/web-empty/page)"
sizes build/web-empty/page

runs=${KORVANE_PAGE_BENCH_RUNS:-3}
echo
echo "== $runs whole updates in each tab, writes completing at once (floor 58.25 s)"
for ((i = 1; i <= runs; i++)); do
  for tab in front hidden; do
    seconds=$(xvfb-run -a node tests/web/drive_page.mjs --node-modules "$modules" --page "$page" --"$tab" \
      --query allow-placeholder=1 --stand-in tests/web/stand_ins/instant_device.js | sed -n 's/^seconds //p')
    awk -v i="$i" -v tab="$tab" -v s="$seconds" 'BEGIN { printf "run %d, %-6s press to outcome %.3f s, %.3f s over the floor (ratio %.4f)\n",
      i, tab ":", s, s - 58.25, s / 58.25 }'
  done
done
echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg))"
