#!/usr/bin/env bash
# Installs everything the builds and tests need, from Debian's packages.
# Runs as root, or through sudo when available. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config file libusb-1.0-0-dev libmtp-dev
  libcurl4-openssl-dev libcpp-httplib-dev curl ca-certificates
  googletest libgtest-dev libgmock-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64 xvfb xauth xdotool
  chromium
  7zip dpkg-dev
  osslsigncode minisign libsodium-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo for: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
