#!/usr/bin/env bash
# Global search: ranking time per settled keystroke over 2,000 hosts and
# 1,000 recalled commands, against a plain substring filter over the same
# texts measured in the same run (goal: under 16 ms a keystroke).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/shell/search.bench.ts
