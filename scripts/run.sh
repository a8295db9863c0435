#!/usr/bin/env bash
# Builds and starts Corvanta. Without a display it runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
# So that "corvanta://" links (sign-in redirects) reach the application.
bash scripts/install_desktop_entry.sh "$BUILD_DIR/corvanta"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD_DIR/corvanta" "$@"
fi
exec "$BUILD_DIR/corvanta" "$@"
