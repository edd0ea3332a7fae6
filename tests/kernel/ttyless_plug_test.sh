# A phone that no serial driver takes (qcserial unloaded), plugged in while the station runs:
# the real udev monitor reports its bulk interface once it has stayed without a tty, and the
# phone is downloaded over libusb like the one the scan found.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

"$bin/varnek-sim" --firehose-sample "$work/firehose" >/dev/null
"$bin/varnek-xml" stamp "$work/firehose/download.xml" >/dev/null
rmmod qcserial || fail "cannot unload qcserial"
start_gadget firehoseusb,empty
# The device events are followed before the scan's job starts, so once it shows progress a
# plug is seen.
as_station "$bin/varnek-run" --xml "$work/firehose/download.xml" --until-idle 30 \
  >"$work/run.out" 2>&1 &
run=$!
wait_until 300 grep -q "%" "$work/run.out" || fail "the run shows no progress"
gadget plug 2 firehoseusb
wait "$run"
status=$?
grep -v "%  " "$work/run.out" | tail -n 20
[ "$status" -eq 0 ] || fail "varnek-run ended with $status"
grep -q "^2 passed, 0 failed" "$work/run.out" || fail "not both phones were downloaded"
for port in 1 2; do
  "$bin/varnek-sim" --firehose-check "$work/firehose/download.xml" "$(records $port)" ||
    fail "phone $port's sectors differ from the firehose load"
done
finish
