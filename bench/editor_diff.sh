#!/usr/bin/env bash
# The editor's diff against the saved file on 2,000 × 2,000 changed lines and
# on 2,000 lines with 50 scattered edits, against GNU diff -u on the same texts
# in the same run (goal: within 3× of diff's time).
# Usage: bench/editor_diff.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/editor/savedDiff.bench.ts
