#!/usr/bin/env bash
# A schema snapshot of a 500-table PostgreSQL database through the program,
# locally and over SSH, against the same catalogue queries run by psql in a
# shell loop and against pg_dump --schema-only, in the same run (goal: within
# 1.2x of the loop; see schema_capture.mjs). PELKO_BENCH_TABLES sets the size.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
source "$here/scripts/node-env"
require_node || exit 1
for p in psql pg_dump; do
  if ! command -v "$p" >/dev/null; then echo "schema_capture: $p is not installed (scripts/install-deps installs it)"; exit 1; fi
done
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/schema_capture.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e "CONSOLE OTHER" -e GNOME_KEYRING -e mesa_shader
exit "${PIPESTATUS[0]}"
