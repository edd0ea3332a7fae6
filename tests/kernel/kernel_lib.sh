# Shared by the kernel station tests; sourced inside the guest (scripts/kernel-station.sh),
# where they run as root and start the station as the unprivileged user through as_station.
set -u
bin="$VARNEK_BUILD/bin"
work=/tmp/kernel-test
mkdir -p "$work"
chmod 1777 "$work"
gadget_pid=""
failures=0

say() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Ends the test: a summary line and the exit status.
finish() {
  stop_gadget
  if [ "$failures" -eq 0 ]; then
    echo "PASS"
    exit 0
  fi
  echo "$failures check(s) failed"
  exit 1
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_until() {
  local end=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# start_gadget LIST [OPTION...]: the phones of LIST on the device controllers, one each.
start_gadget() {
  rm -f "$work/gadget.in"
  mkfifo "$work/gadget.in"
  "$bin/varnek-gadget" --phones "$@" --events <"$work/gadget.in" >"$work/gadget.out" \
    2>"$work/gadget.err" &
  gadget_pid=$!
  exec 3>"$work/gadget.in"
  if ! wait_until 120 sh -c "grep -qx ready '$work/gadget.out' || ! kill -0 $gadget_pid" ||
    ! grep -qx ready "$work/gadget.out"; then
    cat "$work/gadget.out" "$work/gadget.err"
    echo "FAIL: varnek-gadget did not come up"
    exit 1
  fi
  local k=0 mode
  for mode in $(echo "$1" | tr , ' '); do
    await_phone "$k" "$mode"
    k=$((k + 1))
  done
}

# await_phone K MODE: the host side has enumerated the phone on controller pair K (its tty made
# for a serial mode) and udev has dealt with it; for "empty" or "gone", the port is empty.
await_phone() {
  local at="/sys/devices/platform/dummy_hcd.$1/usb*/*-1"
  case "$2" in
    empty | gone) wait_until 60 sh -c "! ls -d $at >/dev/null 2>&1" || fail "port $1 did not empty" ;;
    sahara | dmss | firehose)
      wait_until 60 sh -c "ls $at/*-1:1.0/ 2>/dev/null | grep -q '^ttyUSB'" ||
        fail "no ttyUSB for the phone on controller $1" ;;
    *) wait_until 60 sh -c "ls -d $at/*-1:1.0 >/dev/null 2>&1" || fail "no phone on controller $1" ;;
  esac
  udevadm settle --timeout=60
}

# gadget COMMAND: one stdin command; waits for its answer line.
gadget() {
  local before
  before=$(wc -l <"$work/gadget.out")
  echo "$*" >&3
  wait_until 120 sh -c "[ \$(wc -l <'$work/gadget.out') -gt $before ] && tail -n +$((before + 1)) '$work/gadget.out' | grep -q '^\\(plugged\\|unplugged\\|error\\)'" ||
    fail "no answer from varnek-gadget to: $*"
  case "$1" in
    plug) await_phone $(($2 - 1)) "$3" ;;
    unplug) await_phone $(($2 - 1)) gone ;;
  esac
}

stop_gadget() {
  [ -n "$gadget_pid" ] || return 0
  echo quit >&3 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  wait_until 30 sh -c "! kill -0 $gadget_pid 2>/dev/null" || kill "$gadget_pid" 2>/dev/null
  wait "$gadget_pid" 2>/dev/null
  gadget_pid=""
}

# The records of the phone on port P.
records() { echo "/run/varnek-gadget/station/phones/$1"; }

# same RECORD LOADFILE: the phone received exactly the load's bytes.
same() {
  if ! cmp -s "$1" "$2"; then
    fail "$1 differs from $2"
  fi
}

# The sysfs device on the one port of root hub of device controller pair K (from 0).
device_of() { ls -d /sys/devices/platform/dummy_hcd."$1"/usb*/*-1 2>/dev/null | head -n 1; }
