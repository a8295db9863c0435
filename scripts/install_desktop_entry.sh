#!/usr/bin/env bash
# For development: makes a Corvanta program outside an installation (such as
# build/corvanta) the handler of "corvanta://" links, with the same desktop
# entry and icon that scripts/install.sh installs. Nothing runs it by itself.
# usage: scripts/install_desktop_entry.sh <path-to-corvanta>
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path-to-corvanta>" >&2
  exit 2
fi
bin="$(realpath -- "$1")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/128x128/apps"
mkdir -p "$icons"
cp -f -- "$root/app-config/icons/128x128.png" "$icons/com.corvanta.png"
cmake -DCORVANTA_EXEC="$bin" -DCORVANTA_ENTRY_DIR="$apps" -P "$root/cmake/desktop_entry.cmake" >/dev/null
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.corvanta.desktop x-scheme-handler/corvanta
fi
echo "Installed $apps/com.corvanta.desktop"
