#!/usr/bin/env bash
# Runs every benchmark; each prints its ratios against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
for bench in build/bench/bench_digest build/bench/bench_download build/bench/bench_pass build/bench/bench_recovery build/bench/bench_transfers build/bench/bench_window build/bench/bench_stalls; do
    echo "== $(basename "$bench")"
    "$bench"
    echo
done
