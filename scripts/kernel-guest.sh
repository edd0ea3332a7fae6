#!/bin/sh
# Second stage of the kernel station (scripts/kernel-station.sh), run as root in the guest
# inside the host's read-only tree: writable scratch folders, the station user, real udev with
# the station's rules, then the command; its exit status goes back to the host.
arg() { for w in $(cat /proc/cmdline); do case "$w" in "$1"=*) echo "${w#*=}" ;; esac; done; }
top=$(arg varnek.top)

for d in /tmp /run /var/tmp /home; do mount -t tmpfs -o mode=1777 tmpfs "$d"; done
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t configfs configfs /sys/kernel/config

# The station user: unprivileged, in group plugdev, as on a real station.
mkdir -p /run/varnek-etc /home/varnek
cp /etc/passwd /etc/group /run/varnek-etc/
echo "varnek:x:4242:4242:VARNEK station:/home/varnek:/bin/sh" >>/run/varnek-etc/passwd
sed -i 's/^plugdev:x:\([0-9]*\):$/plugdev:x:\1:varnek/; s/^plugdev:x:\([0-9]*\):\(..*\)$/plugdev:x:\1:\2,varnek/' \
  /run/varnek-etc/group
echo "varnek:x:4242:" >>/run/varnek-etc/group
mount --bind /run/varnek-etc/passwd /etc/passwd
mount --bind /run/varnek-etc/group /etc/group
chown 4242:4242 /home/varnek

mkdir -p /run/varnek-bin
cat >/run/varnek-bin/as_station <<'EOF'
#!/bin/sh
# Runs a command as the station user, with its own home and the caller's environment otherwise.
exec setpriv --reuid=varnek --regid=varnek --init-groups env HOME=/home/varnek \
  XDG_CONFIG_HOME=/home/varnek/.config XDG_RUNTIME_DIR=/home/varnek/.run "$@"
EOF
chmod 755 /run/varnek-bin/as_station
setpriv --reuid=varnek --regid=varnek --init-groups mkdir -p /home/varnek/.run

# Real udev, with the station's rules unless told otherwise.
mount -t tmpfs tmpfs /etc/udev/rules.d
[ "$(arg varnek.rules)" = 1 ] && cp "$(arg varnek.rulesfile)" /etc/udev/rules.d/70-varnek.rules
echo "varnek-guest: udev at $(cut -d" " -f1 /proc/uptime) s"
/lib/systemd/systemd-udevd --daemon --resolve-names=early 2>/dev/null
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=60

touch /mnt/.started
echo "varnek-guest: ready after $(cut -d" " -f1 /proc/uptime) s"
export PATH="/run/varnek-bin:$PATH" VARNEK_KERNEL_OUT=/mnt VARNEK_TOP="$top" VARNEK_BUILD="$(arg varnek.build)"
cd "$top" || exit 1
sh -c "$(cat /mnt/.command)"
echo $? >/mnt/.rc
sync
busybox poweroff -f
