#!/usr/bin/env bash
# The Git layer's repository snapshot in the real program against the same
# three git commands run directly, on a repository of 100,000 tracked files
# with 5,000 modified, in the same run (goal: at most 1.2x); beside it, how
# long a 50 MB diff takes to end once the display cap is passed (see
# git_snapshot.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/git_snapshot.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
