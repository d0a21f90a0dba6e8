#!/usr/bin/env bash
# Run across hosts in the real program against parallel-ssh (Debian's pssh)
# over the same SSH test server in the same run: `uname -a` on 20 host
# entries at concurrency 5 (see run_across.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
if ! command -v parallel-ssh >/dev/null; then echo "run_across: parallel-ssh is not installed (scripts/install-deps installs pssh)"; exit 1; fi
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/run_across.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
