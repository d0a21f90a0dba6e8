#!/usr/bin/env bash
# The language server frame decoder on 200 MB of framed messages in chunks of
# mixed sizes, against vscode-jsonrpc's stream reader on the same bytes in the
# same run (goal: at least its throughput).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/node-env"
require_node
cd "$here/ui"
npx vitest bench --run --project unit src/editor/lsp/framing.bench.ts
