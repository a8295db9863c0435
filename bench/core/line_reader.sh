#!/usr/bin/env bash
# Benchmark of the agent output's line reading for 4, 16 and 64 MB lines
# (not part of the tests). Builds the benchmark program into build/ first.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then bash scripts/build.sh; fi
cmake --build "$BUILD_DIR" --target bench_line_reader -j8
"$BUILD_DIR/bench/bench_line_reader"
