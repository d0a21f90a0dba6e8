#!/usr/bin/env bash
# The database explorer's statement runner in the real program against psql
# on the same PostgreSQL server in the same run: a 100,000-row, 10-column
# query to a parsed table against `psql --csv -c …` with its output
# discarded (goal: within 1.5x; see db_query.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
PELKO_BINARY="$build/pelko" NO_AT_BRIDGE=1 "$here/tests/support/xvfb-session" dbus-run-session -- \
  node "$here/bench/db_query.mjs" 2>&1 | grep -v -e "^dbus-daemon" -e SpiRegistry -e "CONSOLE WARN" -e GNOME_KEYRING -e "^    at "
exit "${PIPESTATUS[0]}"
