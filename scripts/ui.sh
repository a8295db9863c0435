#!/usr/bin/env bash
# Builds the front end into dist/ (embedded into the executable by the core
# build); with "test" runs the front end's unit tests instead.
# Installs the locked dependencies first when node_modules is missing or older
# than package-lock.json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/ui"
stamp=node_modules/.package-lock.json
if [[ ! -d node_modules || ! -f "$stamp" || package-lock.json -nt "$stamp" ]]; then
  npm ci --no-audit --no-fund
fi
case "${1:-build}" in
  test | --test) npm test ;;
  build) npm run build ;;
  *) echo "usage: scripts/ui.sh [build|test]" >&2; exit 2 ;;
esac
