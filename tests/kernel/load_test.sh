# A whole load (Sahara programmer, streamed images, then fastboot with a system image split into
# sparse parts) to four emergency download phones at once by the unprivileged station; every
# byte each phone received is compared with the load, and each phone's fastboot form is found
# at the position it left, under a new device number.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

"$VARNEK_TOP/scripts/sample-load.sh" "$work/load" --divide 4 --xml-tool "$bin/varnek-xml"
start_gadget sahara,sahara,sahara,sahara --max-download-size $((2 * 1024 * 1024))
for k in 0 1 2 3; do
  eval "before_$k=$(cat "$(device_of $k)/devnum")"
done
say "downloading four phones"
as_station "$bin/varnek-run" --xml "$work/load/download.xml" --json "$work/report.json" \
  >"$work/run.out" 2>&1
status=$?
tail -n 8 "$work/run.out"
[ "$status" -eq 0 ] || fail "varnek-run ended with $status"

for k in 0 1 2 3; do
  port=$((k + 1))
  rec=$(records $port)
  same "$rec/programmer.bin" "$work/load/prog.mbn"
  same "$rec/stream-boot.bin" "$work/load/images/boot.img"
  same "$rec/stream-modem.bin" "$work/load/modem.bin"
  same "$rec/stream-persist.bin" "$work/load/persist.bin"
  same "$rec/fastboot-boot.img" "$work/load/fb-boot.img"
  same "$rec/fastboot-recovery.img" "$work/load/recovery.img"
  same "$rec/fastboot-system.img" "$work/load/system.img"
  grep -q "sending sparse 'system'" "/home/varnek/VARNEK01/"*/"Pos$port.txt" ||
    fail "position $port sent no sparse part"
  # The job went on with the phone at its own position: the fastboot interface it reported
  # is the kernel's path below the position's hub, reached after the phone re-enumerated.
  hub=$(jq -r ".positions[] | select(.number == $port) | .hubPath" "$work/report.json")
  interface=$(jq -r ".positions[] | select(.number == $port) | .interfacePath" "$work/report.json")
  code=$(jq -r ".positions[] | select(.number == $port) | .resultCode" "$work/report.json")
  [ "$code" = 0 ] || fail "position $port ended with result $code"
  [ "$hub" = "$(dirname "$(device_of $k)")" ] || fail "position $port is on $hub"
  case "$interface" in
    "$hub"/*-1/*-1:1.0) ;;
    *) fail "position $port's fastboot interface $interface is not below its hub $hub" ;;
  esac
  eval "was=\$before_$k"
  now=$(cat "$(device_of $k)/devnum" 2>/dev/null || echo none)
  [ "$now" != "$was" ] || fail "position $port kept device number $was"
  grep -q "up $port fastboot" "$rec/transcript.txt" 2>/dev/null ||
    grep -q "on the bus as fastboot" "$rec/transcript.txt" || fail "phone $port never rebooted into fastboot"
done
finish
