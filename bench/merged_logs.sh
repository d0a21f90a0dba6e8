#!/usr/bin/env bash
# Merged container logs, eight sources at 2,000 lines a second each, against
# the Log Viewer's one source at 16,000 lines a second in the same run (goal:
# at most 1.25× its time per frame). First a frame's data work alone, then
# the real program's page: main-thread time per drawn frame and memory,
# with a terminal pane's `tail -q -f` of eight streams beside them (see
# merged_logs_page.mjs). `--data` runs the first part only. The page runs on
# a virtual display of its own (tests/support/xvfb-session), so benchmarks
# started together never race for one.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
(cd "$here/ui" && npx vitest bench --run --project unit src/containers/mergedLogs.bench.ts) || exit 1
[[ ${1:-} = --data ]] && exit 0
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/merged_logs_page.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
