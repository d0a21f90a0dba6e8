#!/usr/bin/env bash
# The process monitor's reading and sorting of 2,000 `ps` rows against the
# `ps` run that printed them, measured in the same run (goal: within 1× of
# the run's time).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/monitoring/processes.bench.ts
