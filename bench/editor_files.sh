#!/usr/bin/env bash
# The file editor opening and saving a 2 MiB file locally and over SFTP, and
# indexing 8,000 remote files for quick open, in the real program against
# cp, `sftp -b` and `ssh … find` on the same SSH test server in the same run
# (goal: within 1.5× of each; see editor_files.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/editor_files.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
