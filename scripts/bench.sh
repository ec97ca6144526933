#!/usr/bin/env bash
# Builds kepbench (the default preset, RelWithDebInfo, with -DKEP_BUILD_BENCH=ON
# in its own folder build-bench) and runs it. Every argument goes to kepbench:
# --quick for a short run, --only send,latency to pick measurements, --json
# PATH for the JSON file, --help for the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
cmake --preset default -B build-bench -DKEP_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target kepbench >/dev/null
exec build-bench/bench/kepbench "$@"
