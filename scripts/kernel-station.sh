#!/usr/bin/env bash
# The kernel station: boots Debian 12's kernel in QEMU (no display, TCG) with the USB dummy
# host/device controllers, mounts this machine's file system read-only over 9p, starts the real
# systemd-udevd with packaging/udev/70-varnek.rules, and runs COMMAND inside as root. The station
# programs come from the build folder; the command makes its phones with varnek-gadget and runs
# the station as the unprivileged user "varnek" (group plugdev) through `as_station`.
#
#   scripts/kernel-station.sh [--build DIR] [--hcds N] [--no-rules] [--out DIR]
#                             [--timeout SECONDS] COMMAND [ARG...]
#
#   --build DIR   build folder (default build/); the kernel and initramfs are cached in
#                 DIR/kernel-station/
#   --hcds N      dummy host/device controller pairs, one position each (default 4)
#   --no-rules    start udev without 70-varnek.rules
#   --out DIR     a writable folder shared with the guest as $VARNEK_KERNEL_OUT (default: a
#                 temporary folder, removed afterwards)
#   --timeout S   give up on the guest after S seconds (default 600)
#
# Exit status: COMMAND's; 77 when the guest cannot run here (no QEMU, no kernel package to be
# had, a guest that does not come up), with the reason on stderr; 124 when the guest timed out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
hcds=4
rules=1
out=""
timeout_s=600

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --hcds) hcds=$2; shift 2 ;;
    --no-rules) rules=0; shift ;;
    --out) out=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "kernel-station: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "kernel-station: no command given" >&2; exit 2; }

skip() {
  echo "SKIP: kernel station: $*" >&2
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
busybox=$(command -v busybox || true)
applets=$([ -n "$busybox" ] && "$busybox" --list 2>/dev/null || true)
grep -qx modprobe <<<"$applets" ||
  skip "a static busybox is not installed (Debian package busybox-static)"
[ -x /lib/systemd/systemd-udevd ] || skip "systemd-udevd is not installed (Debian package udev)"
command -v cpio >/dev/null || skip "cpio is not installed"
command -v depmod >/dev/null || skip "depmod is not installed (Debian package kmod)"

cache="$build/kernel-station"
mkdir -p "$cache"

# --- the kernel: Debian 12's, fetched once into the cache -----------------------------------
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$cache/ready" ]; then
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  [ -n "$package" ] || skip "apt does not know linux-image-amd64 (no Debian 12 package lists)"
  rm -rf "$cache/pkg" "$cache/root"
  mkdir -p "$cache/pkg"
  (cd "$cache/pkg" && apt-get download "$package" >"$cache/fetch.log" 2>&1) ||
    skip "cannot fetch $package with apt-get download (see $cache/fetch.log)"
  dpkg-deb -x "$cache"/pkg/*.deb "$cache/root"
  release=$(basename "$(ls -d "$cache"/root/lib/modules/*)")
  depmod -b "$cache/root" "$release"
  cp "$cache/root/boot/vmlinuz-$release" "$cache/vmlinuz"
  echo "$release" >"$cache/release"
  rm -rf "$cache/pkg"
  touch "$cache/ready"
fi
release=$(cat "$cache/release")
moddir="$cache/root/lib/modules/$release"

# --- the initramfs: busybox, the modules, and a first stage that hands over to the host's tree --
modules="virtio_pci 9pnet_virtio 9p configfs libcomposite usb_f_fs dummy_hcd qcserial"
stamp=$(printf '%s\n' "$release" "$modules" "$(sha256sum "$0" | cut -c1-16)" | sha256sum | cut -c1-16)
initrd="$cache/initrd-$stamp.gz"
if [ ! -f "$initrd" ]; then
  staging=$(mktemp -d "$cache/initrd.XXXXXX")
  mkdir -p "$staging"/{bin,dev,proc,sys,host,lib/modules/"$release"}
  cp "$busybox" "$staging/bin/busybox"
  for applet in sh mount umount mkdir modprobe chroot poweroff sleep cat echo; do
    ln -s busybox "$staging/bin/$applet"
  done
  # The modules wanted and everything they depend on, with their part of modules.dep.
  need=""
  for m in $modules; do
    line=$(grep -E "(^|/)$m\.ko(\.[a-z]+)?:" "$moddir/modules.dep")
    need="$need ${line%%:*} ${line#*:}"
  done
  for path in $(printf '%s\n' $need | sort -u); do
    mkdir -p "$staging/lib/modules/$release/$(dirname "$path")"
    cp "$moddir/$path" "$staging/lib/modules/$release/$path"
    grep -E "^$path:" "$moddir/modules.dep" >>"$staging/lib/modules/$release/modules.dep"
  done
  cat >"$staging/init" <<'INIT'
#!/bin/sh
# First stage: the 9p transport, the host's tree read-only, the USB controllers, then the
# second stage (scripts/kernel-guest.sh) inside the host's tree.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
arg() { for w in $(cat /proc/cmdline); do case "$w" in "$1"=*) echo "${w#*=}";; esac; done; }
modprobe virtio_pci && modprobe 9pnet_virtio && modprobe 9p
for m in configfs libcomposite usb_f_fs qcserial; do modprobe $m; done
modprobe dummy_hcd num="$(arg varnek.hcds)"
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /host; then
  echo "varnek-guest: cannot mount the host's tree"; poweroff -f
fi
mount -t 9p -o trans=virtio,version=9p2000.L,rw,msize=262144 out /host/mnt
guest=$(arg varnek.guest)
for d in proc sys dev; do mount --move /$d /host/$d; done
exec chroot /host /bin/sh "$guest"
INIT
  chmod +x "$staging/init"
  (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$staging"
fi
flock -u 9

# --- the run ----------------------------------------------------------------------------------
own_out=0
if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/varnek-kernel-XXXXXX)
  own_out=1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/.rc" "$out/.started"
printf '%q ' "$@" >"$out/.command"
cleanup() { [ "$own_out" = 1 ] && rm -rf "$out"; true; }
trap cleanup EXIT

# TCG: a KVM guest has been seen to hang while booting on this kind of machine.
append="console=ttyS0 quiet panic=-1 varnek.guest=$top/scripts/kernel-guest.sh"
append="$append varnek.hcds=$hcds varnek.rules=$rules"
append="$append varnek.rulesfile=$top/packaging/udev/70-varnek.rules varnek.top=$top varnek.build=$build"
status=0
timeout --foreground -k 10 "$timeout_s" qemu-system-x86_64 \
  -machine q35 -accel tcg -cpu max -smp 2 -m 1024 \
  -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$cache/vmlinuz" -initrd "$initrd" -append "$append" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=out,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=out,mount_tag=out </dev/null || status=$?
if [ "$status" = 124 ]; then
  [ -f "$out/.started" ] || skip "the guest did not come up within $timeout_s s"
  echo "kernel-station: the guest timed out after $timeout_s s" >&2
  exit 124
fi
[ -f "$out/.started" ] || skip "the guest did not come up (QEMU exit status $status)"
[ -f "$out/.rc" ] || { echo "kernel-station: the guest stopped before the command ended" >&2; exit 1; }
exit "$(cat "$out/.rc")"
