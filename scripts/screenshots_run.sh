#!/bin/sh
# Screenshots of an interactive calibration run in the real window under Xvfb, against the
# bench with two channels: before Start, mid-run and at the end.
# usage: scripts/screenshots_run.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR  a configured and built tree (default build-run); OUT_DIR default BUILD_DIR/screenshots
# Needs Xvfb, ImageMagick's import and xdotool (to press Start and answer the confirmation).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-run}
OUT=${2:-$BUILD/screenshots}
ASST=$BUILD/app/quellix-asst
SIM=$BUILD/sim/quellix-sim

. "$ROOT/scripts/benchlib.sh"
ADDR=$(test_address 60 40)
screenshot_session "$(test_display 60)"

SIMOPTS="--addr $ADDR --preset generic-2ch --module-pty"
# With the portmapper (root only) the window's first transport answers at once.
[ "$(id -u)" -eq 0 ] && SIMOPTS="$SIMOPTS --vxi11 --portmapper"
# shellcheck disable=SC2086
start_bench "$SIM" $SIMOPTS

LOG="$OUT/run.log"
rm -f "$LOG"
write_host_setting "$WORK/config" "$ADDR"
env LC_ALL=en_US.UTF-8 LANG=en_US.UTF-8 XDG_CONFIG_HOME="$WORK/config" QUELLIX_EXTRA_PORTS="$PTY" \
    QUELLIX_LOG="$LOG" QT_QPA_PLATFORM=xcb "$ASST" >"$WORK/app.log" 2>&1 &
APP_PID=$!


wait_for "^Instrument settings read" 60
sleep 1 # the first module poll comes 400 ms after start
shoot run-start

# Without a window manager the window sits at the origin; Start is in the button row below
# the plan cards (at this size and in English).
WIN=$(xdotool search --sync --name "^Quellix-Asst" | head -n 1)
xdotool mousemove --window "$WIN" "${START_X:-754}" "${START_Y:-316}" click 1
ASK=$(xdotool search --sync --name '^Multi-channel instrument$' | head -n 1)
sleep 0.5
shoot run-confirm
# OK is the left one of the two buttons at the box's lower right.
eval "$(xdotool getwindowgeometry --shell "$ASK")"
xdotool mousemove --window "$ASK" $((WIDTH - 136)) $((HEIGHT - 22)) click 1

# CH1's port 1 done, port 2 being measured, the rest pending.
wait_for "^  P2 OPEN" 120
shoot run-mid

wait_for "^Calibration complete\|^Calibration failed\|^Calibration stopped" 240
xdotool search --sync --name '^Calibration (complete|failed)$' >/dev/null
sleep 0.5
shoot run-end
echo "$LOG"
