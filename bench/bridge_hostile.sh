#!/usr/bin/env bash
# A no-op command's round trip from the real page while long and malformed
# messages are handled, against the same no-op alone, in the same run.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/bridge_hostile.mjs" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'CONSOLE WARN' -e 'mesa_shader'
exit "${PIPESTATUS[0]}"
