#!/usr/bin/env bash
# The launch recipe runner over real processes against plain shell in the
# same run: a service printing 100 MB before its log fragment against
# `grep -m1 -F` (goal: at most 2× its time), and a three-step stack's launch
# and stop against a shell script starting and stopping the same commands.
# Usage: bench/launch_runner.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/launch/runner.bench.ts
