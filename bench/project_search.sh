#!/usr/bin/env bash
# Project search over 50,000 generated files against rg run directly with the
# same options, in the same run (goal: at most 1.3× rg's time).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
source "$here/scripts/node-env"
require_node
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/project_search.mjs" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'CONSOLE WARN'
exit "${PIPESTATUS[0]}"
