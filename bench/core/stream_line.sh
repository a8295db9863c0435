#!/usr/bin/env bash
# The core's cost per agent output line on the reader's path, now next to
# before (not part of the tests). Builds the benchmark program into build/ first.
# Usage: bench/core/stream_line.sh [lines per round (20000)] [rounds (7)]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then bash scripts/build.sh; fi
cmake --build "$BUILD_DIR" --target stream_line_bench -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}" >/dev/null
echo "machine: $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
"$BUILD_DIR/bench/stream_line_bench" "$@"
