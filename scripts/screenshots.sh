#!/bin/sh
# Screenshots of the real main window under Xvfb, in English and in Chinese, against the bench.
# usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR  a configured and built tree (default build-ui); OUT_DIR default BUILD_DIR/screenshots
# Needs Xvfb and ImageMagick's import; Chinese text needs a CJK font (fonts-wqy-microhei).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-ui}
OUT=${2:-$BUILD/screenshots}
ASST=$BUILD/app/quellix-asst
SIM=$BUILD/sim/quellix-sim

[ -x "$ASST" ] && [ -x "$SIM" ] || { echo "build quellix-asst and quellix-sim in $BUILD first" >&2; exit 2; }
command -v Xvfb >/dev/null && command -v import >/dev/null || { echo "needs Xvfb and import" >&2; exit 2; }
. "$ROOT/scripts/benchlib.sh"
ADDR=$(test_address 40 200)

mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'stop_started; rm -rf "$WORK"' EXIT INT TERM

start_xvfb "$(test_display 40)" 1100x800x24
# Two channels and the module on a pseudo-terminal, so every part of the window has content.
start_bench "$SIM" --addr "$ADDR" --preset generic-2ch --module-pty

shoot() { # LOCALE NAME
    CONF="$WORK/config-$2"
    write_host_setting "$CONF" "$ADDR"
    env DISPLAY=":$DISPLAY_NUM" LC_ALL="$1" LANG="$1" XDG_CONFIG_HOME="$CONF" \
        QUELLIX_EXTRA_PORTS="$PTY" QT_QPA_PLATFORM=xcb "$ASST" >"$WORK/app-$2.log" 2>&1 &
    APP_PID=$!
    # The window reads the instrument 200 ms after it opens; the link tries SICL-LAN and VXI-11 first.
    sleep 9
    DISPLAY=":$DISPLAY_NUM" import -window root "$OUT/mainwindow-$2.png"
    kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true
    APP_PID=
    echo "$OUT/mainwindow-$2.png"
}

shoot en_US.UTF-8 en
shoot zh_CN.UTF-8 zh
