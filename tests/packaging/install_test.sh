#!/usr/bin/env bash
# cmake --install puts every file where the programs, the loader, udev and the desktop look.
#   install_test.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$1
shift
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
cmake --install "$build" --prefix "$dest/usr" >"$dest/install.log"
fail=0
need() {
    if [ ! -f "$dest/usr/$1" ]; then
        echo "FAIL missing $1"
        fail=1
    fi
}

need lib/varnek/libPcomVeltraHDLCPort.so
need lib/udev/rules.d/70-varnek.rules
need share/varnek/70-varnek.rules
need share/doc/varnek/README.md
need share/doc/varnek/copyright
need share/doc/varnek/changelog.gz
need share/lintian/overrides/varnek
gzip -t "$dest/usr/share/doc/varnek/changelog.gz" || { echo "FAIL changelog.gz"; fail=1; }
cmp -s "$dest/usr/lib/udev/rules.d/70-varnek.rules" "$dest/usr/share/varnek/70-varnek.rules" ||
    { echo "FAIL the two copies of the rules differ"; fail=1; }

for program in "$@"; do
    need "bin/$program"
    [ -x "$dest/usr/bin/$program" ] || { echo "FAIL bin/$program is not executable"; fail=1; }
    # The component's dlopen by name searches the program's run-path.
    if ! readelf -d "$dest/usr/bin/$program" | grep -q 'R.*PATH.*\$ORIGIN/\.\./lib/varnek'; then
        echo "FAIL bin/$program has no run-path to ../lib/varnek"
        fail=1
    fi
    # Every library the program needs resolves from the installed place.
    if ldd "$dest/usr/bin/$program" | grep -q 'not found'; then
        echo "FAIL bin/$program: $(ldd "$dest/usr/bin/$program" | grep 'not found')"
        fail=1
    fi
    if [ "$program" = VARNEK01 ]; then
        need share/applications/varnek01.desktop
        need share/icons/hicolor/scalable/apps/varnek01.svg
        if command -v desktop-file-validate >/dev/null; then
            desktop-file-validate "$dest/usr/share/applications/varnek01.desktop" ||
                { echo "FAIL desktop entry"; fail=1; }
        fi
        grep -qx 'Exec=VARNEK01' "$dest/usr/share/applications/varnek01.desktop" ||
            { echo "FAIL desktop entry does not start VARNEK01"; fail=1; }
    fi
done
if ldd "$dest/usr/lib/varnek/libPcomVeltraHDLCPort.so" | grep -q 'not found'; then
    echo "FAIL the component needs a library that is not found"
    fail=1
fi

if [ -x "$dest/usr/bin/varnek-xml" ]; then
    # The installed program runs: a missing file is its own clear error, not a loader failure.
    out=$("$dest/usr/bin/varnek-xml" verify "$dest/none.xml" 2>&1) && status=0 || status=$?
    if [ "$status" -ne 1 ] || ! grep -q "none.xml" <<<"$out"; then
        echo "FAIL installed varnek-xml: status $status: $out"
        fail=1
    fi
fi
[ "$fail" -eq 0 ] && echo "install: ok ($*)"
exit "$fail"
