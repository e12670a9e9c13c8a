#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test. The tests start
# and stop their own nginx and fault servers on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd build
ctest --output-on-failure -j2
