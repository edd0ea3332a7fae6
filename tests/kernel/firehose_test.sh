# A firehose load on the real kernel (ELF programmer over Sahara, then the XML protocol over
# qcserial's tty: rawprogram and patch files, a sparse image, CRC32 patches) to two phones at
# once, every sector checked.
. "$VARNEK_TOP/tests/kernel/kernel_lib.sh"

"$bin/varnek-sim" --firehose-sample "$work/firehose" >/dev/null
"$bin/varnek-xml" stamp "$work/firehose/download.xml" >/dev/null
start_gadget firehose,firehose
as_station "$bin/varnek-run" --xml "$work/firehose/download.xml" --json "$work/firehose.json" \
  >"$work/firehose.out" 2>&1 || fail "varnek-run ended with $? on the firehose load"
tail -n 4 "$work/firehose.out"
for port in 1 2; do
  "$bin/varnek-sim" --firehose-check "$work/firehose/download.xml" "$(records $port)" ||
    fail "phone $port's sectors differ from the firehose load"
done
finish
