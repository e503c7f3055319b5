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
ADDR=127.0.40.200
DISPLAY_NUM=140

[ -x "$ASST" ] && [ -x "$SIM" ] || { echo "build quellix-asst and quellix-sim in $BUILD first" >&2; exit 2; }
command -v Xvfb >/dev/null && command -v import >/dev/null || { echo "needs Xvfb and import" >&2; exit 2; }
while [ -e "/tmp/.X$DISPLAY_NUM-lock" ]; do DISPLAY_NUM=$((DISPLAY_NUM + 1)); done

mkdir -p "$OUT"
WORK=$(mktemp -d)
XVFB_PID= SIM_PID= APP_PID=
cleanup() {
    for pid in $APP_PID $SIM_PID $XVFB_PID; do kill "$pid" 2>/dev/null || true; done
    for pid in $APP_PID $SIM_PID $XVFB_PID; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

Xvfb ":$DISPLAY_NUM" -screen 0 1100x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
i=0
until [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ]; do
    i=$((i + 1)); [ $i -le 50 ] || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done

# Two channels and the module on a pseudo-terminal, so every part of the window has content.
mkfifo "$WORK/ready"
"$SIM" --addr "$ADDR" --preset generic-2ch --module-pty >"$WORK/ready" 2>"$WORK/sim.log" &
SIM_PID=$!
read -r READY <"$WORK/ready" || { echo "bench did not start: $(cat "$WORK/sim.log")" >&2; exit 1; }
PTY=$(echo "$READY" | sed -n 's/.* pty=\([^ ]*\).*/\1/p')

shoot() { # LOCALE NAME
    CONF="$WORK/config-$2"
    mkdir -p "$CONF/Quellix"
    printf '[vna]\nhost=%s\n' "$ADDR" >"$CONF/Quellix/Quellix-Asst.conf"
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
