#!/usr/bin/env bash
# Builds and starts Corvanta from the build tree. Without a display it runs
# under xvfb-run. It registers nothing with the desktop: scripts/install.sh
# installs the application and its handler of corvanta:// links.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD_DIR/corvanta" "$@"
fi
exec "$BUILD_DIR/corvanta" "$@"
