#!/usr/bin/env bash
# The database explorer's two-connection tools in the real program against
# the plain clients on the same PostgreSQL server in the same run: a
# migration rehearsal of one ALTER TABLE on a 100 MB database against
# createdb -T, psql -c and dropdb (goal: within 1.5x), and a data comparison
# of two 5,000-row sides against diff of their sorted psql --csv exports
# (goal: within 2x). See db_compare.mjs.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/bench/db_compare.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
