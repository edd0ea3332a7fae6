# The DMSS boot ROM on the real kernel: a DMSS load (programmer written at its address, the
# streamed images, fastboot) to two phones at once, every byte compared.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

"$VARNEK_TOP/scripts/sample-load.sh" "$work/dmss" --dmss --divide 8 --xml-tool "$bin/varnek-xml"
start_gadget dmss,dmss
say "a DMSS load to two phones"
as_station "$bin/varnek-run" --xml "$work/dmss/download.xml" --json "$work/dmss.json" \
  >"$work/dmss.out" 2>&1 || fail "varnek-run ended with $? on the DMSS load"
tail -n 4 "$work/dmss.out"
for port in 1 2; do
  rec=$(records $port)
  same "$rec/programmer.bin" "$work/dmss/prog.mbn"
  same "$rec/stream-boot.bin" "$work/dmss/images/boot.img"
  same "$rec/stream-modem.bin" "$work/dmss/modem.bin"
  same "$rec/stream-persist.bin" "$work/dmss/persist.bin"
  same "$rec/fastboot-boot.img" "$work/dmss/fb-boot.img"
  same "$rec/fastboot-recovery.img" "$work/dmss/recovery.img"
  same "$rec/fastboot-system.img" "$work/dmss/system.img"
done

finish
