#!/usr/bin/env bash
# Installs Corvanta: builds it, then puts the application folder (the
# executable, prompts/, loaders/ and the marker that lets updates replace it)
# in <prefix>/lib/corvanta, the launcher in <prefix>/bin, the desktop entry and
# the icon in <prefix>/share, and makes the entry the handler of corvanta://
# links.
# usage: scripts/install.sh [--prefix DIR] [--no-build]
#   --prefix DIR  where to install (default ~/.local, whose bin/ is on most PATHs)
#   --no-build    install the build in $BUILD_DIR (default build/) as it is
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="$HOME/.local"
build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --prefix) [[ $# -ge 2 ]] || { echo "--prefix needs a folder" >&2; exit 2; }; prefix="$2"; shift 2 ;;
    --prefix=*) prefix="${1#--prefix=}"; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
# GLib looks the desktop entry's program up before it expands %%, so an
# entry naming a path with % in it would be ignored.
case "$prefix" in
  *%*|*$'\n'*) echo "the prefix must not contain % or a line break: $prefix" >&2; exit 2 ;;
esac
mkdir -p -- "$prefix"
prefix="$(realpath -- "$prefix")"
build_dir="${BUILD_DIR:-build}"
[[ "$build_dir" = /* ]] || build_dir="$root/$build_dir"

app="$prefix/lib/corvanta"
# Only an earlier installation is replaced, never a folder of someone else's.
if [[ -e "$app" || -L "$app" ]]; then
  if [[ ! -f "$app/.corvanta-install" || -L "$app/.corvanta-install" ]]; then
    echo "$app exists and is not an installation of Corvanta; not touching it" >&2
    exit 1
  fi
fi

if [[ $build -eq 1 ]]; then
  BUILD_DIR="$build_dir" bash "$root/scripts/build.sh"
fi
[[ -x "$build_dir/corvanta" ]] || { echo "no build in $build_dir (run scripts/build.sh)" >&2; exit 1; }

# A fresh folder, so that files an older version had do not linger.
rm -rf -- "$app"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

apps="$prefix/share/applications"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.corvanta.desktop x-scheme-handler/corvanta
fi

echo "Installed Corvanta in $app"
echo "Launcher: $prefix/bin/corvanta"
echo "Desktop entry: $apps/com.corvanta.desktop (handles corvanta:// links)"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "Note: $prefix/bin is not on PATH" ;;
esac
data_dirs=":${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}:"
case "$data_dirs" in
  *":$prefix/share:"*) ;;
  *) echo "Note: $prefix/share is not among XDG_DATA_HOME and XDG_DATA_DIRS, so the desktop will not find the entry" ;;
esac
