#!/usr/bin/env bash
# Test-only set-up: the real agent package in a cache folder outside the repo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tests/support/install_claude_code.sh
