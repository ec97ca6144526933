#!/usr/bin/env bash
# Builds and runs the whole test suite in the normal, the ASan+UBSan and the
# TSan build, then runs each fuzzer for a short while (a finding fails the
# command). Pass preset names to run only some builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)
# Tests map their own ports and never touch the machine's serial devices.
export KEP_COM_DEFAULTS=0
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
for preset in "${presets[@]}"; do
  echo "== $preset build"
  bash scripts/build.sh "$preset" >/dev/null
  echo "== $preset tests"
  ctest --preset "$preset"
done
echo "== fuzz"
bash scripts/fuzz.sh --time 20
