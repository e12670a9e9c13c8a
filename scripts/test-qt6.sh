#!/usr/bin/env bash
# Builds with Qt 6 instead of Qt 5.15 into build-qt6/ (Release, warnings as errors) and runs every
# test there; installs Debian's Qt 6 packages when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
UPDATER_QT_MAJOR=6 scripts/setup.sh
cmake -S . -B build-qt6 -DCMAKE_BUILD_TYPE=Release -DUPDATER_WERROR=ON -DUPDATER_QT_MAJOR=6 >/dev/null
cmake --build build-qt6 -j"$(nproc)"
cd build-qt6
ctest --output-on-failure -j2
