#!/bin/sh
# check_package.sh BUILD_DIR VERSION SCRATCH: makes the .deb of BUILD_DIR with CPack, unpacks it
# into SCRATCH and checks what a user's machine would get: the file list, a program that runs
# from the unpacked tree, a valid desktop entry and metainfo, icons of the sizes their folders
# name, and dependencies that are Debian packages.
set -eu
BUILD=$1 VERSION=$2 SCRATCH=$3
ID=com.quellix.QuellixAsst
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$SCRATCH" && mkdir -p "$SCRATCH"
cpack --config "$BUILD/CPackConfig.cmake" -B "$SCRATCH" >"$SCRATCH/cpack.log" 2>&1 || { cat "$SCRATCH/cpack.log" >&2; fail "cpack"; }
set -- "$SCRATCH"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb in $SCRATCH, found: $*"
DEB=$1
[ "$(basename "$DEB")" = "quellix-asst_${VERSION}_$(dpkg --print-architecture).deb" ] || fail "package file name $(basename "$DEB")"

expected=$(
    echo ./usr/bin/quellix-asst
    echo ./usr/share/applications/$ID.desktop
    for n in 16 24 32 48 64 128 256; do echo ./usr/share/icons/hicolor/${n}x$n/apps/$ID.png; done
    echo ./usr/share/metainfo/$ID.metainfo.xml
)
actual=$(dpkg-deb -c "$DEB" | awk '{print $6}' | grep -v '/$')
[ "$(echo "$expected" | sort)" = "$(echo "$actual" | sort)" ] || fail "file list:
$actual"

ROOT=$SCRATCH/root
dpkg-deb -x "$DEB" "$ROOT"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$ROOT/usr/bin/quellix-asst" --version) || fail "--version exited $?"
[ "$out" = "quellix-asst $VERSION" ] || fail "--version printed '$out'"

desktop-file-validate "$ROOT/usr/share/applications/$ID.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$ROOT/usr/share/metainfo/$ID.metainfo.xml" >"$SCRATCH/appstream.log" 2>&1 \
    || { cat "$SCRATCH/appstream.log" >&2; fail "metainfo"; }
grep -q "<release version=\"$VERSION\"" "$ROOT/usr/share/metainfo/$ID.metainfo.xml" || fail "metainfo release is not $VERSION"

# PNG: width and height are the big-endian words at bytes 16 and 20.
for n in 16 24 32 48 64 128 256; do
    png=$ROOT/usr/share/icons/hicolor/${n}x$n/apps/$ID.png
    [ "$(od -An -c -j1 -N3 "$png" | tr -d ' ')" = PNG ] || fail "$png is not a PNG"
    size=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
    [ "$size" = "${n}x$n" ] || fail "$png is $size"
done

# Every dependency (one alternative of each) is a package this machine's build used.
depends=$(dpkg-deb -f "$DEB" Depends)
[ -n "$depends" ] || fail "no Depends"
echo "$depends" | tr ',' '\n' | while read -r alternatives; do
    found=no
    for name in $(echo "$alternatives" | sed 's/([^)]*)//g' | tr '|' ' '); do
        dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" && found=yes
    done
    [ $found = yes ] || fail "dependency '$alternatives' is not an installed Debian package"
done
echo "package ok: $(basename "$DEB"); Depends: $depends"
