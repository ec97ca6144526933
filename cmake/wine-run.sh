#!/usr/bin/env bash
# Runs a Windows program under Wine: the cross builds' emulator
# (CMAKE_CROSSCOMPILING_EMULATOR), so that ctest, test discovery and
# scripts/wine-test.sh start Wine the same way.
#
#   wine-run.sh <program> [arguments...]
#
# The prefix ($WINEPREFIX, else Wine's default; 64-bit unless WINEARCH says
# otherwise) is made on first use, under a lock so that parallel tests do not
# race to make it: headless (null display driver, no mono or gecko
# installers) and without COM links of its own (Wine links the machine's
# ttys, COM1 to its console; a pseudo-terminal linked there by a test stays).
#
# No other server may run on the prefix while it is made.
#
# A wineserver that wine starts itself inherits wine's standard output and
# error, and a caller that reads them to their end (ctest) would wait for the
# server to exit and get the objects it may dump. So when none runs, one is
# started here first, with its output in the prefix's wineserver.log.
#
# Without address-space randomisation: with it, Wine 8 fails to start about
# one process in two thousand ("failed to map the shared user data").
set -euo pipefail
export WINEARCH="${WINEARCH:-win64}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
prefix=${WINEPREFIX:-$HOME/.wine}

make_prefix() {
  wineboot -i
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  # The display driver takes effect with the next server, which reads the
  # registry this one writes when it ends.
  wineserver -w
  find "$prefix/dosdevices" -name 'com*' -lname '/dev/tty*' -delete
  touch "$prefix/.wine-run-made"
}

if [[ ! -f $prefix/.wine-run-made ]]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [[ ! -f $prefix/.wine-run-made ]]; then
      wineserver </dev/null >>"$prefix/wineserver.log" 2>&1 || true
      make_prefix </dev/null >"$prefix/wineboot.log" 2>&1
    fi
  ) 9>"$prefix/.wine-run.lock"
fi
# Fails at once when a server runs already.
wineserver </dev/null >>"$prefix/wineserver.log" 2>&1 || true
exec setarch -R wine "$@"
