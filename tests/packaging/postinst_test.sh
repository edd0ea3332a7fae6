#!/usr/bin/env bash
# The package's maintainer scripts: they reload the device rules where udev runs and never fail
# where it does not.  postinst_test.sh PACKAGING_DEBIAN_FOLDER
set -euo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check NAME EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected [$2], got [$3]"
        fail=1
    fi
}

mkdir -p "$work/ok" "$work/down" "$work/none"
# A udevadm that records its calls, and one that fails as it does where no udev daemon runs.
cat >"$work/ok/udevadm" <<EOS
#!/bin/sh
echo "\$*" >>"$work/calls"
EOS
cat >"$work/down/udevadm" <<EOS
#!/bin/sh
echo "\$*" >>"$work/calls"
echo "Failed to send reload request: No such file or directory" >&2
exit 1
EOS
chmod +x "$work/ok/udevadm" "$work/down/udevadm"
reload='control --reload-rules|trigger --subsystem-match=usb --subsystem-match=tty'

shells=(sh)
command -v dash >/dev/null && shells+=(dash)
for shell in "${shells[@]}"; do
    for script in postinst postrm; do
        "$shell" -n "$scripts/$script" || { echo "FAIL $script: syntax ($shell)"; fail=1; }
        [ "$script" = postinst ] && action=configure || action=remove
        # name | PATH folder | argument | DPKG_ROOT | expected calls | expected status
        while IFS='|' read -r name folder arg root expected; do
            rm -f "$work/calls"
            status=0
            env -i PATH="$work/$folder:/usr/bin:/bin" DPKG_ROOT="$root" \
                "$shell" "$scripts/$script" "$arg" >/dev/null 2>"$work/err" || status=$?
            calls=$(paste -sd'|' "$work/calls" 2>/dev/null || true)
            check "$script $name ($shell) status" 0 "$status"
            check "$script $name ($shell) calls" "$expected" "$calls"
            check "$script $name ($shell) stderr" "" "$(cat "$work/err")"
        done <<CASES
udev running|ok|$action||$reload
udev not running|down|$action||control --reload-rules
no udevadm|none|$action||
another root|ok|$action|/tmp/image|
other action|ok|abort-upgrade||
CASES
    done
done
[ "$fail" -eq 0 ] && echo "maintainer scripts: ok"
exit "$fail"
