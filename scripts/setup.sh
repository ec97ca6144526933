#!/usr/bin/env bash
# Installs from Debian's packages what one command of the project needs, when
# it is missing, and says what it installs. Safe to run again; does nothing on
# a machine that has it all. Runs apt-get as root, else through sudo.
#
#   scripts/setup.sh [demo|tests|fuzz|bench|soak|uart]...     (default: tests)
#
# demo: building kepcom (compiler, cmake, the tool's two header-only
# libraries); fuzz: that and clang; bench: that, GoogleTest and Google
# Benchmark; soak: that, GoogleTest and valgrind; uart: that, GoogleTest,
# QEMU, a static busybox and cpio for the real-UART tier; tests: everything
# the whole suite needs (all of the above, and tmux).
set -euo pipefail

tool=(cmake make g++ libcli11-dev nlohmann-json3-dev)
unit=(libgtest-dev libgmock-dev)
fuzzing=(clang libclang-rt-14-dev)
bench=(libbenchmark-dev)
uart=(qemu-system-x86 busybox-static cpio)
packages=()
(($#)) || set -- tests
for need in "$@"; do
  case "$need" in
    demo) packages+=("${tool[@]}") ;;
    tests) packages+=("${tool[@]}" "${unit[@]}" "${fuzzing[@]}" "${bench[@]}" valgrind tmux "${uart[@]}") ;;
    fuzz) packages+=("${tool[@]}" "${fuzzing[@]}") ;;
    bench) packages+=("${tool[@]}" "${unit[@]}" "${bench[@]}") ;;
    soak) packages+=("${tool[@]}" "${unit[@]}" valgrind) ;;
    uart) packages+=("${tool[@]}" "${unit[@]}" "${uart[@]}") ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "setup: unknown need '$need' (demo, tests, fuzz, bench, soak or uart)" >&2; exit 2 ;;
  esac
done

missing=()
for package in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: these packages are missing: ${missing[*]}" >&2
    echo "setup: run this script as root, or install them with apt-get as root" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
echo "setup: installed"
