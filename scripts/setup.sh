#!/usr/bin/env bash
# Installs from Debian's packages what one command of the project needs, when
# it is missing, and says what it installs. Safe to run again; does nothing on
# a machine that has it all. Runs apt-get as root, else through sudo.
#
#   scripts/setup.sh [demo|tests|fuzz|bench|soak]...     (default: tests)
#
# demo: building kepcom (compiler, cmake, the tool's two header-only
# libraries); tests: that and GoogleTest; fuzz: that and clang; bench: that
# and Google Benchmark; soak: that and valgrind.
set -euo pipefail

tool=(cmake make g++ libcli11-dev nlohmann-json3-dev)
packages=()
(($#)) || set -- tests
for need in "$@"; do
  case "$need" in
    demo) packages+=("${tool[@]}") ;;
    tests) packages+=("${tool[@]}" libgtest-dev libgmock-dev) ;;
    fuzz) packages+=("${tool[@]}" clang libclang-rt-14-dev) ;;
    bench) packages+=("${tool[@]}" libgtest-dev libgmock-dev libbenchmark-dev) ;;
    soak) packages+=("${tool[@]}" libgtest-dev libgmock-dev valgrind) ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "setup: unknown need '$need' (demo, tests, fuzz, bench or soak)" >&2; exit 2 ;;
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
