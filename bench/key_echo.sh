#!/usr/bin/env bash
# Key to echo on the screen: real key events (XTest) to a local pane of the
# real program and the time until its row changes (XGetImage), idle and while
# two other panes flood, against xterm and alacritty doing the same on the
# same virtual display in the same run. See key_echo.mjs. PELKO_BENCH_DISPLAY:
# the first display number tried (where several runs share the machine).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
for p in xterm alacritty xdotool; do
  command -v "$p" >/dev/null || { echo "key_echo: $p is not installed (scripts/install-deps installs it)"; exit 1; }
done
PELKO_BINARY="${PELKO_BINARY:-$build/pelko}" PELKO_BENCH_BUILD="$build" NO_AT_BRIDGE=1 \
  xvfb-run -a -n "${PELKO_BENCH_DISPLAY:-99}" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/key_echo.mjs" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'CONSOLE WARN'
exit "${PIPESTATUS[0]}"
