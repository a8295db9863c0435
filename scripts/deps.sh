#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once: when all are
# present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  git
  python3
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libzip-dev
  zlib1g-dev
  libssl-dev
  libre2-dev
  libsimdjson-dev
  libcpp-httplib-dev
  libgtest-dev
  libgmock-dev
  clang-format
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libsecret-1-dev
  xvfb
  xauth
  dbus-x11
  gnome-keyring
  xdg-utils
  webkit2gtk-driver
  xdotool
  imagemagick
  unzip
  zip
  time
  minisign
  chromium
  fonts-noto-color-emoji
  ruby
  libbrotli-dev
  blender
)

# One query for all of them: a start with everything present stays quick.
declare -A installed=()
while read -r p; do
  [ -n "$p" ] && installed[$p]=1
done < <(dpkg-query -W -f='${Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null | sed -n 's/^install ok installed //p' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js and npm for the front end, unless a node is already on PATH.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
