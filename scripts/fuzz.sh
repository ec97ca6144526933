#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (ASan and UBSan on) in build-fuzz
# and runs each for a while, starting from the corpus kept in
# fuzz/corpus/<target>; what a run adds goes to build-fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--merge] [TARGET...]
#
# --time: how long each target runs (default 20); --jobs: targets run at
# once (default: all of them); --merge: afterwards, add to fuzz/corpus/<target>
# those inputs the run added that bring new coverage (what is kept there
# stays, named seeds included). Targets: receive_path,
# line_end_editor, form_reader (default: all). A finding leaves its input in
# build-fuzz/findings/<target>/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
jobs=0
merge=0
targets=()
while (($#)); do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(receive_path line_end_editor form_reader)
((jobs > 0)) || jobs=${#targets[@]}

bash scripts/setup.sh fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKEP_BUILD_FUZZERS=ON -DKEP_BUILD_TESTS=OFF -DKEP_BUILD_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null

# Tests and tools map their own ports; so do the fuzzers.
export KEP_COM_DEFAULTS=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"

run_one() {
  local target=$1
  local added=build-fuzz/corpus/$target
  local findings=build-fuzz/findings/$target
  local dict=()
  [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
  mkdir -p "$added" "$findings"
  build-fuzz/fuzz/${target}_fuzzer "$added" "fuzz/corpus/$target" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
    >"build-fuzz/$target.log" 2>&1
}

failed=0
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done

for target in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$target.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz: $target: $runs runs in ${seconds}s"
  if grep -q "ERROR: libFuzzer\|==ERROR\|property broken\|runtime error" "build-fuzz/$target.log"; then
    echo "fuzz: $target found a fault; see build-fuzz/$target.log and build-fuzz/findings/$target/" >&2
    failed=1
  fi
done

if ((merge)) && ((failed == 0)); then
  for target in "${targets[@]}"; do
    kept=fuzz/corpus/$target
    build-fuzz/fuzz/${target}_fuzzer -merge=1 "$kept" "build-fuzz/corpus/$target" \
      >"build-fuzz/$target.merge.log" 2>&1
    echo "fuzz: $target: corpus of $(ls "$kept" | wc -l) inputs in $kept"
  done
fi
exit "$failed"
