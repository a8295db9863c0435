#!/usr/bin/env bash
# Registers Corvanta for "corvanta://" links: writes the desktop entry with
# x-scheme-handler/corvanta for the given executable and makes it the handler.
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
mkdir -p "$apps" "$icons"
cp -f -- "$root/app-config/icons/128x128.png" "$icons/com.corvanta.png"
# Exec quoting of the desktop entry format: double quotes, with \ " ` $ escaped,
# and a literal % doubled so it does not read as a field code.
exec_path="$(printf '%s' "$bin" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g')"
cat > "$apps/com.corvanta.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Corvanta
Comment=Build automation tools for CAD programs
Exec="$exec_path" %u
Icon=com.corvanta
Terminal=false
Categories=Development;Graphics;
MimeType=x-scheme-handler/corvanta;
StartupWMClass=com.corvanta
ENTRY
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.corvanta.desktop x-scheme-handler/corvanta
fi
echo "Installed $apps/com.corvanta.desktop"
