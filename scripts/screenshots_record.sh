#!/bin/sh
# Screenshots of how a run ends in the real window under Xvfb, in English and in Chinese: the
# residual and error-term plot after a successful 2-port run, a failure with its box, and the
# end box of a two-channel run. Runs in a network namespace of its own (root, or unshare -rn)
# so the bench can serve the portmapper.
# usage: scripts/screenshots_record.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR  a configured and built tree (default build); OUT_DIR default BUILD_DIR/screenshots
# Needs Xvfb, ImageMagick's import, xdotool and a CJK font (fonts-wqy-microhei).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
OUT=${2:-$BUILD/screenshots}
if [ -z "${QUELLIX_SHOTS_NETNS:-}" ]; then
    export QUELLIX_SHOTS_NETNS=1
    exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$@"' "$0" "$BUILD" "$OUT"
fi
ASST=$BUILD/app/quellix-asst
SIM=$BUILD/sim/quellix-sim
. "$ROOT/scripts/benchlib.sh"
ADDR=$(test_address 160 10)
screenshot_session "$(test_display 70)"

# Without a window manager the window sits at the origin; Start is in the button row below
# the plan cards. Measured at this screen size; override when the layout moves.
START_X_EN=${START_X_EN:-754}
START_X_ZH=${START_X_ZH:-554}
START_ONE_Y=${START_ONE_Y:-271} # one plan card
START_TWO_Y=${START_TWO_Y:-315} # two plan cards

# A Chinese title is not matched by name here, so a box is the program's visible window that
# is not the main one.
wait_box() { # sets BOX
    n=0
    while :; do
        BOX=$(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -vx "$WIN" | tail -n 1 || true)
        [ -n "$BOX" ] && return 0
        n=$((n + 1)); [ $n -le 300 ] || { echo "no box came up" >&2; exit 1; }
        sleep 0.1
    done
}
answer() { # presses the default button of the box that is up
    wait_box
    xdotool windowfocus --sync "$BOX" key Return
    while xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -qx "$BOX"; do sleep 0.1; done
}

# one_case LANGUAGE NAME CARDS BENCH-ARGS...
one_case() {
    language=$1 name=$2 cards=$3
    shift 3
    case "$language" in
        en) locale=en_US.UTF-8 x=$START_X_EN read_line="^Instrument settings read"
            end_line="^Calibration \(complete\|failed\|stopped\)" ;;
        *)  locale=zh_CN.UTF-8 x=$START_X_ZH read_line="^已读取仪器设置" end_line="^校准\(完成\|失败\|已停止\)" ;;
    esac
    rm -f "$WORK/ready"
    start_bench "$SIM" --addr "$ADDR" --module-pty --vxi11 --portmapper "$@"
    LOG="$WORK/$name-$language.log"
    write_host_setting "$WORK/config-$name-$language" "$ADDR"
    env LC_ALL="$locale" LANG="$locale" XDG_CONFIG_HOME="$WORK/config-$name-$language" \
        XDG_DATA_HOME="$WORK/data" QUELLIX_EXTRA_PORTS="$PTY" QUELLIX_LOG="$LOG" QT_QPA_PLATFORM=xcb \
        "$ASST" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
    wait_for "$read_line" 60
    sleep 1 # the first module poll comes 400 ms after start
    [ -n "${SHOOT_START:-}" ] && shoot "$name-$language-start"
    WIN=$(xdotool search --sync --onlyvisible --pid "$APP_PID" | head -n 1)
    y=$START_ONE_Y
    [ "$cards" -eq 2 ] && y=$START_TWO_Y
    xdotool mousemove --window "$WIN" "$x" "$y" click 1
    [ "$cards" -eq 2 ] && answer
    wait_for "$end_line" 240
    wait_box
    sleep 0.7
    shoot "$name-$language"
    answer
    sleep 0.7
    shoot "$name-$language-after"
    kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true
    kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true
    APP_PID= SIM_PID=
}

# LANGUAGES and CASES pick a part, e.g. CASES=failure LANGUAGES=zh.
for language in ${LANGUAGES:-en zh}; do
    for case in ${CASES:-plot-2port failure two-channel}; do
        case "$case" in
            plot-2port) one_case "$language" plot-2port 1 --preset generic-2port ;;
            failure) one_case "$language" failure 1 --preset generic-2port --fault out-of-range ;;
            two-channel) one_case "$language" two-channel 2 --preset generic-2ch ;;
        esac
    done
done
