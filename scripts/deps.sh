#!/usr/bin/env bash
# Installs the Debian packages that the native build, the tests and the demo need, when missing.
# Usage: scripts/deps.sh [extra packages...]
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config ccache iproute2 curl
  libssl-dev openssl libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libzip-dev zlib1g-dev
  libutf8proc-dev libfmt-dev libgtest-dev libgmock-dev chromium
  libwebkit2gtk-4.1-dev xvfb xdotool imagemagick
  clang-14 libclang-rt-14-dev
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installation des paquets manquants : ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
