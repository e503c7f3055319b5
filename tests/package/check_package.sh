#!/bin/sh
# check_package.sh BUILD_DIR VERSION SCRATCH: makes the .deb of BUILD_DIR with CPack, unpacks it
# into SCRATCH and checks what a user's machine would get: the file list, a program that runs
# from the unpacked tree, a valid desktop entry and metainfo, icons of the sizes their folders
# name, copyright and changelog where Debian keeps them, a manual page that man shows,
# dependencies that are Debian packages and no lintian error or warning. Also that README's
# install commands build Release in a folder of their own, not the demo's Debug build/.
set -eu
BUILD=$1 VERSION=$2 SCRATCH=$3 SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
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
    echo ./usr/share/doc/quellix-asst/copyright
    echo ./usr/share/doc/quellix-asst/changelog.gz
    echo ./usr/share/man/man1/quellix-asst.1.gz
    echo ./usr/share/lintian/overrides/quellix-asst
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

DOC=$ROOT/usr/share/doc/quellix-asst
head -n 1 "$DOC/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "copyright is not in the machine-readable format"
# The newest changelog entry is this version's.
[ "$(gzip -dc "$DOC/changelog.gz" | head -n 1 | cut -d' ' -f1-2)" = "quellix-asst ($VERSION)" ] \
    || fail "changelog starts '$(gzip -dc "$DOC/changelog.gz" | head -n 1)', not this version"
man_text=$(MANPATH=$ROOT/usr/share/man MANWIDTH=100 man quellix-asst 2>"$SCRATCH/man.log") \
    || { cat "$SCRATCH/man.log" >&2; fail "man quellix-asst"; }
[ ! -s "$SCRATCH/man.log" ] || { cat "$SCRATCH/man.log" >&2; fail "man reported problems"; }
for word in "quellix-asst - calibration assistant for vector network analysers" --selftest --calibrate \
            --run-plan QUELLIX_LOG; do
    echo "$man_text" | grep -q -- "$word" || fail "manual page lacks '$word'"
done

lintian --fail-on error,warning "$DEB" >"$SCRATCH/lintian.log" 2>&1 || { cat "$SCRATCH/lintian.log" >&2; fail "lintian"; }

# README's install commands: Release, in a folder the demo does not configure as Debug.
install_build=$(sed -n '/^## Installing/,/^## /p' "$SOURCE/README.md" | grep -E '^    sh scripts/build.sh ') \
    || fail "README's Installing section has no build command"
echo "$install_build" | grep -q -- '-DCMAKE_BUILD_TYPE=Release' || fail "README installs a build that is not Release: $install_build"
folder=$(echo "$install_build" | awk '{print $3}')
if grep -q "scripts/build.sh $folder " "$SOURCE/scripts/demo.sh"; then
    fail "README's install folder $folder is the demo's"
fi
# A folder configured as Debug is not quietly rebuilt as Debug when Release is asked for.
mkdir -p "$SCRATCH/debug-folder"
echo 'CMAKE_BUILD_TYPE:STRING=Debug' >"$SCRATCH/debug-folder/CMakeCache.txt"
if sh "$SOURCE/scripts/build.sh" "$SCRATCH/debug-folder" -DCMAKE_BUILD_TYPE=Release >"$SCRATCH/build.log" 2>&1; then
    fail "build.sh took a Debug folder for a Release build"
fi
grep -q "configured as 'Debug', not 'Release'" "$SCRATCH/build.log" || { cat "$SCRATCH/build.log" >&2; fail "build.sh refusal"; }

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
