#!/usr/bin/env bash
# Finding a project's Compose dev container in the real program, locally and
# over SSH, against `ls`, `cat` and the same three docker commands run by one
# `sh -c` against the same Docker Engine and Compose plugin in the same run
# (goal: at most 1.5x; see devcontainer_resolve.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" PELKO_SSHD_FIXTURE="$build/tests/sshd_fixture" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/devcontainer_resolve.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
