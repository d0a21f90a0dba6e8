#!/usr/bin/env bash
# Log buffers: 100 MB of log lines through the splitter, a 5,000-line ring and
# the filter `error|warn`, against grep -E -i -c over the same file measured in
# the same run (goal: within 5× of grep's time).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/monitoring/logBuffer.bench.ts
