#!/usr/bin/env bash
# Builds kepcomport for 64-bit Windows with mingw-w64 and runs its test suite
# under Wine, in a private headless Wine prefix inside the build folder; the
# suite includes the end-to-end test on a COM port that Wine maps to a
# pseudo-terminal driven from Linux. --i686 builds the library and the suite
# for 32-bit Windows and runs it under a private 32-bit Wine
# (scripts/wine32.sh), without the end-to-end test, whose modem-line shim is
# a 64-bit Linux library.
#
#   scripts/wine-test.sh [--i686] [build-folder]   (default: build-wine, build-wine-i686)
#
# Installs what it needs from Debian's packages when it is missing. Wine runs
# through cmake/wine-run.sh, ctest's emulator, which makes the prefix (see
# there); TMPDIR is inside the build folder. One persistent wineserver serves
# the run and is ended on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
arch=x86_64
if [[ ${1:-} == --i686 ]]; then
  arch=i686
  shift
fi
default_build=build-wine
[[ $arch == x86_64 ]] || default_build=build-wine-$arch
build=$(realpath -m "${1:-$default_build}")
triplet=$arch-w64-mingw32

packages=("g++-mingw-w64-${arch//_/-}-posix" wine wine64 googletest libgtest-dev libcli11-dev nlohmann-json3-dev gcc g++
  cmake make)
[[ $arch == x86_64 ]] || packages+=(libc6-i386 libz-mingw-w64)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "wine-test: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

mkdir -p "$build/tmp"
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
if [[ $arch == i686 ]]; then
  export WINEARCH=win32
  source scripts/wine32.sh "$build/wine32"
  # The mingw runtime DLLs that the 32-bit programs load (see the toolchain).
  runtime_dir=$(dirname "$("$triplet-g++-posix" -print-libgcc-file-name)")
  export WINEPATH="Z:${runtime_dir//\//\\};Z:\\usr\\$triplet\\lib"
fi
export WINEDEBUG=-all
export TMPDIR="$build/tmp"
# Tests map their own ports and never touch the machine's serial devices.
export KEP_COM_DEFAULTS=0
# Starts Wine as ctest does; it makes the prefix on first use.
run="$source_dir/cmake/wine-run.sh"

stop_wineserver() { wineserver -k 2>/dev/null || true; }
trap stop_wineserver EXIT

# One wineserver for the whole run: its device manager links the machine's
# serial devices as com1, com2 ... when it starts, and not again while it runs.
# A server that an earlier run of this prefix left behind goes first.
stop_wineserver
wineserver -w 2>/dev/null || true
[[ -f $WINEPREFIX/.wine-run-made ]] || echo "wine-test: making the Wine prefix"
if ! "$run" cmd /c exit >"$build/wine-start.log" 2>&1; then
  cat "$build/wine-start.log"
  echo "wine-test: wine does not start in $WINEPREFIX"
  exit 1
fi
stop_wineserver
wineserver -w
# What the server itself prints (it may dump its objects) goes to its own log.
wineserver -p >"$build/wineserver.log" 2>&1
"$run" cmd /c exit >>"$build/wine-start.log" 2>&1
rm -f "$WINEPREFIX"/dosdevices/com*

toolchain="$source_dir/cmake/toolchain-mingw-$arch.cmake"
if [[ ! -f "$build/googletest/lib/cmake/GTest/GTestConfig.cmake" ]]; then
  echo "wine-test: building GoogleTest for $triplet"
  cmake -S /usr/src/googletest -B "$build/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$build/googletest" >/dev/null
  cmake --build "$build/googletest-build" -j"$(nproc)" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
fi

# The tool's two header-only libraries, as packages of their own prefix: the
# machine's /usr/include must not reach the Windows compiler.
tool_deps="$build/tool-deps"
mkdir -p "$tool_deps/include" "$tool_deps/share/cmake"
cp -r /usr/include/CLI /usr/include/nlohmann "$tool_deps/include/"
cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$tool_deps/share/cmake/"

# The 32-bit run has neither the tool nor the end-to-end tests: their
# modem-line shim is a 64-bit Linux library.
configure=(-DKEP_BUILD_TOOLS=OFF -DCMAKE_PREFIX_PATH="$build/googletest")
if [[ $arch == x86_64 ]]; then
  # The Linux side of the end-to-end test.
  mkdir -p "$build/host"
  gcc -shared -fPIC -O2 -o "$build/host/ptymodem.so" "$source_dir/tests/win/ptymodem.c" -ldl
  g++ -std=c++20 -O2 -Wall -Wextra -o "$build/host/wine_pty_peer" "$source_dir/tests/win/wine_pty_peer.cpp" -lutil
  # kepcom.exe's end-to-end tests run on Linux: they play the device on a
  # pseudo-terminal that the prefix links as a COM port, and start the tool
  # through this launcher.
  cat >"$build/host/kepcom" <<EOF
#!/bin/sh
LD_PRELOAD="$build/host/ptymodem.so" exec "$run" "$build/kep/tools/kepcom.exe" "\$@"
EOF
  chmod +x "$build/host/kepcom"
  # That program uses the boundary's headers and links none of the library,
  # so its export marks are empty.
  mkdir -p "$build/host/include/kep"
  printf '#pragma once\n#define KEP_API\n' >"$build/host/include/kep/export.h"
  g++ -std=c++20 -O1 -Wall -Wextra -DKEPCOM_BINARY="\"$build/host/kepcom\"" -I"$source_dir/tests/tools" \
    -I"$source_dir/tests/support" -I"$source_dir/os/include" -I"$build/host/include" \
    -o "$build/host/kepcom_under_wine" \
    "$source_dir/tests/win/kepcom_under_wine.cpp" "$source_dir/tests/tools/kepcom_child.cpp" \
    "$source_dir/tests/support/pty_pair.cpp" -lgtest -lgtest_main -lutil -pthread
  configure=(-DKEP_BUILD_TOOLS=ON -DCMAKE_PREFIX_PATH="$build/googletest;$tool_deps"
    -DKEP_WINE_PTY_PEER="$build/host/wine_pty_peer" -DKEP_WINE_PTYMODEM="$build/host/ptymodem.so"
    -DKEP_WINE_KEPCOM_TESTS="$build/host/kepcom_under_wine")
fi

echo "wine-test: building"
cmake -S "$source_dir" -B "$build/kep" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug \
  "${configure[@]}" >/dev/null
if ! cmake --build "$build/kep" -j"$(nproc)" >"$build/build.log" 2>&1; then
  tail -40 "$build/build.log"
  exit 1
fi
# The Windows build compiles without warnings.
if grep -n "warning:" "$build/build.log"; then
  echo "wine-test: the build has warnings"
  exit 1
fi

echo "wine-test: running the suite under $(wine --version)"
# A test that hangs fails after its time-out instead of stalling the run.
ctest --test-dir "$build/kep" --output-on-failure -j4 --timeout 120
