#!/usr/bin/env bash
# Benchmark of a long agent run in the builder page: how many stream messages a
# second the page folds and draws, next to the rate at which it can receive
# them at all; and, for scale, folding the whole run again on every message.
# Usage: bench/ui/run.sh [messages]   (default 100000)
set -euo pipefail
cd "$(dirname "$0")/../../ui"
node scripts/gen-commands.mjs
CHAT_BENCH_MESSAGES="${1:-100000}" npx vitest run --config ../bench/ui/vitest.bench.config.ts --reporter=dot
