#!/usr/bin/env bash
# Builds kepsoak (optimised, in build-soak) and runs it: full-duplex traffic
# through pseudo-terminal pairs, a phase per receive mode and one of random
# mode switches, every byte checked.
#
#   scripts/soak.sh [--duration SECONDS] [--size BYTES[K|M|G]] [--ports N]
#                   [--valgrind] [other kepsoak options]
#
# --duration and --size bound each phase (a size alone runs until it is
# reached); --ports: pairs at once (default 4); --valgrind: under valgrind's
# memcheck, failing on any error or leak. Examples:
#   scripts/soak.sh --size 1G             # at least 1 GiB received per mode
#   scripts/soak.sh --ports 64 --duration 60
#   scripts/soak.sh --duration 0.4 --valgrind
# The exit status is kepsoak's: 0 when nothing was lost or corrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
valgrind=()
while (($#)); do
  case "$1" in
    --valgrind)
      valgrind=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
                --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect)
      shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done

bash scripts/setup.sh soak
((${#valgrind[@]} == 0)) || command -v valgrind >/dev/null || { echo "soak.sh: valgrind is not installed" >&2; exit 2; }
cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEP_BUILD_TOOLS=OFF >/dev/null
cmake --build build-soak -j "$(nproc)" --target kepsoak >/dev/null
export KEP_COM_DEFAULTS=0
exec "${valgrind[@]}" build-soak/tests/soak/kepsoak "${args[@]}"
