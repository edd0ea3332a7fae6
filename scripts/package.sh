#!/usr/bin/env bash
# Builds the Debian packages and checks them: varnek (the headless station) and varnek-desktop
# (VARNEK01): control fields, contents, manual pages, that Depends covers every library the
# programs link, that varnek pulls in none of the desktop's libraries, the maintainer scripts, a
# simulated apt install, lintian (no warning; when installed), and a real install and removal
# in a throw-away root.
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
version=$(sed -n 's/^project(varnek VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
arch=$(dpkg --print-architecture)
packages=(varnek)
[ -x "$build/bin/VARNEK01" ] && packages+=(varnek-desktop)
debs=()
for p in "${packages[@]}"; do debs+=("$out/${p}_${version}_$arch.deb"); done
found=$(find "$out" -maxdepth 1 -name '*.deb' -printf '%f ' | xargs -n1 | sort | xargs)
wanted=$(for d in "${debs[@]}"; do basename "$d"; done | sort | xargs)
[ "$found" = "$wanted" ] || { echo "packages in $out: '$found', not '$wanted'" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }

# What each package must hold, and the libraries its Depends must name.
station_files="/usr/bin/varnek-run /usr/bin/varnek-xml /usr/bin/varnek-sim
    /usr/lib/varnek/libPcomVeltraHDLCPort.so /usr/lib/udev/rules.d/70-varnek.rules
    /usr/share/varnek/70-varnek.rules /usr/share/doc/varnek/README.md
    /usr/share/man/man1/varnek-run.1.gz /usr/share/man/man1/varnek-xml.1.gz
    /usr/share/man/man1/varnek-sim.1.gz"
desktop_files="/usr/bin/VARNEK01 /usr/share/applications/varnek01.desktop
    /usr/share/icons/hicolor/scalable/apps/varnek01.svg /usr/share/man/man1/VARNEK01.1.gz"
station_libs="libusb-1.0-0 libudev1 libsodium23 android-libsparse libtinyxml2-9"
desktop_libs="varnek libqt6widgets6 libqt6gui6 libqt6core6 $station_libs"
# Libraries of a display: the headless station must be installable without them.
display_libs="libqt6gui6 libqt6widgets6 libxcb1 libx11-6 libgl1 libegl1 libwayland-client0
    libxkbcommon0 libfontconfig1"

check_package() {
    local p=$1 deb=$2 files libs
    if [ "$p" = varnek ]; then files=$station_files libs=$station_libs; else
        files=$desktop_files libs=$desktop_libs; fi
    field() { dpkg-deb --field "$deb" "$1"; }
    [ "$(field Package)" = "$p" ] || bad "$p: Package is $(field Package)"
    [ "$(field Version)" = "$version" ] || bad "$p: Version is $(field Version), not $version"
    [ "$(field Architecture)" = "$arch" ] || bad "$p: Architecture $(field Architecture)"
    [ -n "$(field Maintainer)" ] || bad "$p: no Maintainer"
    [ -n "$(field Description)" ] || bad "$p: no Description"
    local declared
    declared=$(field Depends | tr ',' '\n' | sed 's/(.*//; s/[[:space:]]//g' | sed '/^$/d' | sort -u)
    echo "$declared" >"$work/$p.depends"
    for l in $libs; do grep -qx "$l" <<<"$declared" || bad "$p: Depends lacks $l"; done
    if [ "$p" = varnek-desktop ]; then
        grep -q "^varnek (= $version)$" < <(field Depends | tr ',' '\n' | sed 's/^ *//') ||
            bad "$p: Depends lacks varnek (= $version)"
    fi

    # Contents: everything below /usr, owned by root, programs executable.
    dpkg-deb --contents "$deb" >"$work/$p.contents"
    local paths outside
    paths=$(awk '{print $6}' "$work/$p.contents" | sed 's|^\./|/|')
    for f in $files /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.gz; do
        grep -qx "$f" <<<"$paths" || bad "$p lacks $f"
    done
    outside=$(grep -v -e '^/$' -e '^/usr/' <<<"$paths" || true)
    [ -z "$outside" ] || bad "$p: outside /usr: $outside"
    awk -v p="$p" '$2 != "root/root" {print "FAIL " p ": not owned by root: " $6}' \
        "$work/$p.contents" | grep . && fail=1
    awk -v p="$p" '$6 ~ /\/usr\/bin\/./ && $1 !~ /^-rwxr-xr-x/ {print "FAIL " p ": not 0755: " $6}' \
        "$work/$p.contents" | grep . && fail=1

    # Depends covers the libraries the programs and the component link.
    dpkg-deb -x "$deb" "$work/x-$p"
    local elf rel lib path owner
    while IFS= read -r elf; do
        rel=${elf#"$work/x-$p"}
        while IFS= read -r lib; do
            # "lib.so => /path (addr)", or the loader itself as "/path/ld-linux... (addr)".
            path=$(ldd "$elf" | awk -v l="$lib" '$1 == l {print $3} $1 ~ ("/" l "$") {print $1}')
            [ -n "$path" ] && [ "$path" != "not" ] || { bad "$rel: $lib not found"; continue; }
            owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
                owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1) || true
            [ -n "$owner" ] || { bad "$rel: no package owns $path"; continue; }
            grep -qx "$owner" <<<"$declared" || bad "$rel needs $lib of $owner, not in Depends of $p"
        done < <(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    done < <(find "$work/x-$p" -type f \( -perm -u+x -o -name '*.so' \) -exec sh -c \
        'head -c4 "$1" | grep -q ELF && echo "$1"' _ {} \;)

    # Each manual page names its program (lintian reads them with man).
    local page prog
    for page in $(grep '^/usr/share/man/man1/' <<<"$paths" | grep '\.1\.gz$'); do
        prog=$(basename "$page" .1.gz)
        zcat "$work/x-$p$page" | grep -q "^\.SH NAME" || bad "$page has no NAME"
        zcat "$work/x-$p$page" | grep -A1 "^\.SH NAME" | grep -q "^$prog \\\\- " ||
            bad "$page: NAME is not $prog"
    done
}
for i in "${!packages[@]}"; do check_package "${packages[$i]}" "${debs[$i]}"; done

# The synopsis of varnek-run's page shows each way of calling it: the station, --scan, --doctor.
synopsis=$(zcat "$work/x-varnek/usr/share/man/man1/varnek-run.1.gz" 2>/dev/null |
    sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' | tr -d '\\')
for form in --until-idle --scan --doctor; do
    grep -qF -- "$form" <<<"$synopsis" || bad "varnek-run.1: the synopsis lacks $form"
done

# The headless station's dependencies, all the way down, hold no library of a display.
if apt-cache show libqt6core6 >/dev/null 2>&1; then
    mapfile -t direct <"$work/varnek.depends"
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "${direct[@]}" 2>/dev/null | grep -v '^ ' | sort -u \
        >"$work/varnek.closure"
    for l in $display_libs; do
        grep -qx "$l" "$work/varnek.closure" && bad "varnek pulls in $l, a library of a display"
    done
else
    echo "apt knows no libqt6core6 (no package lists): the closure of varnek's Depends unchecked"
fi

# Maintainer scripts (the device rules are the headless package's).
dpkg-deb -e "${debs[0]}" "$work/control"
for s in postinst postrm; do
    [ -x "$work/control/$s" ] || bad "no executable $s"
    sh -n "$work/control/$s" || bad "$s: syntax"
done

# apt resolves every dependency (simulated, nothing changes on this machine).
if command -v apt-get >/dev/null; then
    apt-get install -s "${debs[@]}" >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; bad "apt-get cannot install the packages"; }
fi

if command -v lintian >/dev/null; then
    lintian --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}" ||
        bad "lintian reports errors or warnings"
else
    echo "lintian not installed: skipped (apt-get install lintian)"
fi

# A real install and removal in a throw-away root, the headless package first and alone; the
# maintainer scripts run outside a chroot with DPKG_ROOT set and must leave this machine's
# udev alone.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkgroot=(dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root
    --log="$root/var/log/dpkg.log")
"${dpkgroot[@]}" -i "${debs[0]}" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; bad "dpkg -i varnek into $root"; }
for f in usr/bin/varnek-xml usr/lib/varnek/libPcomVeltraHDLCPort.so usr/lib/udev/rules.d/70-varnek.rules; do
    [ -f "$root/$f" ] || bad "not installed: /$f"
done
if [ -x "$root/usr/bin/varnek-xml" ]; then
    st=0
    "$root/usr/bin/varnek-xml" verify "$work/none.xml" >/dev/null 2>&1 || st=$?
    [ "$st" -eq 1 ] || bad "installed varnek-xml ends with $st for a missing file"
fi
if [ ${#debs[@]} -gt 1 ]; then
    "${dpkgroot[@]}" -i "${debs[1]}" >>"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; bad "dpkg -i varnek-desktop into $root"; }
    [ -f "$root/usr/bin/VARNEK01" ] || bad "not installed: /usr/bin/VARNEK01"
    "${dpkgroot[@]}" -r varnek-desktop >>"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; bad "dpkg -r varnek-desktop in $root"; }
    [ ! -e "$root/usr/bin/VARNEK01" ] || bad "dpkg -r left /usr/bin/VARNEK01"
fi
"${dpkgroot[@]}" -r varnek >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; bad "dpkg -r in $root"; }
[ ! -e "$root/usr/bin/varnek-xml" ] || bad "dpkg -r left /usr/bin/varnek-xml"

if [ "$fail" -ne 0 ]; then
    echo "package check failed: ${debs[*]}" >&2
    exit 1
fi
echo "package: ok ${debs[*]}"
