#!/usr/bin/env bash
# The whole test suite: builds and runs it in the normal, the ASan+UBSan, the
# TSan and a clang build, runs the real-UART tier under QEMU
# (scripts/uart-rig.sh), runs each fuzzer for a short while (a finding fails
# the command), then builds the Windows backend with mingw-w64 and runs its
# suite under Wine (scripts/wine-test.sh). Pass preset names to run only
# those builds' suites, without the tier, the fuzzers and Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests
presets=("$@")
everything=$((${#presets[@]} == 0))
((everything)) && presets=(default asan tsan clang)
# Tests map their own ports and never touch the machine's serial devices.
export KEP_COM_DEFAULTS=0
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
for preset in "${presets[@]}"; do
  echo "== $preset build"
  bash scripts/build.sh "$preset" >/dev/null
  echo "== $preset tests"
  ctest --preset "$preset"
done
((everything)) || exit 0
echo "== real UART under QEMU"
bash scripts/uart-rig.sh
echo "== fuzz"
bash scripts/fuzz.sh --time 20
echo "== Windows build under Wine"
bash scripts/wine-test.sh
