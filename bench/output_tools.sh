#!/usr/bin/env bash
# Output triggers and replay: lines matched per second with 100 triggers in
# batches of 256 lines (goal: keep up with 10 MB/s of pane output), and the
# time to seek to the last frame of a 20,000-frame, 2 MiB recording (goal:
# under 200 ms), each against a peer measured in the same run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/triggers/matching.bench.ts src/recording/replay.bench.ts
