#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages (with the
# non-free component, which carries fdk-aac) and the npm packages pinned in
# package-lock.json. Idempotent and quiet when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 python3-cryptography iproute2 curl pkexec
  libgtest-dev libgmock-dev libbenchmark-dev libx264-dev libfdk-aac-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev ffmpeg
  libtommath-dev libmbedtls-dev libsodium-dev libssl-dev libplist-dev libpcre2-dev libsecret-1-dev
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev
  dbus dbus-x11 gnome-keyring libglib2.0-bin avahi-daemon avahi-utils libavahi-client-dev libavahi-compat-libdnssd-dev
  qt6-base-dev xvfb xauth x11-xserver-utils libxcb1-dev libxcb-damage0-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-randr0-dev
  libxcb-xtest0-dev libxcb-image0-dev libxcb-composite0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxtst-dev
  libxkbcommon-x11-dev libx11-dev
  pulseaudio pulseaudio-utils libpulse-dev libpng-dev libglib2.0-dev libnl-route-3-dev
  clang libclang-rt-14-dev valgrind ccache python3-numpy
  xdotool xclip x11-utils fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  # fdk-aac lives in Debian's non-free component, which a fresh machine lacks.
  if ! grep -rqsE '^(Components:|deb ).*\snon-free(\s|$)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      $SUDO sed -i -E 's/^Components: main$/Components: main non-free/' /etc/apt/sources.list.d/debian.sources
    elif [ -f /etc/apt/sources.list ]; then
      $SUDO sed -i -E 's/^(deb\s.*\smain)$/\1 non-free/' /etc/apt/sources.list
    fi
  fi
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "setup: installing npm packages"
    npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null
  fi
fi
