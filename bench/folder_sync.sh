#!/usr/bin/env bash
# Folder sync in the real program against rsync over the same SSH test
# server in the same run: the preview of two 20,000-file trees and the apply
# of 2,000 changed files (see folder_sync.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
if ! command -v rsync >/dev/null; then echo "folder_sync: rsync is not installed (scripts/install-deps installs it)"; exit 1; fi
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/folder_sync.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
