#!/usr/bin/env bash
# Installs everything Lorvi needs to build, run and test on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libsecret-1-dev libsodium-dev libbrotli-dev brotli libpcre2-dev
  libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev
  libx11-dev libxfixes-dev libxtst-dev libxi-dev
  libpng-dev libjpeg-dev libgif-dev libtiff-dev
  libgtest-dev libgmock-dev googletest
  xvfb xauth x11-utils xdotool xclip dbus dbus-x11 gnome-keyring libsecret-tools
  chromium python3 python3-cryptography imagemagick x11-apps openbox wmctrl
  minisign openssl desktop-file-utils zbar-tools
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page's build and tests need Node.js 20 or newer (import attributes, the
# test runner's time-outs); Debian 12's own nodejs is 18.
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$major" -lt 20 ]; then
  echo "Lorvi needs Node.js 20 or newer; this machine has $(node --version 2>/dev/null || echo none)." >&2
  exit 1
fi
