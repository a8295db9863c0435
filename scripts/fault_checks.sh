#!/usr/bin/env bash
# Fault checks too long for the tests (tests/fault_checks.cpp): log
# restarts under a concurrent writer, and SIGKILLs at random moments during
# saves. Arguments: [restarts] [kills] (defaults 100000 and 200).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
cmake --build "$BUILD_DIR" -j4 --target fault_checks
status=0
"$BUILD_DIR/tests/fault_checks" log-restarts "${1:-100000}" || status=1
"$BUILD_DIR/tests/fault_checks" save-kills "${2:-200}" || status=1
exit $status
