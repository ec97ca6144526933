#!/usr/bin/env bash
# Builds kepcom and runs its demo on an embedded virtual port pair.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default >/dev/null
exec build/tools/kepcom demo "$@"
