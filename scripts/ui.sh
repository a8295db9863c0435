#!/usr/bin/env bash
# The front end: "build" (the default) builds ui/ into dist/, which the core
# build embeds; "test" runs the lint, the unit tests and then the browser tests
# against dist/ (Debian's chromium); "lint", "unit" and "browser" run one of
# them.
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
  build) npm run build ;;
  lint) npm run lint ;;
  unit) npm test ;;
  browser) npm run test:browser ;;
  test | --test)
    npm run lint
    npm test
    npm run test:browser
    ;;
  *) echo "usage: scripts/ui.sh [build|test|lint|unit|browser]" >&2; exit 2 ;;
esac
