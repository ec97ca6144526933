#!/bin/busybox sh
# The guest's first process: mounts what the tests use, runs the tests that
# the kernel command line names (KEP_UART_TESTS, a GoogleTest filter; the
# kernel hands such words to init as its environment; KEP_UART_REPEAT runs
# them that many times), says how they ended
# and powers the guest off.
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t tmpfs tmp /tmp
cd /tmp
/bin/kep_uart_guest --gtest_color=no --gtest_filter="${KEP_UART_TESTS:-*}" ${KEP_UART_ALSO_DISABLED:+--gtest_also_run_disabled_tests} \
  ${KEP_UART_REPEAT:+--gtest_repeat=$KEP_UART_REPEAT}
echo "@@exit $?"
/bin/busybox reboot -f
