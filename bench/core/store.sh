#!/usr/bin/env bash
# Store updates per second from 16 threads. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
cmake --build "$BUILD_DIR" -j8 --target store_bench
"$BUILD_DIR/bench/store_bench" "$@"
