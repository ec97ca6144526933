#!/usr/bin/env bash
# Builds kepcom alone (no test suite, in build-tool) and runs its demo on an
# embedded virtual port pair. Every argument goes to 'kepcom demo' (--pty).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
echo "demo: configuring the tool's build in build-tool"
cmake -S . -B build-tool -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEP_BUILD_TESTS=OFF >/dev/null
echo "demo: building kepcom ($(nproc) jobs)"
cmake --build build-tool -j "$(nproc)" --target kepcom >/dev/null
echo "demo: running build-tool/tools/kepcom demo $*"
echo
exec build-tool/tools/kepcom demo "$@"
