#!/usr/bin/env bash
# Makes a sample load like the one of the station's main job in DIR and stamps its download
# file (scripts/station.sh uses it as it is, the kernel station tests with smaller images).
#   scripts/sample-load.sh DIR [--dmss] [--divide N] [--xml-tool PATH]
#   --dmss        a DMSS programmer load (solution version 1.0) instead of a Sahara one (2.0)
#   --divide N    every image N times smaller (the system image keeps its shape: three sparse
#                 parts at a download limit of 8 MiB / N)
#   --xml-tool    the varnek-xml to stamp with (default: build/bin/varnek-xml)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
load=$1
shift
kind=sahara
divide=1
xml_tool="$top/build/bin/varnek-xml"
while [ $# -gt 0 ]; do
  case "$1" in
    --dmss) kind=dmss; shift ;;
    --divide) divide=$2; shift 2 ;;
    --xml-tool) xml_tool=$2; shift 2 ;;
    *) echo "sample-load: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$load/images"
le32() {  # four little-endian bytes of a number
  local n=$1
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $(((n >> 8) & 255)))"
  printf "\\x$(printf %02x $(((n >> 16) & 255)))\\x$(printf %02x $(((n >> 24) & 255)))"
}
random() { head -c "$2" /dev/urandom >"$1"; }
KiB=1024
MiB=$((1024 * 1024 / divide))

body=$((96 * KiB))
if [ "$kind" = sahara ]; then
  # The flash programmer as the boot ROM asks for it: a 40-byte header naming image 13 and
  # the length of the body, then the body.
  { le32 13; le32 0; le32 0; le32 0; le32 "$body"; for _ in 1 2 3 4 5; do le32 0; done
    head -c "$body" /dev/urandom; } >"$load/prog.mbn"
  version=2.0 prog_id=0xd
else
  random "$load/prog.mbn" "$body"
  version=1.0 prog_id=MPRG
fi
random "$load/images/boot.img" "$MiB"
random "$load/modem.bin" $((MiB / 2))
random "$load/persist.bin" $((MiB / 4))
random "$load/fb-boot.img" $((4 * MiB))
random "$load/recovery.img" $((2 * MiB))
# A system image of 24 units with 18 of data and empty stretches between: more than twice
# the phones' download limit (8 units) even in sparse form, so it goes in three sparse parts.
truncate -s $((24 * MiB)) "$load/system.img"
for unit in $(seq 0 23); do
  [ $((unit % 4)) -eq 3 ] && continue
  head -c "$MiB" /dev/urandom |
    dd of="$load/system.img" bs="$MiB" seek="$unit" conv=notrunc status=none
done

cat >"$load/download.xml" <<XML
<?xml version="1.0"?>
<load checksum="0x00000000">
 <configuration version="1">
  <update_solution_version><solution_ver>$version</solution_ver></update_solution_version>
  <update_solution_type><solution_type></solution_type></update_solution_type>
  <bootloaderimage>
   <image name="prog" address="0x08000000" identifier="$prog_id" payload="">prog.mbn</image>
   <image name="boot" address="0x00200000" identifier="boot" payload="">images\\boot.img</image>
  </bootloaderimage>
  <fastbootimage>
   <image name="boot" address="0" identifier="boot" payload="">fb-boot.img</image>
   <image name="recovery" address="0" identifier="recovery" payload="">recovery.img</image>
   <image name="system" address="0" identifier="system" payload="">system.img</image>
  </fastbootimage>
  <modemimage/>
  <userdefinepartitionimage>
   <image name="modem" address="0x30000000" identifier="u" payload="modem">modem.bin</image>
   <image name="persist" address="0x38000000" identifier="u" payload="persist">persist.bin</image>
  </userdefinepartitionimage>
 </configuration>
</load>
XML
"$xml_tool" stamp "$load/download.xml" >/dev/null
