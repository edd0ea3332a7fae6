# Phones that leave the real bus in the middle: one unbound while the programmer streams an
# image (its ttyUSB is hung up under the open port), one unbound in the middle of a fastboot
# download (its usbfs interface vanishes under the transfer). Each job ends with its result
# code and a complete log, the run ends, and the phone beside them is downloaded all the same.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

"$VARNEK_TOP/scripts/sample-load.sh" "$work/load" --divide 8 --xml-tool "$bin/varnek-xml"
start_gadget sahara,fastboot,sahara --fault 1:unplug=160000 --fault 2:unplug=300000
as_station "$bin/varnek-run" --xml "$work/load/download.xml" --json "$work/report.json" \
  >"$work/run.out" 2>&1
status=$?
tail -n 6 "$work/run.out"
[ "$status" -eq 1 ] || fail "varnek-run ended with $status, not 1 (jobs failed)"
result() { jq -r ".positions[] | select(.number == $1) | .resultCode" "$work/report.json"; }
for port in 1 2; do
  grep -q "vanishes after" "$(records $port)/transcript.txt" || fail "phone $port did not vanish"
  log="/home/varnek/VARNEK01/$(date +%Y-%m-%d)/Pos$port.txt"
  tail -n 1 "$log" | grep -q "Elapse Time" || fail "position $port's log does not end with its time"
done
code1=$(result 1)
case "$code1" in 0 | null | "") fail "position 1 ended with result '$code1'" ;; esac
[ "$(result 2)" = 18 ] || fail "position 2 ended with result $(result 2), not 18"
[ "$(result 3)" = 0 ] || fail "position 3 ended with result $(result 3)"
same "$(records 3)/fastboot-system.img" "$work/load/system.img"
finish
