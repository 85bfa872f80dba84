#!/usr/bin/env bash
# Builds (through setup.sh) and runs every test against real embedded databases.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen
cd "$here/build"
ctest --output-on-failure -j2 --timeout 600
