#!/usr/bin/env bash
# Builds and runs the consumer project against an installed copy and as a
# subdirectory. Arguments: the build tree and the source tree of kepcomport.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/consumer" -B "$work/package" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/package" -j4 >/dev/null
"$work/package/consumer"
cmake -S "$source/tests/consumer" -B "$work/subdirectory" -DKEP_CONSUMER_MODE=subdirectory \
  -DKEP_SOURCE_DIR="$source" >/dev/null
cmake --build "$work/subdirectory" -j4 >/dev/null
"$work/subdirectory/consumer"
