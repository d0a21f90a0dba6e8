#!/usr/bin/env bash
# A task printing 100 MB, run from the Tasks panel of the real program,
# against the same command piped into `tail -c 200000` in the same run (see
# tasks_output.mjs). Goal: at most twice the pipe's time, the page's memory
# flat.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/tasks_output.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
