# What the unprivileged station finds on the real kernel: one position per device controller
# (each root hub has one port), the emergency port's COM number from the ttyUSB the kernel gave
# it, the fastboot interface's sysfs path as the kernel has it; the device nodes get the group
# and mode the rules promise, a second opener of an emergency port is refused, and the station
# check finds nothing that blocks a download.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

start_gadget empty,sahara,fastboot
scan=$(as_station "$bin/varnek-run" --scan --json) || fail "varnek-run --scan failed"
echo "$scan" | jq -c '.positions[] | {index, kind, present, comNumber, interfacePath}'
[ "$(echo "$scan" | jq '.positions | length')" = 3 ] || fail "not one position per controller"
for k in 0 1 2; do
  hub=$(echo "$scan" | jq -r ".positions[$k].hubPath")
  [ "$hub" = "$(ls -d /sys/devices/platform/dummy_hcd.$k/usb*)" ] || fail "position $k is on $hub"
done
[ "$(echo "$scan" | jq '.positions[0].present')" = false ] || fail "the empty position shows a phone"

tty=$(ls /sys/devices/platform/dummy_hcd.1/usb*/*-1/*-1:1.0/ | grep '^ttyUSB')
com=$((${tty#ttyUSB} + 1))
[ "$(echo "$scan" | jq '.positions[1].kind')" = 0 ] || fail "no emergency port at position 1"
[ "$(echo "$scan" | jq '.positions[1].comNumber')" = "$com" ] || fail "position 1 is not COM$com ($tty)"

interface=$(readlink -f /sys/devices/platform/dummy_hcd.2/usb*/*-1/*-1:1.0)
[ "$(echo "$scan" | jq '.positions[2].kind')" = 1 ] || fail "no fastboot interface at position 2"
[ "$(echo "$scan" | jq -r '.positions[2].interfacePath')" = "$interface" ] ||
  fail "position 2's interface is not $interface"

say "device nodes"
fastboot_dev=$(device_of 2)
node="/dev/bus/usb/$(printf %03d "$(cat "$fastboot_dev/busnum")")/$(printf %03d "$(cat "$fastboot_dev/devnum")")"
for path in "/dev/$tty" "$node"; do
  [ "$(stat -c '%G %a' "$path")" = "plugdev 660" ] || fail "$path is $(stat -c '%G %a' "$path")"
done

say "a second opener of the emergency port"
as_station "$bin/varnek-port-probe" "$com" || fail "the second opener was not refused"

say "station check"
as_station "$bin/varnek-run" --doctor >"$work/doctor.out" 2>&1
status=$?
cat "$work/doctor.out"
[ "$status" -eq 0 ] || fail "varnek-run --doctor found a blocking problem ($status)"
grep -q "access: emergency download phone at .*/dev/$tty can be opened" "$work/doctor.out" ||
  fail "the check did not open the emergency port"
finish
