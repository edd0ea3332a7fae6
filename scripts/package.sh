#!/usr/bin/env bash
# Builds the Debian package and checks it: control fields, contents, that Depends covers every
# library the programs link, the maintainer scripts, a simulated apt install, lintian (when
# installed), and a real install and removal in a throw-away root.
#   scripts/package.sh [BUILD_DIR]     (default: build/, the folder scripts/test.sh uses)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
"$top/scripts/deps.sh"
flags=()
[ "${CI:-}" = "true" ] && flags+=(-DVARNEK_WERROR=ON)
cmake -S "$top" -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

out="$build/package"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "no single .deb in $out" >&2; exit 1; }
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }

# Control fields.
version=$(sed -n 's/^project(varnek VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = varnek ] || bad "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || bad "Version is $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || bad "Architecture $(field Architecture)"
[ -n "$(field Maintainer)" ] || bad "no Maintainer"
[ -n "$(field Description)" ] || bad "no Description"
depends=$(field Depends)
declared=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | sed '/^$/d' | sort -u)
for p in libqt6widgets6 libqt6gui6 libqt6core6 libusb-1.0-0 libudev1 libsodium23 \
    android-libsparse libtinyxml2-9; do
    grep -qx "$p" <<<"$declared" || bad "Depends lacks $p"
done

# Contents: everything below /usr, owned by root, programs executable.
dpkg-deb --contents "$deb" >"$work/contents"
paths=$(awk '{print $6}' "$work/contents" | sed 's|^\./|/|')
for f in /usr/bin/varnek-run /usr/bin/varnek-xml /usr/bin/varnek-sim \
    /usr/lib/varnek/libPcomVeltraHDLCPort.so /usr/lib/udev/rules.d/70-varnek.rules \
    /usr/share/doc/varnek/README.md /usr/share/doc/varnek/copyright \
    /usr/share/doc/varnek/changelog.gz; do
    grep -qx "$f" <<<"$paths" || bad "package lacks $f"
done
if grep -qx /usr/bin/VARNEK01 <<<"$paths"; then
    for f in /usr/share/applications/varnek01.desktop \
        /usr/share/icons/hicolor/scalable/apps/varnek01.svg; do
        grep -qx "$f" <<<"$paths" || bad "package lacks $f"
    done
fi
outside=$(grep -v -e '^/$' -e '^/usr/' <<<"$paths" || true)
[ -z "$outside" ] || bad "outside /usr: $outside"
awk '$2 != "root/root" {print "FAIL not owned by root: " $6}' "$work/contents" | grep . && fail=1
awk '$6 ~ /\/usr\/bin\/./ && $1 !~ /^-rwxr-xr-x/ {print "FAIL not 0755: " $6}' \
    "$work/contents" | grep . && fail=1

# Depends covers the libraries the programs and the component link.
dpkg-deb -x "$deb" "$work/x"
while IFS= read -r elf; do
    rel=${elf#"$work/x"}
    while IFS= read -r lib; do
        # "lib.so => /path (addr)", or the loader itself as "/path/ld-linux... (addr)".
        path=$(ldd "$elf" | awk -v l="$lib" '$1 == l {print $3} $1 ~ ("/" l "$") {print $1}')
        [ -n "$path" ] && [ "$path" != "not" ] || { bad "$rel: $lib not found"; continue; }
        owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
            owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1) || true
        [ -n "$owner" ] || { bad "$rel: no package owns $path"; continue; }
        grep -qx "$owner" <<<"$declared" || bad "$rel needs $lib of $owner, not in Depends"
    done < <(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done < <(find "$work/x" -type f \( -perm -u+x -o -name '*.so' \) -exec sh -c \
    'head -c4 "$1" | grep -q ELF && echo "$1"' _ {} \;)

# Maintainer scripts.
dpkg-deb -e "$deb" "$work/control"
for s in postinst postrm; do
    [ -x "$work/control/$s" ] || bad "no executable $s"
    sh -n "$work/control/$s" || bad "$s: syntax"
done

# apt resolves every dependency (simulated, nothing changes on this machine).
if command -v apt-get >/dev/null; then
    apt-get install -s "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; bad "apt-get cannot install the package"; }
fi

if command -v lintian >/dev/null; then
    lintian --fail-on error --tag-display-limit 0 "$deb" || bad "lintian reports errors"
else
    echo "lintian not installed: skipped (apt-get install lintian)"
fi

# A real install and removal in a throw-away root; the maintainer scripts run outside a
# chroot with DPKG_ROOT set and must leave this machine's udev alone.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkgroot=(dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root
    --log="$root/var/log/dpkg.log")
"${dpkgroot[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg -i into $root"; }
for f in usr/bin/varnek-xml usr/lib/varnek/libPcomVeltraHDLCPort.so usr/lib/udev/rules.d/70-varnek.rules; do
    [ -f "$root/$f" ] || bad "not installed: /$f"
done
if [ -x "$root/usr/bin/varnek-xml" ]; then
    st=0
    "$root/usr/bin/varnek-xml" verify "$work/none.xml" >/dev/null 2>&1 || st=$?
    [ "$st" -eq 1 ] || bad "installed varnek-xml ends with $st for a missing file"
fi
"${dpkgroot[@]}" -r varnek >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg -r in $root"; }
[ ! -e "$root/usr/bin/varnek-xml" ] || bad "dpkg -r left /usr/bin/varnek-xml"

if [ "$fail" -ne 0 ]; then
    echo "package check failed: $deb" >&2
    exit 1
fi
echo "package: ok $deb"
