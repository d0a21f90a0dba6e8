#!/usr/bin/env bash
# The remote-desktop tab against noVNC's client through websockify over
# `ssh -L` to the same x11vnc in the same run: time to first frame and frames
# per second while an xterm scrolls `yes` (see remote_desktop.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
for p in websockify x11vnc Xvfb xterm; do
  if ! command -v "$p" >/dev/null; then echo "remote_desktop: $p is not installed (scripts/install-deps installs it)"; exit 1; fi
done
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/remote_desktop.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e mesa_shader
exit "${PIPESTATUS[0]}"
