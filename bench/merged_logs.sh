#!/usr/bin/env bash
# Merged container logs: a frame's data work for eight sources at 2,000 lines
# a second each, against the Log Viewer's one source at 16,000 lines a second
# in the same run (goal: at most 1.25× its time per frame).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/containers/mergedLogs.bench.ts
