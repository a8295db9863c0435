#!/bin/bash
# Debian packages the build and the tests need beyond the base image.
set -euo pipefail

PACKAGES=(
  ruby
)

apt-get install -y "${PACKAGES[@]}"
