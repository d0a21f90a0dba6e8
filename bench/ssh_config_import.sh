#!/usr/bin/env bash
# SSH config import preview over 2,000 generated Host blocks in nested
# Include files, against a loop of `ssh -G alias` over the same files in the
# same run (goal: faster than the loop). Usage: bench/ssh_config_import.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
source "$here/scripts/node-env"
require_node
export PELKO_SSH_CONFIG_DUMP="$build/bench/ssh_config_dump"
cd "$here/ui"
npx vitest bench --run --project unit src/hosts/sshConfigImport.bench.ts
