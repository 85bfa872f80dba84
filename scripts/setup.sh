#!/usr/bin/env bash
# Installs what the program needs on Debian 12 (as root, through apt-get) and builds it into build/.
# Quick when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
packages=(build-essential cmake pkg-config qt6-base-dev libgtest-dev firebird-dev libfbclient2
          firebird3.0-server-core firebird3.0-utils firebird3.0-examples xvfb xauth x11-apps imagemagick
          fonts-dejavu-core time qt6-gtk-platformtheme)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j"$(nproc)"
