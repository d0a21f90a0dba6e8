#!/usr/bin/env bash
# The database explorer's data copy (two copy workers per table) against
# the servers' own bulk paths in the same run: 1,000,000 rows PostgreSQL →
# PostgreSQL against psql's \copy pipeline, and 100,000 rows PostgreSQL →
# MariaDB against \copy CSV into LOAD DATA LOCAL INFILE (goal: within 5x;
# see ui/src/database/dataCopy.bench.ts).
# Usage: bench/db_copy.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/database/dataCopy.bench.ts
