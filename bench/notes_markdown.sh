#!/usr/bin/env bash
# Notes: rendering a 1,000,000-character note with our renderer against the
# Markdown library's own parse of the same text, in the same run (goal:
# within 2x).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/notes/markdown.bench.ts
