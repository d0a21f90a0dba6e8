#!/usr/bin/env bash
# A 12 MB numbered flood and a 50 MB `cat` in a local pane of the real
# program until the prompt is back, against the same commands in Debian's
# xterm on the same virtual display in the same run, with both renderers;
# then Ctrl+C while a pane floods (key-to-echo latency: key_echo.sh).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
if ! command -v xterm >/dev/null; then echo "terminal_cat: xterm is not installed (scripts/install-deps installs it)"; exit 1; fi
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/terminal_cat.mjs" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'CONSOLE WARN'
exit "${PIPESTATUS[0]}"
