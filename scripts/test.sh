#!/usr/bin/env bash
# Builds everything and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
if [ -f scripts/test-setup.sh ]; then
  bash scripts/test-setup.sh
fi
if [ -f ui/package.json ] && [ -f scripts/ui.sh ]; then
  bash scripts/ui.sh test
fi
ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure --timeout 600
