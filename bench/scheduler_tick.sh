#!/usr/bin/env bash
# The scheduler's tick with 100 jobs and the 400-day scan of a cron
# expression that never matches, reported (see engine.bench.ts).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/scheduler/engine.bench.ts
