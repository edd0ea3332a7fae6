# Without the station's device rules the kernel gives the phones' nodes to root alone: the
# station check says what blocks the download and names the fix.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

start_gadget sahara,fastboot
as_station "$bin/varnek-run" --doctor >"$work/doctor.out" 2>&1
status=$?
cat "$work/doctor.out"
[ "$status" -ne 0 ] || fail "varnek-run --doctor passed without the rules"
grep -q "70-varnek.rules" "$work/doctor.out" || fail "the check does not name the rules file"
grep -qi "fix:" "$work/doctor.out" || fail "the check names no fix"
finish
