#!/usr/bin/env bash
# Configures and builds into build/ as a vendor builds the product (Release, -O3; warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUPDATER_WERROR=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"
