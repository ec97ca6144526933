#!/usr/bin/env bash
# The real-UART tier: boots Debian's stock kernel under QEMU with a small
# initramfs that holds the guest tests (tests/uart), which run against the
# guest's 8250 driver on /dev/ttyS1 while the host peer (kep_uart_peer) is
# the line's other end. Each group of tests is one boot; the boots run side
# by side. Ends with "uart: N passed, N failed" and fails when a test failed
# or a boot did not finish; says why and exits 0 when the tier cannot run
# here.
#
#   bash scripts/uart-rig.sh                      # every group
#   bash scripts/uart-rig.sh 'LineSettings.*'     # one boot running these tests
#   KEP_UART_ALSO_DISABLED=1 bash scripts/uart-rig.sh ...   # disabled tests too
#   KEP_UART_REPEAT=200 bash scripts/uart-rig.sh 'LineBreak.*'  # each test 200 times
set -euo pipefail
cd "$(dirname "$0")/.."

rig=build/uart-rig
# Boots and their tests (GoogleTest filters), longest first.
groups=(
  "sends:*RepeatedSends.*"
  "transfer:*Transfer.*:OutputQueue.*"
  "line:LineSettings.*:ControlLines.*:LineBreak.*:Enumeration.*:Kepcom.*"
)
# A boot that runs longer than this has hung.
boot_seconds=${KEP_UART_BOOT_SECONDS:-240}

skip() {
  echo "uart: skipped: $*"
  exit 0
}

bash scripts/setup.sh uart || skip "QEMU, busybox and cpio cannot be installed (scripts/setup.sh uart failed)"
command -v qemu-system-x86_64 >/dev/null || skip "no QEMU (qemu-system-x86_64 is not installed)"
[[ -x /bin/busybox ]] || skip "no static busybox for the guest (package busybox-static)"

# The kernel: Debian's current linux-image-amd64, unpacked (not installed) and
# decompressed into an ELF vmlinux, which QEMU boots through its PVH entry.
# Kept in the build folder; fetched again only when the archive has a newer one.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

fetch_kernel() {
  local package=$1 dir=$rig/kernel
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get download -q "$package" >/dev/null 2>&1) || return 1
  dpkg-deb --fsys-tarfile "$dir"/*.deb | tar -x -C "$dir" --wildcards './boot/vmlinuz-*'
  local image offset
  image=$(echo "$dir"/boot/vmlinuz-*)
  # The compressed kernel starts at the xz magic; what follows its end is
  # not xz, which makes xz complain after it has written the whole kernel.
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" | head -1 | cut -d: -f1)
  [[ -n $offset ]] || return 1
  tail -c +$((offset + 1)) "$image" | xz -dcq >"$dir/vmlinux" 2>/dev/null || true
  [[ $(head -c 4 "$dir/vmlinux" | od -An -c | tr -d ' ') == 177ELF ]] || return 1
  rm -rf "$dir"/*.deb "$dir/boot"
  echo "$package" >"$dir/package"
}

package=$(kernel_package || true)
if [[ -z $package && ! -f $rig/kernel/vmlinux ]]; then
  apt-get update -qq >/dev/null 2>&1 || true
  package=$(kernel_package || true)
fi
if [[ -n $package && $(cat "$rig/kernel/package" 2>/dev/null) != "$package" ]]; then
  echo "uart: fetching $package"
  fetch_kernel "$package" || { rm -rf "$rig/kernel"; skip "no kernel (cannot fetch or unpack $package)"; }
fi
[[ -f $rig/kernel/vmlinux ]] || skip "no kernel (no linux-image-amd64 in the package lists)"

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kepcom kep_uart_guest kep_uart_peer >/dev/null

# The initramfs: busybox for /init, the test binary and kepcom with the
# shared libraries they load, stripped.
root=$rig/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,tmp}
cp /bin/busybox "$root/bin/"
install -m 755 tests/uart/guest/init.sh "$root/init"
for binary in build/tests/uart/kep_uart_guest build/tools/kepcom; do
  strip -o "$root/bin/$(basename "$binary")" "$binary"
  for lib in $(ldd "$binary" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    [[ -e $root$lib ]] || cp -L "$lib" "$root$lib"
  done
done
(cd "$root" && find . | cpio -o -H newc --quiet) >"$rig/initramfs.cpio"

# Without it the guest sometimes hangs calibrating its clock under TCG.
tsc_khz=$(awk -F: '/^cpu MHz/ { printf "%d", $2 * 1000; exit }' /proc/cpuinfo)

boot() {
  local name=$1 tests=$2 sockets
  sockets=$(mktemp -d /tmp/kep-uart.XXXXXX)
  build/tests/uart/kep_uart_peer "$sockets" "$boot_seconds" -- \
    qemu-system-x86_64 -M microvm -accel tcg -m 256 -nodefaults -no-user-config \
    -display none -monitor none -no-reboot \
    -kernel "$rig/kernel/vmlinux" -initrd "$rig/initramfs.cpio" \
    -append "console=ttyS0 reboot=t tsc_early_khz=$tsc_khz quiet loglevel=3 KEP_UART_TESTS=$tests${KEP_UART_ALSO_DISABLED:+ KEP_UART_ALSO_DISABLED=1}${KEP_UART_SEND_KIB:+ KEP_UART_SEND_KIB=$KEP_UART_SEND_KIB}${KEP_UART_REPEAT:+ KEP_UART_REPEAT=$KEP_UART_REPEAT}" \
    -chardev "socket,id=console,path=$sockets/console.sock" -serial chardev:console \
    -chardev "socket,id=line,path=$sockets/line.sock" -device isa-serial,chardev=line,iobase=0x2f8,irq=3 \
    -chardev "socket,id=monitor,path=$sockets/monitor.sock" -mon chardev=monitor,mode=control \
    >"$rig/logs/$name.log" 2>&1 || true
  rmdir "$sockets" 2>/dev/null || rm -rf "$sockets"
}

if (($#)); then
  groups=("adhoc:$1")
fi
rm -rf "$rig/logs" && mkdir -p "$rig/logs"
started=$SECONDS
for group in "${groups[@]}"; do
  boot "${group%%:*}" "${group#*:}" &
done
wait

passed=0 failed=0 skipped=0
for group in "${groups[@]}"; do
  name=${group%%:*} log=$rig/logs/${group%%:*}.log
  echo "== uart boot '$name' ($log)"
  ok=$(grep -cE '^\[       OK \] .* \([0-9]+ ms\)$' "$log" || true)
  bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" || true)
  passed=$((passed + ok)) failed=$((failed + bad))
  skipped=$((skipped + $(grep -cE '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$log" || true)))
  status=$(sed -n 's/^@@exit //p' "$log")
  # A boot that did not end, or whose test binary ended badly (a crash),
  # fails the tier even where no test said so.
  [[ $status == 0 ]] || ((bad > 0)) || failed=$((failed + 1))
  if [[ $status != 0 ]]; then
    echo "uart: boot '$name' $([[ -n $status ]] && echo "ended with status $status" || echo "did not finish"); its console:"
    cat "$log"
  else
    grep -E '^\[       OK \]|^\[  SKIPPED \] .* ms\)$|DISABLED TEST' "$log" || true
  fi
done
echo "uart: $((SECONDS - started)) s for ${#groups[@]} boots"
echo "uart: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
