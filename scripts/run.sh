#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/packages.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [[ -x build/release/apps/desktop/ostrel ]]; then
  exec build/release/apps/desktop/ostrel "$@"
fi
echo "The libraries are built; the ostrel program itself is not part of the build yet."
