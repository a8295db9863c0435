#!/usr/bin/env bash
# Builds the front end (when present) and the core into build/: every target,
# or only the CMake targets given as arguments (scripts/run.sh builds the
# application alone). The front end is built again only when its sources or
# the command contract changed since its last build, so that an unchanged
# tree re-embeds and relinks nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR"
# The front end's inputs: every file under ui/ but its packages, and the
# command contract it is generated from.
ui_sources_hash() {
  { find ui -path ui/node_modules -prune -o -type f -print; echo app-config/commands.json; } |
    LC_ALL=C sort | xargs -d '\n' sha1sum | sha1sum | cut -d' ' -f1
}
if [ -f ui/package.json ] && [ -f scripts/ui.sh ]; then
  stamp="$BUILD_DIR/ui-sources.sha1"
  if [ ! -f dist/index.html ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(ui_sources_hash)" ] ||
     [ ui/package-lock.json -nt "$stamp" ]; then
    rm -f "$stamp"
    bash scripts/ui.sh
    # Taken after the build, which generates ui/shared/commands.ts.
    ui_sources_hash >"$stamp"
  fi
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -n "${BUILD_TYPE:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
