#!/usr/bin/env bash
# Builds and runs the consumer project against an installed copy of the
# build, as a subdirectory, and against an installed shared build of the
# library (BUILD_SHARED_LIBS: only what KEP_API marks is visible). Arguments:
# the build tree and the source tree of kepcomport; a cross build adds its
# toolchain file and the emulator that runs its programs, and checks the
# shared library alone.
set -euo pipefail
build=$1 source=$2 toolchain=${3:-} emulator=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's own compiler (or toolchain), so that both sides of a shared
# library agree on the ABI.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
compiler=$(cached CMAKE_CXX_COMPILER)
configure=(-DCMAKE_CXX_COMPILER="$compiler")
program=consumer
if [[ -n $toolchain ]]; then
  configure=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  program=consumer.exe
fi
run() { ${emulator:+"$emulator"} "$work/$1/$program"; }

consume() {
  local folder=$1
  shift
  cmake -S "$source/tests/consumer" -B "$work/$folder" "${configure[@]}" "$@" >/dev/null
  cmake --build "$work/$folder" -j4 >/dev/null
}

shared_library() {
  cmake -S "$source" -B "$work/shared-build" "${configure[@]}" -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
    -DBUILD_SHARED_LIBS=ON -DKEP_BUILD_TESTS=OFF -DKEP_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$work/shared-build" -j4 >/dev/null
  cmake --install "$work/shared-build" --prefix "$work/shared-prefix" >/dev/null
}

# The two builds of the library side by side. A cross build checks only the
# shared library: its suite links the static one already, and the
# subdirectory and package checks would double the time of its run.
shared_library &
shared=$!
if [[ -z $toolchain ]]; then
  consume subdirectory -DKEP_CONSUMER_MODE=subdirectory -DKEP_SOURCE_DIR="$source"
  run subdirectory
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
  consume package -DCMAKE_PREFIX_PATH="$work/prefix"
  run package
fi

wait "$shared"
consume shared -DCMAKE_PREFIX_PATH="$work/shared-prefix"
# Windows finds a DLL beside the program.
[[ ! -d $work/shared-prefix/bin ]] || cp "$work/shared-prefix/bin/"*.dll "$work/shared/"
run shared
