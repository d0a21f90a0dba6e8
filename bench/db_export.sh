#!/usr/bin/env bash
# The database explorer's CSV export of 100,000 rows × 10 columns against
# psql writing the same rows as CSV into a file, in the same run, taking
# turns (goal: within 1.5× of psql).
# Usage: bench/db_export.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/database/resultExport.bench.ts
