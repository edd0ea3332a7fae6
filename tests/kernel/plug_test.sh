# A phone plugged in while the station runs is downloaded: the arrival comes from the real udev
# monitor, after udev has applied the rules to its tty.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

"$VARNEK_TOP/scripts/sample-load.sh" "$work/load" --divide 8 --xml-tool "$bin/varnek-xml"
start_gadget sahara,empty
as_station "$bin/varnek-run" --xml "$work/load/download.xml" --json "$work/report.json" \
  >"$work/run.out" 2>&1 &
run=$!
wait_until 120 grep -q "Downloading" "$work/run.out" || fail "the run shows no progress"
gadget plug 2 sahara
wait "$run"
status=$?
cat "$work/run.out" | grep -v "%  " | tail -n 30
[ "$status" -eq 0 ] || fail "varnek-run ended with $status"
for port in 1 2; do
  rec=$(records $port)
  same "$rec/programmer.bin" "$work/load/prog.mbn"
  same "$rec/fastboot-system.img" "$work/load/system.img"
done
finish
