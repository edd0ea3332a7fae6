#!/usr/bin/env bash
# Runs whole virtual stations: installs missing packages, builds, makes a sample load for each
# kind of boot ROM, starts eight virtual phones (five Sahara phones in emergency download mode,
# three already in fastboot mode) and downloads them all with varnek-run and the Sahara load,
# then three more (two DMSS phones, one in fastboot mode) with the DMSS load, then three
# firehose phones (one with no tty, on its bulk interface) with a firehose load, and checks
# every byte each phone received, and the address it was written at, against the load.
#   scripts/station.sh [--keep]
#   --keep   keep the scratch folder (load, station records, logs, report) afterwards
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${VARNEK_BUILD:-$top/build}"  # the build folder of scripts/test.sh
bin="$build/bin"
keep=0
[ "${1:-}" = "--keep" ] && keep=1

say() { printf '== %s\n' "$*"; }

# --- packages and build ---
if ! "$top/scripts/deps.sh" >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
    sudo "$top/scripts/deps.sh"
  else
    "$top/scripts/deps.sh"
  fi
fi
say "building varnek-run, varnek-sim, varnek-xml and the HDLC port component in $build"
buildlog=$(mktemp)
if ! { cmake -S "$top" -B "$build" -G Ninja &&
  cmake --build "$build" -j "${VARNEK_JOBS:-$(nproc)}" \
    --target varnek-run varnek-sim varnek-xml PcomVeltraHDLCPort; } >"$buildlog" 2>&1; then
  tail -n 40 "$buildlog" >&2
  echo "The build failed; the lines above are the end of its output." >&2
  rm -f "$buildlog"
  exit 1
fi
rm -f "$buildlog"

work=$(mktemp -d /tmp/varnek-station-XXXXXX)
load="$work/load"
home="$work/home"
mkdir -p "$home"
sim_pid=""
status=1

stop_sim() {
  if [ -n "$sim_pid" ]; then
    echo quit >&3 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() {
  stop_sim
  if [ "$keep" = 1 ] || [ "$status" -ne 0 ]; then
    echo "Scratch folder kept: $work (load/, load-dmss/, <station>/phones/, home/VARNEK01/ logs," \
      "report-<station>.json)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the sample loads ---
max_download=$((8 * 1024 * 1024))  # the download limit the sample load's system image is cut for
dmss_load="$work/load-dmss"
say "making sample loads in $load (Sahara) and $dmss_load (DMSS)"
"$top/scripts/sample-load.sh" "$load" --xml-tool "$bin/varnek-xml"
"$top/scripts/sample-load.sh" "$dmss_load" --dmss --xml-tool "$bin/varnek-xml"
# The firehose load: an ELF programmer, rawprogram and patch files for two physical
# partitions, a sparse image and CRC32 patches (varnek-sim writes the sample).
"$bin/varnek-sim" --firehose-sample "$load/firehose" >/dev/null
"$bin/varnek-xml" stamp "$load/firehose/download.xml" >/dev/null

bad=0
files=0
phones_total=0
failed_runs=0
same() {  # record file, load file
  files=$((files + 1))
  if ! cmp -s "$1" "$2"; then
    echo "  differs: $1 (expected $2)"
    bad=$((bad + 1))
  fi
}
at() {  # record folder, record file, address it must have been written at
  files=$((files + 1))
  if ! grep -qx "$2 $3" "$1/addresses.txt" 2>/dev/null; then
    echo "  $1/$2 not written at $3: $(grep "^$2 " "$1/addresses.txt" 2>/dev/null || echo none)"
    bad=$((bad + 1))
  fi
}

# run_station NAME LOAD XML KIND...: starts varnek-sim with one phone of each KIND below
# $work/NAME, downloads them all with the load XML, and checks what each phone received
# against the load's folder LOAD.
run_station() {
  local name=$1 load=$2 xml=$3
  shift 3
  local phones=("$@") station list
  station="$work/$name"
  list=$(IFS=,; echo "${phones[*]}")
  say "starting varnek-sim with ${#phones[@]} phones: $list"
  rm -f "$work/sim.in"
  mkfifo "$work/sim.in"
  "$bin/varnek-sim" --root "$station" --phones "$list" --max-download-size "$max_download" \
    <"$work/sim.in" >"$work/sim-$name.out" 2>"$work/sim-$name.err" &
  sim_pid=$!
  exec 3>"$work/sim.in"
  for _ in $(seq 300); do
    grep -qx ready "$work/sim-$name.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim-$name.err" >&2; exit 1; }
    sleep 0.1
  done
  grep -qx ready "$work/sim-$name.out" || { echo "varnek-sim did not come up" >&2; exit 1; }

  say "running varnek-run with $(basename "$xml") against it (VARNEK_DEVICE_ROOT=$station)"
  VARNEK_DEVICE_ROOT="$station" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    "$bin/varnek-run" --xml "$xml" --json "$work/report-$name.json" ||
    failed_runs=$((failed_runs + 1))
  stop_sim

  # Every byte each phone received, and where it went: the boot image to its own address,
  # user images to the programmer's, a DMSS programmer to the programmer's.
  say "checking what every phone received"
  local i port rec
  for i in "${!phones[@]}"; do
    port=$((i + 1))
    rec="$station/phones/$port"
    case "${phones[$i]}" in
      firehose | firehoseusb)
        # Every sector of every physical partition, against the rawprogram and patch files.
        files=$((files + 3))
        if ! "$bin/varnek-sim" --firehose-check "$xml" "$rec" >/dev/null 2>"$work/check.err"; then
          echo "  differs: $(cat "$work/check.err")"
          bad=$((bad + 1))
        fi
        continue
        ;;
      sahara) same "$rec/programmer.bin" "$load/prog.mbn" ;;
      dmss)
        same "$rec/programmer.bin" "$load/prog.mbn"
        at "$rec" programmer.bin 0x08000000
        ;;
    esac
    if [ "${phones[$i]}" != fastboot ]; then
      same "$rec/stream-boot.bin" "$load/images/boot.img"
      same "$rec/stream-modem.bin" "$load/modem.bin"
      same "$rec/stream-persist.bin" "$load/persist.bin"
      at "$rec" stream-boot.bin 0x00200000
      at "$rec" stream-modem.bin 0x08000000
      at "$rec" stream-persist.bin 0x08000000
    fi
    same "$rec/fastboot-boot.img" "$load/fb-boot.img"
    same "$rec/fastboot-recovery.img" "$load/recovery.img"
    same "$rec/fastboot-system.img" "$load/system.img"
  done
  phones_total=$((phones_total + ${#phones[@]}))
}

run_station sahara "$load" "$load/download.xml" \
  sahara sahara fastboot sahara fastboot sahara sahara fastboot
run_station dmss "$dmss_load" "$dmss_load/download.xml" dmss fastboot dmss
run_station firehose "$load/firehose" "$load/firehose/download.xml" firehose firehoseusb firehose

if [ "$bad" -eq 0 ]; then
  echo "All $files recorded images and addresses of the $phones_total phones match the load."
else
  echo "$bad of $files recorded images and addresses differ from the load."
fi
[ "$keep" = 1 ] &&
  echo "Reports: $work/report-sahara.json $work/report-dmss.json $work/report-firehose.json"
if [ "$failed_runs" -eq 0 ] && [ "$bad" -eq 0 ]; then
  status=0
fi
exit "$status"
