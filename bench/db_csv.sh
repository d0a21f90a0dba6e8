#!/usr/bin/env bash
# The database explorer's CSV reader over 16 Mi characters against Python's
# csv module on the same text, in the same run (goal: no slower than Python).
# Usage: bench/db_csv.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/database/csvReader.bench.ts
