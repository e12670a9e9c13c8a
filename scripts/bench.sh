#!/usr/bin/env bash
# Runs every benchmark; each prints its ratios against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
benchmarks=(bench_digest bench_download bench_pass bench_publish bench_recovery bench_transfers bench_window bench_stalls)
cmake --build build -j"$(nproc)" --target "${benchmarks[@]}" >/dev/null
for bench in "${benchmarks[@]}"; do
    echo "== $bench"
    "build/bench/$bench"
    echo
done
