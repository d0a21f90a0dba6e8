#!/usr/bin/env bash
# CI reproduction's failure-log read: 20 MiB of --log-failed output from the
# stand-in gh, kept to its last 8 MiB and split into step tails, against
# `tail -c 8388608 | tail -n 80` of the same output in the same run (goal: at
# most 2x its time).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/ci/ciLogs.bench.ts
